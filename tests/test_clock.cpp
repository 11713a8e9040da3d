// One clock per input, against FFmpeg's own tools: streams that start apart
// stay apart (every time less one zero: the picture's start, else the
// sound's); seeks that aim at that clock, also over HTTP into a playlist that
// starts late; cover pictures, which have no timeline and are never aimed at;
// reordered pictures in containers indexed by decode time; frames without
// any timestamp; and cues a seek has left behind.
//
// The clips are made here, on first use, into the media directory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/md5.h>
}

#include "test_loopback.h"
#include "test_support.h"

using vt::Engine;
using vt::media;
using vt::quoted;

namespace {

constexpr int64_t kSecond = 10000000;

// ---- clips --------------------------------------------------------------------------

// How a clip is made: a shell command run in the media directory that writes
// {out}, renamed to the clip's name once complete (so a clip is whole or
// absent, also when two test processes make it at once); {tmp}.* are its
// own scratch files. `srt`, when given, is written to {tmp}.srt first. A clip
// that is a directory names the file inside it that must be there.
struct Recipe {
    const char* name;
    const char* encoders;  // all of them in the local FFmpeg, or the clip is skipped
    const char* command;
    const char* srt;
    const char* inside;
};

// Four one-second cues between key frames 10 s apart; three half-second
// ones, one in each second of a clip with a key frame every second.
constexpr const char* kFarCues =
    "1\n00:00:11,000 --> 00:00:12,000\neleven\n\n2\n00:00:13,000 --> 00:00:14,000\nthirteen\n\n"
    "3\n00:00:16,000 --> 00:00:17,000\nsixteen\n\n4\n00:00:18,000 --> 00:00:19,000\neighteen\n";
constexpr const char* kNearCues =
    "1\n00:00:01,000 --> 00:00:01,500\none\n\n2\n00:00:02,000 --> 00:00:02,500\ntwo\n\n"
    "3\n00:00:03,000 --> 00:00:03,500\nthree\n";

#define CLOCK_PICTURE(seconds) "-f lavfi -i testsrc2=size=320x240:rate=25:duration=" seconds " "
#define CLOCK_SOUND(seconds) "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" seconds " "
// Two B-frames, a key frame every 12 frames, one thread: the same bytes each run.
#define CLOCK_X264 "-c:v libx264 -preset veryfast -bf 2 -g 12 -sc_threshold 0 -threads 1 -pix_fmt yuv420p "
#define CLOCK_CUE_CLIP(seconds, gop)                                                                        \
    "ff -f lavfi -i testsrc2=size=160x120:rate=25:duration=" seconds " -f lavfi -i sine=sample_rate=48000:" \
    "duration=" seconds " -i {tmp}.srt -map 0:v -map 1:a -map 2 -c:v libx264 -preset veryfast -g " gop       \
    " -sc_threshold 0 -threads 1 -pix_fmt yuv420p -c:a aac -bitexact "
#define CLOCK_COVER                                                                        \
    "ff -f lavfi -i testsrc2=size=64x64 -frames:v 1 -bitexact {tmp}.png && ff -f lavfi -i " \
    "sine=sample_rate=44100:duration=4 -i {tmp}.png -map 0 -map 1 -disposition:v attached_pic -bitexact "

const Recipe kRecipes[] = {
    // The sound a second after the picture.
    {"clock_late_audio.mkv", "libx264 aac",
     "ff " CLOCK_PICTURE("2") "-itsoffset 1 " CLOCK_SOUND("2") "-map 0:v -map 1:a " CLOCK_X264 "-c:a aac -bitexact {out}",
     nullptr, nullptr},
    {"clock_late_audio.ts", "libx264 aac",
     "ff " CLOCK_PICTURE("2") "-itsoffset 1 " CLOCK_SOUND("2") "-map 0:v -map 1:a " CLOCK_X264 "-c:a aac -bitexact {out}",
     nullptr, nullptr},
    // x264's B-frames in MP4: an edit list that hides the reorder delay.
    {"clock_bframes.mp4", "libx264 aac",
     "ff " CLOCK_PICTURE("2") CLOCK_SOUND("2") "-map 0:v -map 1:a " CLOCK_X264 "-c:a aac -bitexact {out}", nullptr,
     nullptr},
    // The picture half a second after the sound: an edit list that starts
    // with an empty edit. (The offset is given to a copy: an encoding run
    // would start the picture at 0 again.)
    {"clock_late_video.mp4", "libx264 aac",
     "ff " CLOCK_PICTURE("2") CLOCK_SOUND("2") "-map 0:v -map 1:a " CLOCK_X264 "-c:a aac -bitexact {tmp}.mp4 && "
     "ff -itsoffset 0.5 -i {tmp}.mp4 -i {tmp}.mp4 -map 0:v -map 1:a -c copy -bitexact {out}",
     nullptr, nullptr},
    // A playlist of five one-second MPEG-TS segments; MPEG-TS starts at 1.4 s
    // (plus the reorder delay).
    {"clock_hls", "libx264 aac",
     "mkdir {out} && cd {out} && ff " CLOCK_PICTURE("5") CLOCK_SOUND("5")
     "-c:v libx264 -preset veryfast -bf 2 -g 25 -sc_threshold 0 -threads 1 -pix_fmt yuv420p -c:a aac -bitexact "
     "-f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 'seg%d.ts' x.m3u8",
     nullptr, "x.m3u8"},
    // Reordered pictures where the index knows decoding times only.
    {"clock_bf_mpeg4.avi", "mpeg4",
     "ff " CLOCK_PICTURE("2") CLOCK_SOUND("2") "-c:v mpeg4 -g 12 -bf 2 -threads 1 -c:a pcm_s16le -bitexact {out}", nullptr,
     nullptr},
    {"clock_bf_h264.avi", "libx264",
     "ff " CLOCK_PICTURE("2") CLOCK_SOUND("2") CLOCK_X264 "-c:a pcm_s16le -bitexact {out}", nullptr, nullptr},
    // An elementary stream: no container, no timestamps.
    {"clock_raw.h264", "libx264", "ff " CLOCK_PICTURE("3") CLOCK_X264 "-bitexact -f h264 {out}", nullptr, nullptr},
    // Sound with a cover picture.
    {"clock_cover.mp3", "libmp3lame png", CLOCK_COVER "-c:a libmp3lame -c:v png -id3v2_version 3 {out}", nullptr,
     nullptr},
    {"clock_cover.flac", "flac png", CLOCK_COVER "-c:a flac -c:v png {out}", nullptr, nullptr},
    {"clock_cover.m4a", "aac png", CLOCK_COVER "-c:a aac -c:v png {out}", nullptr, nullptr},
    // Cues and long or short GOPs.
    {"clock_cues_far.mkv", "libx264 aac srt", CLOCK_CUE_CLIP("25", "250") "-c:s srt {out}", kFarCues, nullptr},
    {"clock_cues_far.mp4", "libx264 aac mov_text", CLOCK_CUE_CLIP("25", "250") "-c:s mov_text {out}", kFarCues,
     nullptr},
    {"clock_cues_near.mkv", "libx264 aac srt", CLOCK_CUE_CLIP("4", "25") "-c:s srt {out}", kNearCues, nullptr},
    {"clock_cues_near.mp4", "libx264 aac mov_text", CLOCK_CUE_CLIP("4", "25") "-c:s mov_text {out}", kNearCues,
     nullptr},
};

bool has_encoder(const std::string& name) {
    static const std::string list = vt::run("ffmpeg -hide_banner -encoders 2>/dev/null");
    return list.find(" " + name + " ") != std::string::npos;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_ready(const Recipe& r) {
    std::error_code ec;
    const std::string path = media(r.name) + (r.inside ? std::string("/") + r.inside : "");
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0;
}

enum class Made { Ready, NoEncoder, Failed };

Made make_clip(const char* name) {
    static std::map<std::string, Made> made;
    const auto known = made.find(name);
    if (known != made.end()) return known->second;
    const Recipe* recipe = nullptr;
    for (const Recipe& r : kRecipes)
        if (std::string(r.name) == name) recipe = &r;
    if (!recipe) return made[name] = Made::Failed;
    std::istringstream encoders(recipe->encoders);
    for (std::string enc; encoders >> enc;)
        if (!has_encoder(enc)) return made[name] = Made::NoEncoder;
    if (!is_ready(*recipe)) {
        std::filesystem::create_directories(media(""));
        const std::string tmp = "tmp." + std::to_string(getpid()) + "." + name;
        const std::string out = tmp + ".part" + std::filesystem::path(name).extension().string();
        if (recipe->srt) vt::write_file(media((tmp + ".srt").c_str()), recipe->srt);
        const std::string command = replaced(replaced(recipe->command, "{out}", out), "{tmp}", tmp);
        // A directory is moved only onto nothing (mv -T refuses a non-empty
        // one): the process that comes second keeps the first one's clip.
        vt::run("cd " + quoted(media("")) + " && ff() { ffmpeg -nostdin -hide_banner -loglevel error -y \"$@\"; } && (" +
                command + ") && mv -T " + out + " " + name + "; rm -rf " + tmp + ".*");
    }
    return made[name] = is_ready(*recipe) ? Made::Ready : Made::Failed;
}

// Makes the clip if it is not there yet; fails the test when it could not
// be made, an encoder missing included (the suite installs them).
#define USE_CLIP(name)                                                                             \
    do {                                                                                           \
        const Made made_ = make_clip(name);                                                        \
        if (made_ == Made::NoEncoder) FAIL() << name << ": an encoder it needs is missing";        \
        ASSERT_EQ(made_, Made::Ready) << name << " could not be made";                             \
    } while (0)

// ---- what FFmpeg's tools say ----------------------------------------------------------

// A time in stream units on the engine's timeline, with the engine's
// arithmetic (the quotient first, then the products, truncated toward zero,
// the stream time and the zero each on their own): so the reference is
// exact to the tick, with no rounding allowance.
int64_t ticks_of(int64_t t, AVRational tb) {
    return static_cast<int64_t>(static_cast<double>(tb.num) / static_cast<double>(tb.den) * static_cast<double>(t) *
                                10000000.0);
}

AVRational rational(const std::string& text) {
    AVRational r{0, 1};
    if (sscanf(text.c_str(), "%d/%d", &r.num, &r.den) != 2 || r.den == 0) r = AVRational{0, 1};
    return r;
}

// ffprobe's compact output, one key=value map per line that has any.
using Entry = std::map<std::string, std::string>;

std::vector<Entry> ffprobe(const std::string& args, const std::string& path) {
    std::vector<Entry> out;
    for (const std::string& line : vt::lines_of(vt::run("ffprobe -v error " + args + " -of compact=p=0 " + quoted(path)))) {
        Entry entry;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) entry[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!entry.empty()) out.push_back(entry);
    }
    return out;
}

bool integer(const Entry& e, const char* key, int64_t* value) {
    const auto it = e.find(key);
    if (it == e.end() || it->second.empty() || it->second == "N/A") return false;
    *value = std::stoll(it->second);
    return true;
}

struct Frame {
    int64_t ticks;
    bool key;
};

struct Cue {
    int64_t start, end;
};

// A clip as ffprobe sees it, every time in ticks on the engine's timeline:
// less the start of the first video stream that is not a cover picture,
// else of the first audio stream.
struct Probe {
    std::map<int, std::string> type;
    std::map<int, AVRational> time_base;
    int picture = -1;  // the video stream that sets the zero
    int sound = -1;
    int64_t zero = 0;
    std::map<int, std::vector<Frame>> frames;  // video and audio, output order
    std::map<int, std::vector<Cue>> cues;      // subtitle packets that carry text
};

Probe probe_clip(const std::string& path) {
    Probe p;
    std::map<int, int64_t> start;
    std::set<int> covers;
    // Streams are listed twice for an input with programs (MPEG-TS, HLS).
    for (const Entry& s : ffprobe("-show_entries stream=index,codec_type,time_base,start_pts:stream_disposition="
                                  "attached_pic",
                                  path)) {
        int64_t index = 0, t = 0, cover = 0;
        if (!integer(s, "index", &index) || !s.count("codec_type")) continue;
        const int i = static_cast<int>(index);
        p.type[i] = s.at("codec_type");
        p.time_base[i] = s.count("time_base") ? rational(s.at("time_base")) : AVRational{0, 1};
        if (integer(s, "start_pts", &t)) start[i] = t;
        if (integer(s, "disposition:attached_pic", &cover) && cover) covers.insert(i);
    }
    for (const auto& [i, kind] : p.type) {
        if (kind == "video" && !covers.count(i) && p.picture < 0) p.picture = i;
        if (kind == "audio" && p.sound < 0) p.sound = i;
    }
    const int zero_stream = p.picture >= 0 ? p.picture : p.sound;
    if (zero_stream >= 0 && start.count(zero_stream)) p.zero = ticks_of(start[zero_stream], p.time_base[zero_stream]);

    // The pictures a decoder gives out when it is drained at the end come
    // without a time: each follows the one before by that one's duration, as
    // FFmpeg's own tool times them. (The field is pkt_duration in FFmpeg 5.1,
    // duration from 6.0 on.)
    std::map<int, std::pair<int64_t, int64_t>> last;  // time and duration of the frame before
    for (const Entry& f : ffprobe("-show_entries frame=media_type,stream_index,key_frame,best_effort_timestamp,"
                                  "pkt_duration,duration",
                                  path)) {
        int64_t index = 0, t = 0, key = 0, d = 0;
        if (!integer(f, "stream_index", &index)) continue;
        const int i = static_cast<int>(index);
        if (p.type[i] != "video" && p.type[i] != "audio") continue;
        if (!integer(f, "best_effort_timestamp", &t)) {
            if (!last.count(i)) continue;
            t = last[i].first + last[i].second;
        }
        if (!integer(f, "pkt_duration", &d)) integer(f, "duration", &d);
        last[i] = {t, d};
        integer(f, "key_frame", &key);
        p.frames[i].push_back({ticks_of(t, p.time_base[i]) - p.zero, key != 0});
    }
    // mov_text ends each cue with an empty sample (two bytes: text length 0).
    for (const Entry& k : ffprobe("-show_entries packet=stream_index,pts,duration,size", path)) {
        int64_t index = 0, t = 0, d = 0, size = 0;
        if (!integer(k, "stream_index", &index) || !integer(k, "pts", &t) || !integer(k, "size", &size)) continue;
        const int i = static_cast<int>(index);
        if (p.type[i] != "subtitle" || size <= 2) continue;
        integer(k, "duration", &d);
        p.cues[i].push_back({ticks_of(t, p.time_base[i]) - p.zero, ticks_of(t + d, p.time_base[i]) - p.zero});
    }
    return p;
}

// ffprobe runs once per clip, however many cases read it.
const Probe& probed(const std::string& path) { return vt::once_per<Probe>(path, probe_clip); }

std::vector<int64_t> times(const std::vector<Frame>& frames) {
    std::vector<int64_t> t;
    for (const Frame& f : frames) t.push_back(f.ticks);
    return t;
}

// The first frame an accurate seek to `target` hands out: the earliest at or
// after it; -1 when none is.
int first_at_or_after(const std::vector<Frame>& frames, int64_t target) {
    int best = -1;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].ticks >= target && (best < 0 || frames[i].ticks < frames[static_cast<size_t>(best)].ticks))
            best = static_cast<int>(i);
    return best;
}

