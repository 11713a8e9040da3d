// vorn-player as a person runs it: a real X server in memory (Xvfb), SDL's
// software renderer, and SDL's disk audio driver writing the exact samples
// the player hands to the sound card. The references come from the vorn tool
// (the engine's own grab and decoded audio) and from FFmpeg's tools; the
// player's sync log says what it showed and when.
//
// Environment: VORN_TEST_MEDIA (the generated clips), VORN_TOOL (the vorn
// tool), VORN_PLAYER (vorn-player). Xvfb, ffmpeg and ffprobe come from PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_scratch.h"

extern char** environ;

namespace {

// ---- processes ---------------------------------------------------------------

struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;        // NAME=VALUE over the test's own environment
    std::optional<std::string> input;    // fed to standard input through a pipe
    int timeout_s = 60;
};

struct Outcome {
    int status = -1;          // exit status; -1 when it did not exit by itself
    int signal = 0;           // the signal that ended it, if any
    bool timed_out = false;   // killed for running past the timeout
    std::string out, err;
    double seconds = 0;       // wall time from spawn to exit
};

std::string describe(const Command& c) {
    std::string text;
    for (const std::string& a : c.argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
    }
    for (const std::string& entry : overrides) vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> out;
    for (auto& [name, entry] : vars) out.push_back(entry);
    return out;
}