// One line of a framemd5 report: the time in its time base and the hash.
struct Md5Line {
    int64_t pts;
    std::string hash;
};

struct Md5Report {
    AVRational tb{0, 1};
    std::vector<Md5Line> lines;
};

// FFmpeg's own decode of the first video stream, one line per picture
// (with passthrough timing in `output_args`, nothing is duplicated or
// dropped to keep a rate).
Md5Report ffmpeg_framemd5(const std::string& path, const std::string& output_args) {
    Md5Report r;
    const std::string text = vt::run("ffmpeg -nostdin -v error -i " + quoted(path) + " -map 0:v:0 " + output_args +
                                     " -f framemd5 -");
    for (const std::string& line : vt::lines_of(text)) {
        if (line.rfind("#tb 0:", 0) == 0) r.tb = rational(line.substr(6));
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) {
            field.erase(0, field.find_first_not_of(' '));
            f.push_back(field);
        }
        if (f.size() == 6) r.lines.push_back({std::stoll(f[2]), f[5]});
    }
    return r;
}

const Md5Report& framemd5_cached(const std::string& path, const std::string& output_args) {
    static std::map<std::string, Md5Report> cache;
    const std::string key = path + "\n" + output_args;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, ffmpeg_framemd5(path, output_args)).first;
    return it->second;
}

// The engine converts to NV12 with the bilinear scaler, and grabs to BGRA.
constexpr const char* kAsPlayed = "-fps_mode passthrough -pix_fmt nv12 -sws_flags bilinear";
constexpr const char* kAsGrabbed = "-fps_mode passthrough -pix_fmt bgra -sws_flags bilinear";

std::string md5_of_rows(const uint8_t* const* planes, const int* strides, const int* rows, int nb_planes,
                        int row_bytes) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int p = 0; p < nb_planes; ++p)
        for (int y = 0; y < rows[p]; ++y)
            av_md5_update(md5, planes[p] + static_cast<ptrdiff_t>(y) * strides[p], row_bytes);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    return vt::hex(digest);
}

// An NV12 sample packed as framemd5 hashes it: the luma rows, then half as
// many rows of interleaved chroma.
std::string nv12_md5(const vorn_sample& s) {
    const int rows[2] = {s.height, (s.height + 1) / 2};
    const int strides[2] = {s.linesize[0], s.linesize[1]};
    return md5_of_rows(s.plane, strides, rows, 2, s.width);
}

// ---- what the host gets ---------------------------------------------------------------

struct Played {
    std::vector<int64_t> video, audio;
    std::vector<int64_t> cue_starts;
};

// Pulls the selected video and audio to their ends, the one furthest behind
// first, and asks for a cue after every sample (then for what is left).
// `stop` ends the loop early once it answers true for the cues seen, as
// does reaching `until` on the stream furthest behind.
template <typename Stop>
Played play(vorn_engine* e, Stop stop, int64_t until = INT64_MAX) {
    Played p;
    const int streams[2] = {vorn_stream_selected(e, "video"), vorn_stream_selected(e, "audio")};
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {streams[0] < 0, streams[1] < 0};
    vorn_sub_cue cue;
    for (int guard = 0; guard < 100000 && (!ended[0] || !ended[1]); ++guard) {
        const int w = ended[0] ? 1 : ended[1] ? 0 : last[0] <= last[1] ? 0 : 1;
        if (last[w] != INT64_MIN && last[w] >= until) return p;
        vorn_sample s;
        const int rc = vorn_next_sample(e, streams[w], &s);
        if (rc != VORN_OK) {
            EXPECT_EQ(rc, VORN_EOF) << "stream " << streams[w];
            ended[w] = true;
            continue;
        }
        last[w] = s.pts_ticks;
        (w == 0 ? p.video : p.audio).push_back(s.pts_ticks);
        if (vorn_next_subtitle(e, -1, &cue) == VORN_OK) p.cue_starts.push_back(cue.start_ticks);
        if (stop(p.cue_starts)) return p;
    }
    while (vorn_next_subtitle(e, -1, &cue) == VORN_OK) p.cue_starts.push_back(cue.start_ticks);
    return p;
}