// Runs a program (argv[0] looked up in PATH) with the given environment and
// input, capturing both outputs, and kills it when it overruns. No shell: the
// arguments are paths and times, passed as they are.
Outcome run(const Command& c) {
    Outcome r;
    // A player that quits before reading all its input must not take the
    // test down with it.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> env = merged_environment(c.env);
    std::vector<char*> argv, envp;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (c.input && pipe2(in, O_CLOEXEC))) {
        r.err = "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (c.input)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawn_rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (c.input) close(in[0]);
    if (spawn_rc != 0) {
        close(out[0]);
        close(err[0]);
        if (c.input) close(in[1]);
        r.err = "cannot start " + c.argv[0] + ": " + std::strerror(spawn_rc);
        return r;
    }

    int out_fd = out[0], err_fd = err[0], in_fd = c.input ? in[1] : -1;
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    const auto deadline = started + std::chrono::seconds(c.timeout_s);
    char buf[65536];
    auto shut = [](int& fd) {
        close(fd);
        fd = -1;
    };
    while (out_fd >= 0 || err_fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!r.timed_out && now >= deadline) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            if (in_fd >= 0) shut(in_fd);
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        const int wait_ms = r.timed_out ? 1000
                                        : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - now).count()) + 1;
        if (poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const std::string& data = *c.input;
                const ssize_t k = write(in_fd, data.data() + written, std::min<size_t>(data.size() - written, 65536));
                if (k > 0) written += static_cast<size_t>(k);
                if ((k < 0 && errno != EAGAIN) || written == data.size()) shut(in_fd);
                continue;
            }
            int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
            std::string& sink = fds[i].fd == out_fd ? r.out : r.err;
            const ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0)
                sink.append(buf, static_cast<size_t>(k));
            else if (k == 0 || errno != EINTR)
                shut(fd);
        }
    }
    if (in_fd >= 0) close(in_fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

// What a failed run said, for the failure message.
std::string report(const Command& c, const Outcome& r) {
    std::ostringstream s;
    s << describe(c) << "\n  status " << r.status << (r.timed_out ? " (killed: ran past the timeout)" : "");
    if (r.signal) s << " signal " << r.signal;
    s << " after " << r.seconds << " s\n  stderr: " << r.err.substr(0, 4000);
    return s.str();
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// ---- the X server ------------------------------------------------------------

// One Xvfb per test program. -displayfd lets the server pick a free display
// and tell us which: tests run in parallel, each program with a server of its
// own, and choosing a number ahead of the server races.
class XServer : public ::testing::Environment {
public:
    void SetUp() override {
        if (!on_path("Xvfb")) {
            missing_ = "Xvfb is not installed (Debian package xvfb): the player tests need an X server";
            return;
        }
        char log_name[] = "/tmp/vorn-xvfb-XXXXXX";
        const int log_fd = mkstemp(log_name);
        if (log_fd < 0) {
            failure_ = "cannot make the Xvfb log";
            return;
        }
        close(log_fd);
        log_ = log_name;
        int fd[2];
        if (pipe2(fd, O_CLOEXEC)) {
            failure_ = "pipe failed";
            return;
        }
        // The server writes its display number to descriptor 3.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_adddup2(&fa, fd[1], 3);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp", nullptr};
        const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fd[1]);
        if (rc != 0) {
            close(fd[0]);
            pid_ = -1;
            failure_ = std::string("cannot start Xvfb: ") + std::strerror(rc);
            return;
        }
        std::string number;
        pollfd p{fd[0], POLLIN, 0};
        char ch = 0;
        while (poll(&p, 1, 15000) > 0 && read(fd[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fd[0]);
        if (number.empty() || ch != '\n') {
            failure_ = "Xvfb did not report a display: " + log_text();
            return;
        }
        display_ = ":" + number;
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!log_.empty()) std::remove(log_.c_str());
    }

    const std::string& display() const { return display_; }
    const std::string& missing() const { return missing_; }
    const std::string& failure() const { return failure_; }

private:
    std::string log_text() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    pid_t pid_ = -1;
    std::string display_, missing_, failure_, log_;
};

XServer* const g_x = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

// ---- files and media ----------------------------------------------------------

std::string media(const std::string& name) {
    const char* dir = std::getenv("VORN_TEST_MEDIA");
    return std::string(dir ? dir : "test-media") + "/" + name;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// One answer of ffprobe, e.g. {"-select_streams", "v:0", "-show_entries", ...}.
std::string probe(const std::string& file, std::vector<std::string> args) {
    Command c{{"ffprobe", "-v", "error"}, {}, std::nullopt, 60};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.argv.insert(c.argv.end(), {"-of", "csv=p=0", file});
    return trimmed(run(c).out);
}

int video_frame_count(const std::string& file) {
    return std::atoi(probe(file, {"-select_streams", "v:0", "-count_frames", "-show_entries",
                                  "stream=nb_read_frames"}).c_str());
}

double duration_s(const std::string& file) {
    return std::atof(probe(file, {"-show_entries", "format=duration"}).c_str());
}

std::vector<int> stream_indices(const std::string& file, const char* kind) {
    std::vector<int> out;
    std::stringstream lines(probe(file, {"-select_streams", kind, "-show_entries", "stream=index"}));
    for (std::string line; std::getline(lines, line);)
        if (!trimmed(line).empty()) out.push_back(std::atoi(line.c_str()));
    return out;
}

// The longest distance between key frames of the video, in seconds, the end
// counting as one: how far a fast seek may land from its target.
double longest_key_interval_s(const std::string& file) {
    std::stringstream lines(probe(file, {"-select_streams", "v:0", "-show_entries", "packet=pts_time,flags"}));
    std::vector<double> keys;
    for (std::string line; std::getline(lines, line);)
        if (line.find(",K") != std::string::npos) keys.push_back(std::atof(line.c_str()));
    std::sort(keys.begin(), keys.end());
    keys.push_back(duration_s(file));
    double longest = 0;
    for (size_t i = 1; i < keys.size(); ++i) longest = std::max(longest, keys[i] - keys[i - 1]);
    return longest;
}

// A picture as rgb24 at W x H, through FFmpeg's scaler. Area averaging: a
// window larger than the picture is compared at the picture's size, and
// SDL's upscaling averaged back down matches the decoded picture far closer
// than any FFmpeg upscale of it matches SDL's.
std::string rgb24(const std::string& picture, int w, int h) {
    const Command c{{"ffmpeg", "-nostdin", "-v", "error", "-i", picture, "-vf",
                     "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=area", "-pix_fmt", "rgb24",
                     "-f", "rawvideo", "-"},
                    {}, std::nullopt, 60};
    return run(c).out;
}

double psnr_db(const std::string& a, const std::string& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

uint32_t le(const std::string& bytes, size_t at, int size) {
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

// ---- the sync log ---------------------------------------------------------------

struct Line {
    std::string kind;
    std::vector<std::string> words;   // words[0] is the kind
    double num(size_t i) const { return std::atof(words.at(i).c_str()); }
    bool is_shown_frame() const { return kind == "frame" && words[3] == "shown"; }
};

struct SyncLog {
    std::vector<Line> lines;
    std::string problems;   // lines that do not read as the log's format says
};

// Reads the log and notes every line that breaks its format: one space
// between fields, times with six decimals, known kinds with their fields.
SyncLog read_sync_log(const std::string& path) {
    static const std::map<std::string, std::vector<const char*>> kFields = {
        {"frame", {"time", "time", "shown|dropped"}}, {"seek", {"fast|accurate", "time", "time"}},
        {"pause", {"1|0", "time"}},                    {"subtitle", {"int"}},
        {"cue", {"int", "time", "time", "text|bitmap"}}, {"key", {"word", "time"}},
        {"lost", {"int", "int"}}, {"end", {"int", "int"}}};
    static const std::regex kTime("-?[0-9]+\\.[0-9]{6}");
    static const std::regex kInt("-?[0-9]+");
    SyncLog log;
    std::stringstream text(read_file(path));
    for (std::string raw; std::getline(text, raw);) {
        Line line;
        std::stringstream words(raw);
        for (std::string w; std::getline(words, w, ' ');) line.words.push_back(w);
        line.kind = line.words.empty() ? "" : line.words[0];
        const auto fields = kFields.find(line.kind);
        bool ok = fields != kFields.end() && line.words.size() == fields->second.size() + 1;
        for (size_t i = 0; ok && i < fields->second.size(); ++i) {
            const std::string f = fields->second[i];
            const std::string& w = line.words[i + 1];
            if (f == "time")
                ok = std::regex_match(w, kTime);
            else if (f == "int")
                ok = std::regex_match(w, kInt);
            else if (f != "word")
                ok = ("|" + f + "|").find("|" + w + "|") != std::string::npos;
        }
        if (ok)
            log.lines.push_back(line);
        else
            log.problems += "  '" + raw + "'\n";
    }
    return log;
}

std::vector<const Line*> of_kind(const SyncLog& log, const char* kind) {
    std::vector<const Line*> out;
    for (const Line& l : log.lines)
        if (l.kind == kind) out.push_back(&l);
    return out;
}

// The end line closes the log and counts what the frame lines say.
void expect_end_line_counts_frames(const SyncLog& log) {
    ASSERT_FALSE(log.lines.empty());
    const Line& last = log.lines.back();
    ASSERT_EQ(last.kind, "end") << "the log does not end with its end line";
    int shown = 0, dropped = 0;
    for (const Line& l : log.lines)
        if (l.kind == "frame") (l.is_shown_frame() ? shown : dropped)++;
    EXPECT_EQ(last.num(1), shown);
    EXPECT_EQ(last.num(2), dropped);
    EXPECT_EQ(of_kind(log, "end").size(), 1u);
    // Before it, the packets each played stream lost at a full queue: none.
    EXPECT_FALSE(of_kind(log, "lost").empty());
    for (const Line* l : of_kind(log, "lost")) EXPECT_EQ(l->num(2), 0) << "stream " << l->words[1];
}

struct Summary {
    long shown = -1, dropped = -1, audio_bytes = -1;
};

std::optional<Summary> read_summary(const std::string& err) {
    static const std::regex kSummary("vorn-player: shown=([0-9]+) dropped=([0-9]+) audio_bytes=([0-9]+)");
    std::smatch m;
    if (!std::regex_search(err, m, kSummary)) return std::nullopt;
    return Summary{std::stol(m[1]), std::stol(m[2]), std::stol(m[3])};
}

// ---- the fixture ---------------------------------------------------------------

class Player : public ::testing::Test {
protected:
    void SetUp() override {
        player_ = env_or_empty("VORN_PLAYER");
        tool_ = env_or_empty("VORN_TOOL");
        if (player_.empty()) GTEST_SKIP() << "VORN_PLAYER is not set: vorn-player was not built";
        ASSERT_EQ(access(player_.c_str(), X_OK), 0) << "no player at " << player_;
        if (!g_x->missing().empty()) GTEST_SKIP() << g_x->missing();
        ASSERT_TRUE(g_x->failure().empty()) << g_x->failure();
        ASSERT_FALSE(scratch_.path.empty());
    }

    // The player on the test's X server, its sound going to a scratch file.
    Command player(std::vector<std::string> args, int timeout_s = 60) const {
        Command c{{player_}, {"DISPLAY=" + g_x->display(), "SDL_AUDIODRIVER=disk",
                              "SDL_DISKAUDIOFILE=" + audio_file(), "SDL_RENDER_DRIVER=software"},
                  std::nullopt, timeout_s};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        return c;
    }

    Command tool(std::vector<std::string> args) const {
        Command c{{tool_}, {}, std::nullopt, 60};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        return c;
    }

    std::string audio_file() const { return scratch_.file("audio.raw"); }

    // A clip made for one test by FFmpeg's tool, in the scratch directory:
    // `args` are the inputs and codec options, the output name goes last.
    void make_clip(const std::string& path, std::vector<std::string> args) const {
        Command c{{"ffmpeg", "-nostdin", "-v", "error", "-y"}, {}, std::nullopt, 120};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.argv.push_back(path);
        const Outcome r = run(c);
        ASSERT_EQ(r.status, 0) << report(c, r);
    }

    // The demo clip: 10 s of 640x360 at 25 fps with AAC and two subtitle tracks.
    static std::string sample() { return media("player_sample.mkv"); }

    std::string player_, tool_;
    vt::ScratchDir scratch_{"player"};
};

#define NEED_CLIP(path) \
    if (access((path).c_str(), R_OK) != 0) GTEST_SKIP() << (path) << " was not generated (encoder missing)"

// ---- what was drawn ------------------------------------------------------------

struct ShotCase {
    const char* name;
    double start;              // --start, seconds
    std::vector<double> at;    // one --screenshot each, seconds
    int w, h;                  // window size
    bool is_clock_form = false;  // --start as MM:SS.mmm, --screenshot as HH:MM:SS.mmm
    friend void PrintTo(const ShotCase& c, std::ostream* os) { *os << c.name; }
};

// A TIME for the player's command line: seconds, or with `fields` 2 or 3
// MM:SS.mmm or HH:MM:SS.mmm (times here are whole milliseconds).
std::string time_arg(double s, int fields) {
    if (fields < 2) return std::to_string(s);
    const long ms = std::lround(s * 1000);
    char text[32];
    if (fields == 2)
        std::snprintf(text, sizeof text, "%ld:%02ld.%03ld", ms / 60000, ms / 1000 % 60, ms % 1000);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                      ms % 1000);
    return text;
}

class PlayerScreenshot : public Player, public ::testing::WithParamInterface<ShotCase> {};

// The window's pixels at T are the picture the engine grabs at T, compared
// at the smaller of the two sizes (the aspect matches, so the picture fills
// the window). The picture before or after scores about 17 dB against it, so
// each of several screenshots in one run is the picture of its own time.
TEST_P(PlayerScreenshot, WindowShowsThePictureTheEngineGrabsAtThatTime) {
    const ShotCase& k = GetParam();
    NEED_CLIP(sample());
    const std::string size = std::to_string(k.w) + "x" + std::to_string(k.h);
    // Enough frames to reach the last T and a few past it.
    const int frames = static_cast<int>(std::ceil((k.at.back() - k.start) * 25)) + 10;
    std::vector<std::string> args{sample(), "--sub", "-1", "--start", time_arg(k.start, k.is_clock_form ? 2 : 1),
                                  "--frames", std::to_string(frames), "--size", size};
    // Given latest first: the player takes them in the order of their times.
    for (size_t i = k.at.size(); i-- > 0;)
        args.insert(args.end(), {"--screenshot", time_arg(k.at[i], k.is_clock_form ? 3 : 1),
                                 scratch_.file(std::to_string(i) + ".bmp")});
    const Command c = player(args);
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    for (size_t i = 0; i < k.at.size(); ++i) {
        SCOPED_TRACE("screenshot at " + std::to_string(k.at[i]) + " s");
        const std::string shot = scratch_.file(std::to_string(i) + ".bmp"), ref = scratch_.file("ref.png");
        const std::string bmp = read_file(shot);
        ASSERT_GE(bmp.size(), 54u) << "no screenshot at " << shot;
        ASSERT_EQ(bmp.substr(0, 2), "BM");
        EXPECT_EQ(static_cast<int32_t>(le(bmp, 18, 4)), k.w);
        EXPECT_EQ(std::abs(static_cast<int32_t>(le(bmp, 22, 4))), k.h);

        const Command grab = tool({"grab", sample(), std::to_string(k.at[i]), ref});
        const Outcome g = run(grab);
        ASSERT_EQ(g.status, 0) << report(grab, g);
        const int w = std::min(k.w, 640), h = std::min(k.h, 360);   // the clip's picture is 640x360
        const std::string a = rgb24(shot, w, h), b = rgb24(ref, w, h);
        ASSERT_EQ(a.size(), static_cast<size_t>(w) * h * 3);
        ASSERT_EQ(b.size(), a.size());
        EXPECT_GT(psnr_db(a, b), 35.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Times, PlayerScreenshot,
                         ::testing::Values(ShotCase{"FromTheStart", 0, {1.5}, 640, 360},
                                           // the last picture before a key frame
                                           ShotCase{"LastFrameOfAGop", 4.48, {4.98}, 640, 360},
                                           ShotCase{"ScaledWindow", 7.7, {8.2}, 960, 540},
                                           // two of them within one frame
                                           ShotCase{"SeveralTimes", 0, {0.6, 1.5, 1.51, 2.2}, 640, 360},
                                           // the tool's forms of TIME
                                           ShotCase{"ClockForms", 4.48, {4.98, 6.04}, 640, 360, true}),
                         vt::case_name<ShotCase>);

struct TurnCase {
    const char* name;
    const char* file;   // in the test media: 160x120, its display matrix turning it
    int w, h;           // the picture's size once turned, which the window takes
    friend void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }
};

class PlayerRotation : public Player, public ::testing::WithParamInterface<TurnCase> {};

// A picture with a display matrix is shown turned, in a window of the
// turned size: the window's pixels are the picture FFmpeg's tool shows
// after turning it itself. The opposite turn scores about 2 dB.
TEST_P(PlayerRotation, WindowShowsThePictureTurnedAsTheFileSays) {
    const TurnCase& k = GetParam();
    const std::string file = media(k.file);
    NEED_CLIP(file);
    const std::string shot = scratch_.file("shot.bmp"), ref = scratch_.file("ref.png");
    const Command c = player({file, "--screenshot", "0.1", shot, "--frames", "2"});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const std::string bmp = read_file(shot);
    ASSERT_GE(bmp.size(), 54u) << "no screenshot at " << shot;
    EXPECT_EQ(static_cast<int32_t>(le(bmp, 18, 4)), k.w);
    EXPECT_EQ(std::abs(static_cast<int32_t>(le(bmp, 22, 4))), k.h);

    const Command turned{{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file, "-frames:v", "1", ref},
                         {}, std::nullopt, 60};
    const Outcome t = run(turned);
    ASSERT_EQ(t.status, 0) << report(turned, t);
    const std::string a = rgb24(shot, k.w, k.h), b = rgb24(ref, k.w, k.h);
    ASSERT_EQ(a.size(), static_cast<size_t>(k.w) * k.h * 3);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_GT(psnr_db(a, b), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Turns, PlayerRotation,
                         ::testing::Values(TurnCase{"QuarterClockwise", "disp_tag270.mp4", 120, 160},
                                           TurnCase{"HalfTurn", "disp_tag180.mp4", 160, 120},
                                           TurnCase{"QuarterCounterClockwise", "disp_tag90.mp4", 120, 160}),
                         vt::case_name<TurnCase>);

struct SizeCase {
    const char* name;
    int sar;            // samples this many times as wide as tall
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class PlayerPictureSize : public Player, public ::testing::WithParamInterface<SizeCase> {};

// A picture whose sides are not multiples of 4 reaches the player scaled up
// to the next ones (322x182 as 324x184): the whole frame is shown, in a
// window of the stream's display size, and matches the engine's grab. The
// picture is blurred and compared at half size, so that what is measured is
// where things are, not how two scalers round a sharp edge; cutting the
// frame to 322x182 instead scores about 30 dB.
TEST_P(PlayerPictureSize, WholeFrameIsShownAtTheStreamsDisplaySize) {
    const SizeCase& k = GetParam();
    const std::string file = scratch_.file("odd.mkv"), shot = scratch_.file("shot.bmp"), ref = scratch_.file("ref.png");
    ASSERT_NO_FATAL_FAILURE(make_clip(
        file, {"-f", "lavfi", "-i", "testsrc2=size=322x182:rate=25:duration=2", "-vf",
               "gblur=sigma=3,setsar=" + std::to_string(k.sar), "-c:v", "libx264", "-crf", "12", "-pix_fmt", "yuv420p"}));
    const Command c = player({file, "--screenshot", "1.0", shot, "--frames", "30"});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const std::string bmp = read_file(shot);
    ASSERT_GE(bmp.size(), 54u) << "no screenshot at " << shot;
    EXPECT_EQ(static_cast<int32_t>(le(bmp, 18, 4)), 322 * k.sar);
    EXPECT_EQ(std::abs(static_cast<int32_t>(le(bmp, 22, 4))), 182);

    const Command grab = tool({"grab", file, "1.0", ref});
    const Outcome g = run(grab);
    ASSERT_EQ(g.status, 0) << report(grab, g);
    const std::string a = rgb24(shot, 161, 91), b = rgb24(ref, 161, 91);
    ASSERT_EQ(a.size(), 161u * 91 * 3);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_GT(psnr_db(a, b), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlayerPictureSize,
                         ::testing::Values(SizeCase{"SquareSamples", 1}, SizeCase{"WideSamples", 2}),
                         vt::case_name<SizeCase>);

struct ColourCase {
    const char* name;
    const char* file;   // in the test media: 25 fps from 0
    int w, h;           // the picture's size, which the window takes
    bool as_bgra;       // drawn from the engine's BGRA: FFmpeg's bytes exactly
    friend void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }
};

class PlayerColour : public Player, public ::testing::WithParamInterface<ColourCase> {};

// The window shows the colours FFmpeg's scale filter makes of the stream's
// matrix and range. Where one of SDL's YUV conversions is that matrix and
// range, SDL's arithmetic rounds otherwise than FFmpeg's and the picture
// scores over 40 dB (the wrong matrix or range: 20 to 27 dB); elsewhere the
// player draws the engine's BGRA, and the window holds ffmpeg's bytes.
TEST_P(PlayerColour, WindowShowsTheColoursOfTheStreamsMatrixAndRange) {
    const ColourCase& k = GetParam();
    NEED_CLIP(media(k.file));
    const std::string shot = scratch_.file("shot.bmp");
    const std::string size = std::to_string(k.w) + "x" + std::to_string(k.h);
    // The middle of frame 2.
    const Command c = player({media(k.file), "--frames", "5", "--size", size, "--screenshot", "0.1", shot});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    ASSERT_GE(read_file(shot).size(), 54u) << "no screenshot at " << shot;
    const Command ref{{"ffmpeg", "-nostdin", "-v", "error", "-i", media(k.file), "-map", "0:v:0", "-vf",
                       "select=eq(n\\,2),scale=flags=bilinear,format=bgra,format=rgb24", "-frames:v", "1", "-f",
                       "rawvideo", "-"},
                      {}, std::nullopt, 60};
    const std::string a = rgb24(shot, k.w, k.h), b = run(ref).out;
    ASSERT_EQ(a.size(), static_cast<size_t>(k.w) * k.h * 3);
    ASSERT_EQ(b.size(), a.size());
    if (k.as_bgra)
        EXPECT_TRUE(a == b) << psnr_db(a, b) << " dB";
    else
        EXPECT_GT(psnr_db(a, b), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Matrices, PlayerColour,
                         ::testing::Values(ColourCase{"Bt601TvRange", "colour_601_tv.mp4", 320, 240, false},
                                           ColourCase{"Bt601PcRangeYuvj", "colour_601_pc.mp4", 320, 240, false},
                                           ColourCase{"Bt709TvRange", "colour_709_tv.mp4", 640, 360, false},
                                           ColourCase{"Bt709Av1", "colour_av1.mkv", 640, 360, false},
                                           ColourCase{"MjpegYuvj", "colour_mjpeg.avi", 320, 240, false},
                                           ColourCase{"Bt709PcRange", "colour_709_pc.mkv", 320, 240, true},
                                           ColourCase{"Bt709PcRangeHdYuvj", "colour_phone.mp4", 1280, 720, true},
                                           ColourCase{"Bt2020TenBit", "colour_2020.mkv", 320, 240, true},
                                           ColourCase{"Rgb", "colour_png.mkv", 320, 240, true}),
                         vt::case_name<ColourCase>);

struct CueCase {
    const char* name;
    const char* file;            // in the test media
    std::vector<std::string> args;
    double at;                   // inside a cue of the track shown
    int w, h;                    // the picture's size, which the window takes
    const char* kind;            // the cue line's type
    friend void PrintTo(const CueCase& c, std::ostream* os) { *os << c.name; }
};

class PlayerCues : public Player, public ::testing::WithParamInterface<CueCase> {};

// A cue is drawn over the bottom of the picture while it lasts: there the
// window differs from the engine's grab, above it the two agree, and the
// log lists the cue of the track shown.
TEST_P(PlayerCues, CueIsDrawnOverTheBottomOfThePicture) {
    const CueCase& k = GetParam();
    const std::string file = media(k.file);
    NEED_CLIP(file);
    const std::string shot = scratch_.file("shot.bmp"), ref = scratch_.file("ref.png"), log_path = scratch_.file("log");
    const std::string size = std::to_string(k.w) + "x" + std::to_string(k.h);
    std::vector<std::string> args{file, "--screenshot", std::to_string(k.at), shot, "--size", size, "--log-sync",
                                  log_path, "--exit-at", std::to_string(k.at + 0.5)};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const Command c = player(args);
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const Command grab = tool({"grab", file, std::to_string(k.at), ref});
    const Outcome g = run(grab);
    ASSERT_EQ(g.status, 0) << report(grab, g);
    const std::string a = rgb24(shot, k.w, k.h), b = rgb24(ref, k.w, k.h);
    ASSERT_EQ(a.size(), static_cast<size_t>(k.w) * k.h * 3);
    ASSERT_EQ(b.size(), a.size());
    const size_t row = static_cast<size_t>(k.w) * 3;
    const size_t top = row * static_cast<size_t>(k.h * 6 / 10), bottom = row * static_cast<size_t>(k.h * 3 / 4);
    EXPECT_GT(psnr_db(a.substr(0, top), b.substr(0, top)), 35.0) << "the picture above the cue";
    EXPECT_LT(psnr_db(a.substr(bottom), b.substr(bottom)), 35.0) << "nothing drawn at the bottom";

    const SyncLog log = read_sync_log(log_path);
    EXPECT_EQ(log.problems, "");
    bool covered = false;
    for (const Line* l : of_kind(log, "cue"))
        covered |= l->words[4] == k.kind && l->num(2) <= k.at && k.at < l->num(2) + l->num(3);
    EXPECT_TRUE(covered) << "no " << k.kind << " cue covering " << k.at << " s in the log";
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, PlayerCues,
    ::testing::Values(CueCase{"TextTrack", "player_sample.mkv", {"--sub", "2"}, 5.0, 640, 360, "text"},
                      CueCase{"DvbBitmaps", "dvbsub_av.mkv", {}, 1.2, 320, 240, "bitmap"},
                      CueCase{"ExternalPgs", "av.mkv", {"--external", media("pgs.sup")}, 1.2, 320, 240, "bitmap"},
                      CueCase{"ExternalSrt", "av.mkv", {"--external", media("subs_en.srt")}, 0.5, 320, 240, "text"}),
    vt::case_name<CueCase>);

// Moving the pointer brings up the progress bar along the bottom of the
// window (24 rows) for two seconds; the picture above it is untouched.
TEST_F(Player, ProgressBarShowsWhileThePointerMoves) {
    NEED_CLIP(sample());
    const std::string shot = scratch_.file("shot.bmp"), ref = scratch_.file("ref.png"), script = scratch_.file("s");
    // The first report only says where the pointer is; the second moves it.
    write_file(script, "0.1 move 0.3\n0.2 move 0.6\n");
    const Command c = player({sample(), "--sub", "-1", "--script", script, "--screenshot", "1.0", shot, "--frames",
                              "30", "--size", "640x360"});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const Command grab = tool({"grab", sample(), "1.0", ref});
    const Outcome g = run(grab);
    ASSERT_EQ(g.status, 0) << report(grab, g);
    const std::string a = rgb24(shot, 640, 360), b = rgb24(ref, 640, 360);
    ASSERT_EQ(a.size(), 640u * 360 * 3);
    ASSERT_EQ(b.size(), a.size());
    const size_t bar = 640u * 3 * (360 - 24);
    EXPECT_GT(psnr_db(a.substr(0, bar), b.substr(0, bar)), 35.0) << "the picture above the bar";
    EXPECT_LT(psnr_db(a.substr(bar), b.substr(bar)), 25.0) << "no bar drawn";
}

// ---- what was heard ------------------------------------------------------------

// SDL's disk driver writes every byte the device plays: silence while the
// device is paused or starved, and the player's samples. So the file is
// silence, then exactly the engine's decoded audio, then silence.
TEST_F(Player, SoundCardGetsExactlyTheDecodedAudioBetweenSilence) {
    NEED_CLIP(sample());
    const std::vector<int> audio = stream_indices(sample(), "a:0");
    ASSERT_EQ(audio.size(), 1u);
    const std::string dir = scratch_.file("ref");
    const Command ref_cmd = tool({"play", sample(), "--streams", std::to_string(audio[0]), "--write", dir, "--quiet"});
    const Outcome ref_run = run(ref_cmd);
    ASSERT_EQ(ref_run.status, 0) << report(ref_cmd, ref_run);
    const std::string wav = read_file(dir + "/stream" + std::to_string(audio[0]) + ".wav");
    ASSERT_GT(wav.size(), 44u);
    const size_t frame_bytes = le(wav, 32, 2);   // block align: channels x 2
    ASSERT_EQ(le(wav, 34, 2), 16u);
    ASSERT_GT(frame_bytes, 0u);
    const std::string ref = wav.substr(44);

    const Command c = player({sample(), "--sub", "-1"});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const std::optional<Summary> summary = read_summary(r.err);
    ASSERT_TRUE(summary) << "no summary on stderr: " << r.err;
    EXPECT_EQ(summary->audio_bytes, static_cast<long>(ref.size()));

    const std::string disk = read_file(audio_file());
    // The first sample frame that is not silence, in each.
    auto first_sound = [&](const std::string& bytes) {
        for (size_t at = 0; at + frame_bytes <= bytes.size(); at += frame_bytes)
            if (bytes.find_first_not_of('\0', at) < at + frame_bytes) return at;
        return std::string::npos;
    };
    const size_t ref_at = first_sound(ref), disk_at = first_sound(disk);
    ASSERT_NE(ref_at, std::string::npos) << "the reference is all silence";
    ASSERT_NE(disk_at, std::string::npos) << "the player played only silence (" << disk.size() << " bytes)";
    ASSERT_GE(disk_at, ref_at) << "the player's sound starts with less silence than the stream itself has";
    const size_t offset = disk_at - ref_at;   // where the reference sits in the disk file
    ASSERT_LE(offset + ref.size(), disk.size())
        << "the disk file ends " << offset + ref.size() - disk.size() << " bytes before the stream does";
    const auto mismatch = std::mismatch(ref.begin(), ref.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
    EXPECT_TRUE(mismatch.first == ref.end())
        << "the played samples differ from the decoded stream at byte " << mismatch.first - ref.begin() << " of "
        << ref.size();
    const size_t sound_before = disk.substr(0, offset).find_first_not_of('\0');
    EXPECT_EQ(sound_before, std::string::npos) << "sound at byte " << sound_before << " before the stream starts";
    const size_t tail = offset + ref.size();
    const size_t sound_after = disk.find_first_not_of('\0', tail);
    EXPECT_EQ(sound_after, std::string::npos)
        << "sound at byte " << sound_after << ", " << (sound_after - tail) << " bytes after the stream ended";
}

// ---- timing ------------------------------------------------------------------

struct ClockCase {
    const char* name;
    std::vector<std::string> args;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class PlayerClock : public Player, public ::testing::WithParamInterface<ClockCase> {};

// The whole clip at 1x: every frame is shown, each within 40 ms of the
// clock, in order: the audio clock, or the wall clock without sound.
TEST_P(PlayerClock, EveryFrameIsShownWithinFortyMillisecondsOfTheClock) {
    NEED_CLIP(sample());
    const std::string log_path = scratch_.file("sync.log");
    std::vector<std::string> args{sample(), "--log-sync", log_path};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Command c = player(args);
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const SyncLog log = read_sync_log(log_path);
    EXPECT_TRUE(log.problems.empty()) << "lines out of format:\n" << log.problems;
    const std::vector<const Line*> frames = of_kind(log, "frame");
    EXPECT_EQ(static_cast<int>(frames.size()), video_frame_count(sample()));
    int late = 0, dropped = 0;
    std::string first_late;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Line& f = *frames[i];
        if (!f.is_shown_frame()) {
            ++dropped;
            continue;
        }
        if (std::fabs(f.num(1) - f.num(2)) > 0.040 && late++ == 0)
            first_late = f.words[1] + " shown at clock " + f.words[2];
        if (i > 0) {
            EXPECT_GT(f.num(1), frames[i - 1]->num(1)) << "frames out of order at " << i;
        }
    }
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(late, 0) << "frames more than 40 ms off the clock; the first: " << first_late;
    expect_end_line_counts_frames(log);
    const std::optional<Summary> summary = read_summary(r.err);
    ASSERT_TRUE(summary) << "no summary on stderr: " << r.err;
    EXPECT_EQ(summary->shown, static_cast<long>(frames.size()) - dropped);
    EXPECT_EQ(summary->dropped, dropped);
    if (!GetParam().args.empty()) {
        EXPECT_EQ(summary->audio_bytes, 0) << "sound with --no-audio";
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PlayerClock,
                         ::testing::Values(ClockCase{"Audio", {}}, ClockCase{"Wall", {"--no-audio"}}),
                         vt::case_name<ClockCase>);

// ---- input ---------------------------------------------------------------------

// Keys go through SDL's event queue at scripted times (wall seconds since the
// first frame): pause and resume, seek ahead and back, the next subtitle
// track, a click on the progress bar, quit. The log must show each taking
// effect.
TEST_F(Player, ScriptedKeysPauseSeekSwitchSubtitlesAndQuit) {
    NEED_CLIP(sample());
    const std::string script = scratch_.file("keys.txt"), log_path = scratch_.file("sync.log");
    write_file(script,
               "# wall seconds since the first frame, then the key\n"
               "1.0 space\n"
               "2.0 space\n"
               "2.5 right\n"
               "3.0 s\n"
               "4.0 left\n"
               "5.0 click 0.25\n"
               "6.0 q\n");
    const int width = 640;
    const Command c = player({sample(), "--size", "640x360", "--script", script, "--log-sync", log_path});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const SyncLog log = read_sync_log(log_path);
    EXPECT_TRUE(log.problems.empty()) << "lines out of format:\n" << log.problems;
    const double duration = duration_s(sample());
    const double gop = longest_key_interval_s(sample());

    std::vector<std::string> keys;
    for (const Line* k : of_kind(log, "key")) keys.push_back(k->words[1]);
    ASSERT_EQ(keys, (std::vector<std::string>{"space", "space", "right", "s", "left", "click", "q"}));

    // Where each kind of line sits in the log.
    auto index_of = [&](const Line* l) { return static_cast<size_t>(l - log.lines.data()); };
    auto frame_before = [&](size_t at) -> const Line* {
        for (size_t i = at; i-- > 0;)
            if (log.lines[i].is_shown_frame()) return &log.lines[i];
        return nullptr;
    };
    auto frame_after = [&](size_t at) -> const Line* {
        for (size_t i = at + 1; i < log.lines.size(); ++i)
            if (log.lines[i].is_shown_frame()) return &log.lines[i];
        return nullptr;
    };
    const std::vector<const Line*> key_lines = of_kind(log, "key");

    // Pause: the clock stands still and nothing is shown until the resume,
    // which goes on from where it stood, not a second later.
    const std::vector<const Line*> pauses = of_kind(log, "pause");
    ASSERT_EQ(pauses.size(), 2u);
    ASSERT_EQ(pauses[0]->words[1], "1");
    ASSERT_EQ(pauses[1]->words[1], "0");
    const double paused_at = pauses[0]->num(2);
    EXPECT_NEAR(paused_at, 1.0, 0.5) << "the pause came at the wrong time";
    EXPECT_NEAR(pauses[1]->num(2), paused_at, 0.010) << "the clock moved while paused";
    EXPECT_NEAR(key_lines[1]->num(2), paused_at, 0.010) << "the clock moved while paused";
    for (size_t i = index_of(pauses[0]); i < index_of(pauses[1]); ++i)
        EXPECT_NE(log.lines[i].kind, "frame") << "a frame while paused: line " << i;
    const Line* before = frame_before(index_of(pauses[0]));
    const Line* after = frame_after(index_of(pauses[1]));
    ASSERT_TRUE(before && after);
    EXPECT_LE(before->num(2), paused_at + 0.001);
    EXPECT_GE(after->num(2), paused_at - 0.001);
    EXPECT_LT(after->num(2), paused_at + 0.2) << "the clock ran on during the pause";
    // The next key comes half a second after the resume: the clock lost the
    // second the pause lasted.
    EXPECT_NEAR(key_lines[2]->num(2), paused_at + 0.5, 0.25) << "the pause did not hold the clock for its second";

    // Seeks: right and left fast by 5 s from the clock, landing within a key
    // frame interval; the click accurately to its place on the bar.
    const std::vector<const Line*> seeks = of_kind(log, "seek");
    ASSERT_EQ(seeks.size(), 3u);
    const struct {
        const Line* key;
        const char* how;
        double target;
    } expected[] = {
        {key_lines[2], "fast", key_lines[2]->num(2) + 5},
        {key_lines[4], "fast", key_lines[4]->num(2) - 5},
        // The click lands on a whole pixel of the window.
        {key_lines[5], "accurate", std::round(0.25 * width) / width * duration},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Line& s = *seeks[i];
        SCOPED_TRACE("seek line " + std::to_string(index_of(&s)) + " after key " + expected[i].key->words[1]);
        EXPECT_GT(index_of(&s), index_of(expected[i].key));
        EXPECT_EQ(s.words[1], expected[i].how);
        EXPECT_NEAR(s.num(2), expected[i].target, 0.1);
        const double target = s.num(2), position = s.num(3);
        const Line* first = frame_after(index_of(&s));
        ASSERT_TRUE(first) << "nothing shown after the seek";
        const double pts = first->num(1);
        if (s.words[1] == "fast") {
            EXPECT_NEAR(position, target, gop + 0.05);
            EXPECT_NEAR(pts, position, 0.1) << "the first frame is not where the seek landed";
        } else {
            EXPECT_NEAR(position, target, 0.05);
            // The picture that covers the target, or the first after it.
            EXPECT_GE(pts, target - 0.040);
            EXPECT_LE(pts, target + 0.080);
        }
        // Nothing from before the seek after it, and playback back in step
        // by the frame before the next key.
        const size_t next_key = index_of(key_lines[i == 2 ? 6 : i == 0 ? 3 : 5]);
        const Line* settled = frame_before(next_key);
        ASSERT_TRUE(settled && index_of(settled) > index_of(&s));
        EXPECT_NEAR(settled->num(1), settled->num(2), 0.040) << "not back in step: " << settled->words[1];
        for (size_t j = index_of(&s); j < next_key; ++j) {
            if (log.lines[j].is_shown_frame()) {
                EXPECT_GE(log.lines[j].num(1), pts - 0.001) << "a frame from before the seek: line " << j;
            }
        }
    }

    // `s` moves to the next subtitle track: the streams in order, then none.
    const std::vector<const Line*> subs = of_kind(log, "subtitle");
    ASSERT_EQ(subs.size(), 2u) << "one line at the start, one for the switch";
    std::vector<int> cycle = stream_indices(sample(), "s");
    ASSERT_EQ(cycle.size(), 2u);
    cycle.push_back(-1);
    const int first_track = static_cast<int>(subs[0]->num(1));
    const auto at = std::find(cycle.begin(), cycle.end(), first_track);
    ASSERT_NE(at, cycle.end()) << "subtitle " << first_track << " is not a subtitle stream";
    EXPECT_EQ(static_cast<int>(subs[1]->num(1)), at + 1 == cycle.end() ? cycle[0] : at[1]);
    EXPECT_GT(index_of(subs[1]), index_of(key_lines[3]));

    // q quits well before the end of the clip.
    EXPECT_LT(key_lines[6]->num(2), duration - 2);
    const Line* last = frame_before(log.lines.size());
    ASSERT_TRUE(last);
    EXPECT_LT(last->num(1), duration - 2);
    EXPECT_LT(r.seconds, duration) << "the player did not quit when asked";
    expect_end_line_counts_frames(log);
}

// With 10 s GOPs the key frame before a target 5 s ahead is often the one
// playback started from. Every arrow must still move playback its way: a
// fast seek that lands against it is followed at once by an accurate seek to
// the same target, and the pictures go on from where the last seek landed.
TEST_F(Player, ArrowSeeksNeverMoveAgainstTheirDirectionInLongGops) {
    const std::string file = scratch_.file("longgop.mp4"), script = scratch_.file("keys.txt"),
                      log_path = scratch_.file("sync.log");
    ASSERT_NO_FATAL_FAILURE(make_clip(
        file, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-g", "250", "-keyint_min",
               "250", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}));
    ASSERT_NEAR(longest_key_interval_s(file), 10.0, 0.1);
    // About clock 1 (the key frame before 6 s is at 0), 8 (one ahead at 10),
    // then back from about 12.
    write_file(script, "1.0 right\n3.0 right\n5.0 left\n6.0 q\n");
    const Command c = player({file, "--script", script, "--log-sync", log_path});
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const SyncLog log = read_sync_log(log_path);
    EXPECT_TRUE(log.problems.empty()) << "lines out of format:\n" << log.problems;

    std::vector<size_t> keys;
    for (size_t i = 0; i < log.lines.size(); ++i)
        if (log.lines[i].kind == "key") keys.push_back(i);
    ASSERT_EQ(keys.size(), 4u);
    int fell_back = 0;
    for (size_t n = 0; n + 1 < keys.size(); ++n) {
        const Line& key = log.lines[keys[n]];
        SCOPED_TRACE("key " + key.words[1] + " at clock " + key.words[2]);
        const double from = key.num(2), sign = key.words[1] == "right" ? 1 : -1;
        std::vector<const Line*> seeks;
        const Line* first_frame = nullptr;
        for (size_t i = keys[n] + 1; i < keys[n + 1]; ++i) {
            const Line& l = log.lines[i];
            if (l.kind == "seek" && !first_frame) seeks.push_back(&l);
            if (l.is_shown_frame() && !first_frame) first_frame = &l;
        }
        ASSERT_FALSE(seeks.empty()) << "no seek for the key";
        ASSERT_LE(seeks.size(), 2u);
        EXPECT_EQ(seeks[0]->words[1], "fast");
        EXPECT_NEAR(seeks[0]->num(2), from + sign * 5, 0.1);
        const double fast_moved = sign * (seeks[0]->num(3) - from);
        if (seeks.size() == 2) {
            ++fell_back;
            EXPECT_LE(fast_moved, 0) << "an accurate seek after a fast one that moved the right way";
            EXPECT_EQ(seeks[1]->words[1], "accurate");
            EXPECT_EQ(seeks[1]->words[2], seeks[0]->words[2]) << "not the fast seek's target";
            EXPECT_NEAR(seeks[1]->num(3), seeks[1]->num(2), 0.05);
        }
        const double landed = seeks.back()->num(3);
        EXPECT_GT(sign * (landed - from), 0.5) << "playback moved against the key, to " << landed;
        ASSERT_TRUE(first_frame) << "nothing shown after the seek";
        EXPECT_NEAR(first_frame->num(1), landed, 0.1) << "the first frame is not where the seek landed";
    }
    EXPECT_GE(fell_back, 1) << "the first right arrow should have needed the accurate seek";
    expect_end_line_counts_frames(log);
}

// ---- sources -------------------------------------------------------------------

// A pipe cannot seek and has no size: a faststart MP4 still plays to its end.
TEST_F(Player, StandardInputPipePlaysToTheEnd) {
    const std::string clip = media("h264.mp4");
    NEED_CLIP(clip);
    const std::string log_path = scratch_.file("sync.log");
    Command c = player({"-", "--log-sync", log_path});
    c.input = read_file(clip);
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    const SyncLog log = read_sync_log(log_path);
    EXPECT_TRUE(log.problems.empty()) << "lines out of format:\n" << log.problems;
    int shown = 0;
    for (const Line* f : of_kind(log, "frame")) shown += f->is_shown_frame();
    EXPECT_EQ(shown, video_frame_count(clip));
    expect_end_line_counts_frames(log);
}

// An MP4 whose index follows its samples opens from a pipe, but no sample
// can be reached: one line says why, without FFmpeg's complaint about each
// sample, and the status is 1.
TEST_F(Player, StandardInputMp4WithItsIndexAtTheEndIsRefusedInOneLine) {
    const std::string clip = media("h264_tail.mp4");
    NEED_CLIP(clip);
    Command c = player({"-"});
    c.input = read_file(clip);
    const Outcome r = run(c);
    EXPECT_EQ(r.status, 1) << report(c, r);
    EXPECT_EQ(r.err,
              "vorn-player: standard input: the MP4 index is at the end of the file, which a pipe cannot reach: "
              "play the file itself, or remux it with -movflags +faststart\n");
}

struct LogCase {
    const char* name;
    std::vector<std::string> args, env;
    bool ffmpeg_speaks;   // FFmpeg's warnings reach standard error
    friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class PlayerFfmpegLog : public Player, public ::testing::WithParamInterface<LogCase> {};

// FFmpeg warns while probing the demo clip (its attachment has no codec
// parameters). The player keeps that to itself unless --verbose, or the
// user's own VORN_FFMPEG_LOG, asks for it.
TEST_P(PlayerFfmpegLog, FfmpegWarningsShowOnlyWhenAskedFor) {
    const LogCase& k = GetParam();
    NEED_CLIP(sample());
    // No sound: SDL's disk driver announces itself on standard error.
    std::vector<std::string> args{sample(), "--frames", "3", "--quiet", "--no-audio"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Command c = player(args);
    c.env.insert(c.env.end(), k.env.begin(), k.env.end());
    const Outcome r = run(c);
    ASSERT_EQ(r.status, 0) << report(c, r);
    if (k.ffmpeg_speaks) {
        EXPECT_NE(r.err.find("Could not find codec parameters"), std::string::npos) << report(c, r);
    } else {
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PlayerFfmpegLog,
                         ::testing::Values(LogCase{"Default", {}, {}, false},
                                           LogCase{"Verbose", {"--verbose"}, {}, true},
                                           LogCase{"UsersChoice", {}, {"VORN_FFMPEG_LOG=warning"}, true}),
                         vt::case_name<LogCase>);

struct BadRun {
    const char* name;
    std::vector<std::string> args;   // "@junk" stands for a file that is not media
    int status;
    const char* says = "vorn-player";   // in the message
    friend void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }
};

class PlayerRefuses : public Player, public ::testing::WithParamInterface<BadRun> {};

// A source that does not open is status 1, a bad command line 2, each with a
// message and without a window left behind.
TEST_P(PlayerRefuses, WithItsExitStatusAndAMessage) {
    const BadRun& k = GetParam();
    const std::string junk = scratch_.file("notes.mkv");
    write_file(junk, std::string("these are words, not a media file\n") + std::string(4096, 'x'));
    std::vector<std::string> args;
    for (const std::string& a : k.args) args.push_back(a == "@junk" ? junk : a);
    const Command c = player(args, 30);
    const Outcome r = run(c);
    EXPECT_EQ(r.status, k.status) << report(c, r);
    EXPECT_NE(r.err.find(k.says), std::string::npos) << "no message: " << report(c, r);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PlayerRefuses,
    ::testing::Values(BadRun{"NotMedia", {"@junk"}, 1}, BadRun{"MissingFile", {"/nonexistent/clip.mkv"}, 1},
                      BadRun{"UnknownOption", {"@junk", "--bogus"}, 2},
                      BadRun{"BadTime", {"@junk", "--start", "soon"}, 2},
                      BadRun{"BadSize", {"@junk", "--size", "640"}, 2}, BadRun{"NoFile", {"--quiet"}, 2},
                      // SDL writes BMP only: a PNG name would hold a BMP
                      BadRun{"ScreenshotNotBmp", {"@junk", "--screenshot", "2", "out.png"}, 2, "must end in .bmp: out.png"}),
    vt::case_name<BadRun>);

}  // namespace