Played play_to_end(vorn_engine* e) {
    return play(e, [](const std::vector<int64_t>&) { return false; });
}

// Equal lists, or where they part and how long each is.
::testing::AssertionResult same_times(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "at " << i << " the engine has " << got[i] << ", ffprobe "
                                                 << want[i] << " (" << got.size() << " vs " << want.size() << ")";
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "the engine has " << got.size() << " times, ffprobe " << want.size()
                                             << (got.size() < want.size() ? "; first missing " + std::to_string(want[got.size()])
                                                                          : "; first extra " + std::to_string(got[want.size()]));
    return ::testing::AssertionSuccess();
}

// A case prints as its name in GoogleTest's messages, not as its bytes.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Every time of `got` is one of `want`'s, in the same order (what a loss
// leaves: the clock is right for what came).
::testing::AssertionResult times_among(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        while (at < want.size() && want[at] != got[i]) ++at;
        if (at == want.size())
            return ::testing::AssertionFailure() << "the engine's time " << got[i] << " (at " << i
                                                 << ") is none of ffprobe's, less the zero";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

using vt::FileServer;

// The clip's engine: opened by path, or over the loopback server when the
// clip is a playlist directory (the server must outlive the engine).
struct Opened {
    std::unique_ptr<FileServer> server;
    Engine engine;
    std::string probe_path;  // what ffprobe reads: the file, or the playlist on disk
};

Opened open_clip(const char* clip, bool over_http) {
    Opened o;
    if (over_http) {
        o.server = std::make_unique<FileServer>(media(clip));
        o.probe_path = media(clip) + "/x.m3u8";
        if (o.server->port() > 0) o.engine.reset(vorn_open_path(o.server->url("x.m3u8").c_str(), nullptr));
    } else {
        o.probe_path = media(clip);
        o.engine.reset(vorn_open_path(o.probe_path.c_str(), nullptr));
    }
    return o;
}

// ---- every stream against the one zero --------------------------------------------------

struct ClockCase {
    const char* name;
    const char* clip;
    bool over_http;
};

class Clock : public ::testing::TestWithParam<ClockCase> {};

// Every video and audio sample is at its ffprobe time less the input's one
// zero, so streams that start apart are handed out apart by as much.
TEST_P(Clock, EveryStreamKeepsItsDistanceFromTheOneZero) {
    const ClockCase& c = GetParam();
    USE_CLIP(c.clip);
    Opened o = open_clip(c.clip, c.over_http);
    ASSERT_TRUE(o.engine) << vorn_last_open_failure(nullptr);
    vorn_engine* e = o.engine.get();
    const Probe& p = probed(o.probe_path);
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    ASSERT_EQ(v, p.picture);
    ASSERT_EQ(a, p.sound);
    EXPECT_EQ(e->start_offset_ticks, p.zero);
    for (int i = 0; i < e->nb_streams; ++i) EXPECT_EQ(e->streams[i]->start_ticks, p.zero) << "stream " << i;

    const Played got = play_to_end(e);
    // A packet lost at a full queue is a frame missing below; the count
    // says which queue lost it.
    for (const char* kind : {"video", "audio"})
        EXPECT_STREQ(vorn_stream_field(e, kind, 0, "dropped_packets"), "0") << kind << " packets lost at a full queue";
    ASSERT_FALSE(p.frames.at(v).empty());
    ASSERT_FALSE(p.frames.at(a).empty());
    EXPECT_TRUE(times_among(got.video, times(p.frames.at(v)))) << "video";
    EXPECT_TRUE(times_among(got.audio, times(p.frames.at(a)))) << "audio";
    EXPECT_TRUE(same_times(got.video, times(p.frames.at(v)))) << "video";
    EXPECT_TRUE(same_times(got.audio, times(p.frames.at(a)))) << "audio";
    // The distance itself, as the host sees it.
    if (!got.video.empty() && !got.audio.empty()) {
        EXPECT_EQ(got.audio.front() - got.video.front(), p.frames.at(a).front().ticks - p.frames.at(v).front().ticks);
    }
}

const ClockCase kClocks[] = {
    {"MatroskaSoundASecondLate", "clock_late_audio.mkv", false},
    {"MpegTsSoundASecondLate", "clock_late_audio.ts", false},
    {"Mp4EditListOfBFrames", "clock_bframes.mp4", false},
    {"Mp4PictureHalfASecondLate", "clock_late_video.mp4", false},
    {"HlsOverLoopback", "clock_hls", true},
    {"AviMpeg4BFrames", "clock_bf_mpeg4.avi", false},
    {"AviH264BFrames", "clock_bf_h264.avi", false},
};

INSTANTIATE_TEST_SUITE_P(, Clock, ::testing::ValuesIn(kClocks), vt::case_name<ClockCase>);

// ---- seeks on a playlist that starts late ------------------------------------------------

struct LateStartCase {
    const char* name;
    int64_t target;
};

class SeekLateStart : public ::testing::TestWithParam<LateStartCase> {};

// Targets are host times: the playlist's 1.4 s and more of stream time are
// added back before the demuxer sees them, so 0 and anything before it land
// on the first frame, and a later time on the first frame at or after it;
// both from a fresh open and after playing to 1.5 s (a time no target has:
// a seek to where the engine stands moves nothing).
TEST_P(SeekLateStart, HlsOverLoopbackLandsOnTheFirstFrameAtOrAfterTheTarget) {
    const LateStartCase& c = GetParam();
    USE_CLIP("clock_hls");
    for (const bool played_first : {false, true}) {
        SCOPED_TRACE(played_first ? "after playing to 1.5 s" : "from a fresh open");
        Opened o = open_clip("clock_hls", true);
        ASSERT_TRUE(o.engine) << vorn_last_open_failure(nullptr);
        vorn_engine* e = o.engine.get();
        const Probe& p = probed(o.probe_path);
        const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
        ASSERT_GT(p.zero, kSecond) << "the playlist starts late";
        const auto& video = p.frames.at(v);
        const auto& audio = p.frames.at(a);
        const int want_v = first_at_or_after(video, c.target), want_a = first_at_or_after(audio, c.target);
        ASSERT_GE(want_v, 0);
        ASSERT_GE(want_a, 0);
        vorn_sample s;
        if (played_first) {
            const Played got = play(e, [&](const std::vector<int64_t>&) { return false; }, 15 * kSecond / 10);
            ASSERT_FALSE(got.video.empty());
        }
        // On a fresh open a seek to 0 is a seek to where the engine stands:
        // nothing moves and the next samples are the first ones, the sound's
        // from before 0 (it starts 0.02 s before the picture).
        const bool stands_there = vorn_position_ticks(e) == c.target;
        const size_t first_audio = stands_there ? 0 : static_cast<size_t>(want_a);

        int64_t position = -1;
        const int rc = vorn_seek(e, c.target, &position);
        EXPECT_EQ(rc, VORN_OK) << vorn_last_error(e);
        if (rc != VORN_OK) continue;  // the other start still tells its own story
        EXPECT_EQ(position, video[static_cast<size_t>(want_v)].ticks);
        ASSERT_EQ(vorn_next_sample(e, v, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, video[static_cast<size_t>(want_v)].ticks) << "video, target " << c.target;
        ASSERT_EQ(vorn_next_sample(e, a, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, audio[first_audio].ticks) << "audio, target " << c.target;
    }
}

const LateStartCase kLateStarts[] = {
    {"ToZero", 0},
    {"HalfASecondBeforeZero", -kSecond / 2},
    {"BeforeTheStreamsOwnZero", -2 * kSecond},
    {"ToATimeBelowTheStartOffset", kSecond},
    {"IntoTheThirdSegment", 25 * kSecond / 10},
};

INSTANTIATE_TEST_SUITE_P(, SeekLateStart, ::testing::ValuesIn(kLateStarts), vt::case_name<LateStartCase>);

// ---- cover pictures -----------------------------------------------------------------------

// A case that is a clip and nothing else.
struct ClipCase {
    const char* name;
    const char* clip;
};

class CoverArt : public ::testing::TestWithParam<ClipCase> {};

// The picture is the default video but has no timeline: the seek aims at
// the sound, lands on the first audio frame at or after the target, and
// the picture is still there to pull.
TEST_P(CoverArt, AccurateSeekAimsAtTheSoundAndKeepsThePicture) {
    const ClipCase& c = GetParam();
    USE_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const Probe& p = probed(media(c.clip));
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0) << "the cover is the default video";
    ASSERT_EQ(p.picture, -1) << "the only video stream is the cover";
    ASSERT_EQ(a, p.sound);
    EXPECT_EQ(e->start_offset_ticks, p.zero) << "the sound's start";
    const auto& audio = p.frames.at(a);
    const int want = first_at_or_after(audio, 2 * kSecond);
    ASSERT_GE(want, 0);

    int64_t position = -1;
    ASSERT_EQ(vorn_seek(e.get(), 2 * kSecond, &position), VORN_OK) << vorn_last_error(e.get());
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, audio[static_cast<size_t>(want)].ticks);
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "the picture after the seek";
}

TEST_P(CoverArt, FastSeekAimsAtTheSoundAndKeepsThePicture) {
    const ClipCase& c = GetParam();
    USE_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0);
    int64_t position = -1;
    ASSERT_EQ(vorn_seek_fast(e.get(), 2 * kSecond, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_GE(position, 0);
    EXPECT_LE(position, 2 * kSecond) << "a key frame at or before the target";
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_LE(s.pts_ticks, 2 * kSecond);
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "the picture after the seek";
}

const ClipCase kCovers[] = {
    {"Mp3Id3Picture", "clock_cover.mp3"},
    {"FlacPicture", "clock_cover.flac"},
    {"M4aCoverArt", "clock_cover.m4a"},
};

INSTANTIATE_TEST_SUITE_P(, CoverArt, ::testing::ValuesIn(kCovers), vt::case_name<ClipCase>);

// ---- reordered pictures indexed by decode time ------------------------------------------------

class SeekLanding : public ::testing::TestWithParam<ClipCase> {};

// The frames a seek must find: every one shown just before a key frame
// (its GOP's last, decoded before the key frame's GOP ends in the index),
// and a few others: the first, one inside the first GOP, a key frame, the last.
std::vector<size_t> landing_targets(const std::vector<Frame>& frames) {
    std::set<size_t> picked;
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        if (frames[i + 1].key) picked.insert(i);
    picked.insert(0);
    picked.insert(std::min<size_t>(5, frames.size() - 1));
    for (size_t i = 1; i < frames.size(); ++i)
        if (frames[i].key) {
            picked.insert(i);
            break;
        }
    picked.insert(frames.size() - 1);
    return {picked.begin(), picked.end()};
}

// An accurate seek to a frame's own time hands out that frame: its time and
// its picture as FFmpeg decodes and converts it to NV12.
TEST_P(SeekLanding, AccurateSeekHandsOutExactlyTheFrameAtTheTarget) {
    const ClipCase& c = GetParam();
    USE_CLIP(c.clip);
    const std::string clip = media(c.clip);
    const Probe& p = probed(clip);
    ASSERT_GE(p.picture, 0);
    const auto& frames = p.frames.at(p.picture);
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    ASSERT_EQ(ref.lines.size(), frames.size());
    const auto targets = landing_targets(frames);
    ASSERT_GE(targets.size(), 7u) << "at least three frames before a key frame";
    for (const size_t i : targets) {
        SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(frames[i].ticks));
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        const int v = vorn_stream_selected(e.get(), "video");
        int64_t position = -1;
        ASSERT_EQ(vorn_seek(e.get(), frames[i].ticks, &position), VORN_OK) << vorn_last_error(e.get());
        EXPECT_EQ(position, frames[i].ticks);
        vorn_sample s;
        const int rc = vorn_next_sample(e.get(), v, &s);
        EXPECT_EQ(rc, VORN_OK);
        if (rc != VORN_OK) continue;  // the other targets still tell their own story
        EXPECT_EQ(s.pts_ticks, frames[i].ticks);
        ASSERT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
        ASSERT_EQ(s.width, 320);
        ASSERT_EQ(s.height, 240);
        EXPECT_EQ(nv12_md5(s), ref.lines[i].hash);
    }
}

// A grab at a frame's own time gives that frame as FFmpeg converts it to BGRA.
TEST_P(SeekLanding, GrabAtAFramesTimeGivesThatPicture) {
    const ClipCase& c = GetParam();
    USE_CLIP(c.clip);
    const std::string clip = media(c.clip);
    const Probe& p = probed(clip);
    ASSERT_GE(p.picture, 0);
    const auto& frames = p.frames.at(p.picture);
    const Md5Report& ref = framemd5_cached(clip, kAsGrabbed);
    ASSERT_EQ(ref.lines.size(), frames.size());
    for (const size_t i : landing_targets(frames)) {
        SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(frames[i].ticks));
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        int32_t width = 0, height = 0, stride = 0;
        uint8_t* pixels = nullptr;
        const int rc = vorn_grab_frame(e.get(), frames[i].ticks, 1, &width, &height, &stride, &pixels);
        EXPECT_EQ(rc, VORN_OK);
        if (rc != VORN_OK) continue;
        ASSERT_EQ(width, 320);
        ASSERT_EQ(height, 240);
        const uint8_t* planes[1] = {pixels};
        const int strides[1] = {stride}, rows[1] = {height};
        EXPECT_EQ(md5_of_rows(planes, strides, rows, 1, width * 4), ref.lines[i].hash);
        free(pixels);
    }
}

const ClipCase kLandings[] = {
    {"AviMpeg4", "clock_bf_mpeg4.avi"},
    {"AviH264", "clock_bf_h264.avi"},
};

INSTANTIATE_TEST_SUITE_P(, SeekLanding, ::testing::ValuesIn(kLandings), vt::case_name<ClipCase>);

// ---- frames without timestamps -------------------------------------------------------------

// The times FFmpeg's tool gives the frames of a stream without timestamps,
// in ticks: its framemd5 times (in 1/frame rate) brought exactly to the
// stream's own time base (1/1200000 for raw H.264), then converted with the
// engine's arithmetic. (Straight from 1/25 they would be a tick above some of
// the engine's: 1.64 s is 1968000 units, which the double product makes
// 16399999.99.. ticks, truncated.)
std::vector<Frame> untimed_reference(const std::string& clip) {
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    const Probe& p = probed(clip);
    std::vector<Frame> frames;
    if (!p.time_base.count(0)) return frames;
    for (const Md5Line& l : ref.lines)
        frames.push_back({ticks_of(av_rescale_q(l.pts, ref.tb, p.time_base.at(0)), p.time_base.at(0)) - p.zero, false});
    return frames;
}

// A raw H.264 stream: each frame after the one before, the first at 0, as
// FFmpeg's tool times them; the pictures as it decodes them.
TEST(UntimedFrames, EveryFrameIsTimedAsFfmpegTimesItWithItsPicture) {
    USE_CLIP("clock_raw.h264");
    const std::string clip = media("clock_raw.h264");
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    ASSERT_EQ(ref.tb.num, 1);
    ASSERT_EQ(ref.tb.den, 25);
    ASSERT_EQ(ref.lines.size(), 75u);
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    std::vector<int64_t> got, want;
    std::vector<std::string> got_md5, want_md5;
    for (const Frame& f : untimed_reference(clip)) want.push_back(f.ticks);
    for (const Md5Line& l : ref.lines) want_md5.push_back(l.hash);
    vorn_sample s;
    int rc;
    while ((rc = vorn_next_sample(e.get(), v, &s)) == VORN_OK) {
        got.push_back(s.pts_ticks);
        got_md5.push_back(nv12_md5(s));
    }
    EXPECT_EQ(rc, VORN_EOF);
    EXPECT_TRUE(same_times(got, want));
    EXPECT_EQ(got_md5, want_md5);
}

TEST(UntimedFrames, SeekDecodesFromTheStartToTheTarget) {
    USE_CLIP("clock_raw.h264");
    const std::string clip = media("clock_raw.h264");
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    ASSERT_EQ(ref.lines.size(), 75u);
    const std::vector<Frame> frames = untimed_reference(clip);
    const int want = first_at_or_after(frames, 15 * kSecond / 10);
    ASSERT_EQ(want, 38);
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    vorn_sample s;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "played past the target";
    int64_t position = -1;
    ASSERT_EQ(vorn_seek(e.get(), 15 * kSecond / 10, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(position, frames[38].ticks);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, frames[38].ticks);
    EXPECT_EQ(nv12_md5(s), ref.lines[38].hash);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, frames[39].ticks) << "and on from there";
}

TEST(UntimedFrames, GrabToFileAtTwoSecondsWritesThatPicture) {
    USE_CLIP("clock_raw.h264");
    const std::string clip = media("clock_raw.h264");
    const Md5Report& ref = framemd5_cached(clip, kAsGrabbed);
    ASSERT_EQ(ref.lines.size(), 75u);
    vt::ScratchDir dir("clock");
    ASSERT_FALSE(dir.path.empty());
    const std::string png = dir.file("two.png");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_grab_frame_to_file(e.get(), 2 * kSecond, 1, png.c_str()), VORN_OK) << vorn_last_error(e.get());
    const Md5Report written = ffmpeg_framemd5(png, "-pix_fmt bgra");
    ASSERT_EQ(written.lines.size(), 1u);
    EXPECT_EQ(written.lines[0].hash, ref.lines[50].hash) << "the frame shown from 2 s";
}

// ---- cues after a seek --------------------------------------------------------------------

class CuesAfterSeek : public ::testing::TestWithParam<ClipCase> {};

// A seek to 15 s decodes from the key frame at 10 s, past the packets of the
// cues at 11 s and 13 s: those are over at the target and do not come; the
// ones at 16 s and 18 s do.
TEST_P(CuesAfterSeek, OnlyCuesStillToEndAtTheTargetCome) {
    const ClipCase& c = GetParam();
    USE_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const Probe& p = probed(media(c.clip));
    ASSERT_EQ(p.cues.size(), 1u);
    const auto& cues = p.cues.begin()->second;
    ASSERT_EQ(cues.size(), 4u);
    constexpr int64_t kTarget = 15 * kSecond;
    std::vector<int64_t> want;
    for (const Cue& cue : cues)
        if (cue.end > kTarget) want.push_back(cue.start);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(vorn_seek(e.get(), kTarget, nullptr), VORN_OK) << vorn_last_error(e.get());
    EXPECT_TRUE(same_times(play_to_end(e.get()).cue_starts, want));
}

const ClipCase kFarCueClips[] = {
    {"MatroskaSrt", "clock_cues_far.mkv"},
    {"Mp4MovText", "clock_cues_far.mp4"},
};

INSTANTIATE_TEST_SUITE_P(, CuesAfterSeek, ::testing::ValuesIn(kFarCueClips), vt::case_name<ClipCase>);

class CueSeenBeforeASeek : public ::testing::TestWithParam<ClipCase> {};

// The cue at 1 s came; a seek to 1.6 s lands on the key frame at 1 s and
// reads its packet again, but it ended at 1.5 s and does not come twice.
TEST_P(CueSeenBeforeASeek, DoesNotComeAgainAfterASeekPastItsEnd) {
    const ClipCase& c = GetParam();
    USE_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const Probe& p = probed(media(c.clip));
    ASSERT_EQ(p.cues.size(), 1u);
    const auto& cues = p.cues.begin()->second;
    ASSERT_EQ(cues.size(), 3u);
    const Played before = play(e.get(), [](const std::vector<int64_t>& seen) { return !seen.empty(); });
    ASSERT_EQ(before.cue_starts.size(), 1u);
    EXPECT_EQ(before.cue_starts[0], cues[0].start);
    const int64_t target = cues[0].end + kSecond / 10;
    ASSERT_EQ(vorn_seek(e.get(), target, nullptr), VORN_OK) << vorn_last_error(e.get());
    EXPECT_TRUE(same_times(play_to_end(e.get()).cue_starts, {cues[1].start, cues[2].start}));
}

const ClipCase kNearCueClips[] = {
    {"MatroskaSrt", "clock_cues_near.mkv"},
    {"Mp4MovText", "clock_cues_near.mp4"},
};

INSTANTIATE_TEST_SUITE_P(, CueSeenBeforeASeek, ::testing::ValuesIn(kNearCueClips), vt::case_name<ClipCase>);

}  // namespace
