// Seek latency: an accurate seek plus the first video frame after it, over a
// table of targets, the engine against
//   - a direct FFmpeg loop in the same process (seek, flush, decode until
//     the target, convert the one frame kept to NV12): the floor;
//   - the ffmpeg tool, one process per target (`ffmpeg -ss T -i FILE
//     -frames:v 1 -f null -`), with and without its start-up time, measured
//     by runs that stop before the first frame (`-frames:v 0` and `-t 0`);
// and the engine's fast seek plus the first frame against its accurate seek.
// The engine and the direct loop open the source once and then seek from
// target to target, as a player does; the tool pays for a whole process
// every time, which is what a host shelling out to it would pay. Every
// round runs all sides in turn, the order rotating from round to round; the
// medians over the rounds are printed. A benchmark, never a test: nothing
// fails on the figures.
//
//   bench_seek FILE [ROUNDS [TARGET_SECONDS...]]
//
// ROUNDS defaults to 5 (after one warm-up round). Without targets a table
// made for a 30 s clip with a key frame every 10 s is used: just after and
// just before key frames, mid-GOP, exact key frames, forward and backward
// jumps. The ffmpeg tool is found on PATH.
//
// The engine is reached through the public header and the shared library
// only, like any host.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vorn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

extern char** environ;

namespace {

constexpr double kTicksPerSecond = 10000000.0;

// Ordered so that consecutive seeks go both ways and by different distances:
// the fast seek's window depends on where the engine stands.
constexpr double kDefaultTargets[] = {15.0, 0.5, 25.0, 9.96, 29.96, 10.04, 19.5, 10.0};

[[noreturn]] void die(const char* what, const char* detail) {
    std::fprintf(stderr, "bench_seek: %s: %s\n", detail, what);
    std::exit(1);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

int64_t seconds_to_ticks(double s) { return std::llround(s * kTicksPerSecond); }

// One pass over the table: milliseconds per target, and where each landed
// (first frame time in ticks on the engine's timeline; INT64_MIN for none).
struct Pass {
    std::vector<double> ms;
    std::vector<int64_t> landed_ticks;
};

// ---- the engine ------------------------------------------------------------------

// The library keeps closed engine records for the life of the process; the
// benchmark holds them like a host would, so leak checkers stay quiet.
std::vector<vorn_engine*>* const g_closed = new std::vector<vorn_engine*>;

class EngineSide {
  public:
    EngineSide(const char* path, bool is_fast) : is_fast_(is_fast) {
        // Stated rather than left to the default: the fast side needs it on.
        engine_ = vorn_open_path(path, "{\"general\":{\"fast_seek\":true}}");
        if (!engine_) die("the engine does not open it", path);
        video_ = vorn_stream_selected(engine_, "video");
        if (video_ < 0) die("no video stream selected", path);
    }
    ~EngineSide() {
        vorn_close(engine_);
        g_closed->push_back(engine_);
    }
    EngineSide(const EngineSide&) = delete;
    EngineSide& operator=(const EngineSide&) = delete;

    Pass run(const std::vector<double>& targets) {
        Pass pass;
        vorn_sample sample{};
        for (const double t : targets) {
            const int64_t ticks = seconds_to_ticks(t);
            const auto t0 = Clock::now();
            int64_t position = 0;
            const int rc =
                is_fast_ ? vorn_seek_fast(engine_, ticks, &position) : vorn_seek(engine_, ticks, &position);
            if (rc < 0) die(vorn_last_error(engine_), "vorn_seek");
            const int pulled = vorn_next_sample(engine_, video_, &sample);
            pass.ms.push_back(ms_since(t0));
            if (pulled < 0) die(vorn_last_error(engine_), "vorn_next_sample");
            pass.landed_ticks.push_back(pulled == VORN_OK ? sample.pts_ticks : INT64_MIN);
        }
        return pass;
    }

  private:
    vorn_engine* engine_ = nullptr;
    int video_ = -1;
    bool is_fast_;
};

// ---- the direct FFmpeg loop ----------------------------------------------------

struct CodecCtxFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct InputClose {
    void operator()(AVFormatContext* f) const noexcept { avformat_close_input(&f); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};

// What the engine has to do at least: reposition at the key frame before
// the target, flush, decode up to the first frame at or after it, and turn
// that one frame into NV12. Frames before the target are dropped straight
// from the decoder, unconverted. Decoder threads as the engine's default
// (automatic).
class DirectSide {
  public:
    explicit DirectSide(const char* path) : path_(path) {
        AVFormatContext* raw = nullptr;
        if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) die("FFmpeg does not open it", path);
        fmt_.reset(raw);
        if (avformat_find_stream_info(fmt_.get(), nullptr) < 0) die("no stream info", path);
        video_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video_ < 0) die("no video stream", path);
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != video_) fmt_->streams[i]->discard = AVDISCARD_ALL;
        const AVStream* st = fmt_->streams[video_];
        time_base_ = st->time_base;
        start_pts_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) die("no decoder", path);
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_ || avcodec_parameters_to_context(dec_.get(), st->codecpar) < 0)
            die("decoder set-up failed", path);
        dec_->pkt_timebase = st->time_base;
        dec_->thread_count = 0;
        if (avcodec_open2(dec_.get(), codec, nullptr) < 0) die("decoder does not open", path);
        pkt_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        nv12_.reset(av_frame_alloc());
        if (!pkt_ || !frame_ || !nv12_) die("out of memory", path);
    }

    Pass run(const std::vector<double>& targets) {
        Pass pass;
        for (const double t : targets) {
            const auto t0 = Clock::now();
            const int64_t landed = seek_and_decode(t);
            pass.ms.push_back(ms_since(t0));
            pass.landed_ticks.push_back(landed);
        }
        return pass;
    }

  private:
    // Ticks on the engine's timeline (start offset removed) of a frame time.
    int64_t ticks_of(int64_t pts) const {
        return av_rescale_q(pts - start_pts_, time_base_, AVRational{1, static_cast<int>(kTicksPerSecond)});
    }

    int64_t seek_and_decode(double seconds) {
        const int64_t target_pts =
            start_pts_ + av_rescale_q(seconds_to_ticks(seconds),
                                      AVRational{1, static_cast<int>(kTicksPerSecond)}, time_base_);
        if (avformat_seek_file(fmt_.get(), video_, INT64_MIN, target_pts, target_pts, 0) < 0)
            die("seek refused", path_);
        avcodec_flush_buffers(dec_.get());
        bool is_input_done = false;
        while (true) {
            const int got = avcodec_receive_frame(dec_.get(), frame_.get());
            if (got == 0) {
                const int64_t pts = frame_->best_effort_timestamp != AV_NOPTS_VALUE
                                        ? frame_->best_effort_timestamp
                                        : frame_->pts;
                if (pts != AV_NOPTS_VALUE && pts >= target_pts) {
                    convert(frame_.get());
                    av_frame_unref(frame_.get());
                    return ticks_of(pts);
                }
                av_frame_unref(frame_.get());
                continue;
            }
            if (got == AVERROR_EOF) return INT64_MIN;
            if (got != AVERROR(EAGAIN)) die("decoding failed", path_);
            if (is_input_done) {
                avcodec_send_packet(dec_.get(), nullptr);
                continue;
            }
            if (av_read_frame(fmt_.get(), pkt_.get()) < 0) {
                is_input_done = true;
                continue;
            }
            if (pkt_->stream_index == video_) avcodec_send_packet(dec_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
        }
    }

    void convert(const AVFrame* f) {
        if (!sws_) {
            sws_.reset(sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                      f->height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
            nv12_->format = AV_PIX_FMT_NV12;
            nv12_->width = f->width;
            nv12_->height = f->height;
            if (!sws_ || av_frame_get_buffer(nv12_.get(), 32) < 0) die("scaler set-up failed", path_);
        }
        sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, nv12_->data, nv12_->linesize);
    }

    const char* path_;
    std::unique_ptr<AVFormatContext, InputClose> fmt_;
    std::unique_ptr<AVCodecContext, CodecCtxFree> dec_;
    std::unique_ptr<AVPacket, PacketFree> pkt_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVFrame, FrameFree> nv12_;
    std::unique_ptr<SwsContext, SwsFree> sws_;
    int video_ = -1;
    AVRational time_base_{1, 1};
    int64_t start_pts_ = 0;
};

// ---- the ffmpeg tool -------------------------------------------------------------

// Runs a command with stdin and stdout on /dev/null (its errors still show)
// and answers its wall time in milliseconds.
double run_timed(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die(std::strerror(spawned), args[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) die("wait failed", args[0]);
    const double ms = ms_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the command failed", args[0]);
    return ms;
}

std::string seconds_arg(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

Pass run_tool(const char* path, const std::vector<double>& targets) {
    Pass pass;
    for (const double t : targets) {
        pass.ms.push_back(run_timed({"ffmpeg", "-nostdin", "-v", "error", "-ss", seconds_arg(t), "-i", path,
                                     "-frames:v", "1", "-f", "null", "-"}));
        pass.landed_ticks.push_back(INT64_MIN);
    }
    return pass;
}

// The tool's fixed cost: start, open and probe the input, set up the
// decoder and the output, stop before the first frame.
double tool_startup_frames0(const char* path) {
    return run_timed({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "0", "-f", "null", "-"});
}
double tool_startup_t0(const char* path) {
    return run_timed({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-t", "0", "-f", "null", "-"});
}

// ---- the comparison --------------------------------------------------------------

enum Side { kEngine, kFast, kDirect, kTool, kStartFrames0, kStartT0, kSides };

std::string landed_text(int64_t ticks) {
    if (ticks == INT64_MIN) return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ticks) / kTicksPerSecond);
    return text;
}

int compare(const char* path, int rounds, const std::vector<double>& targets) {
    EngineSide engine(path, false);
    EngineSide fast(path, true);
    DirectSide direct(path);
    const size_t n = targets.size();

    // per_target[side][target] and per_round[side]: milliseconds.
    std::vector<std::vector<std::vector<double>>> per_target(kSides, std::vector<std::vector<double>>(n));
    std::vector<std::vector<double>> per_round(kSides);
    Pass last[kSides];
    for (int r = 0; r <= rounds; ++r) {  // round 0 warms caches and decoders, and is not counted
        for (int k = 0; k < kSides; ++k) {
            const int side = (k + r) % kSides;
            Pass pass;
            switch (side) {
                case kEngine:
                    pass = engine.run(targets);
                    break;
                case kFast:
                    pass = fast.run(targets);
                    break;
                case kDirect:
                    pass = direct.run(targets);
                    break;
                case kTool:
                    pass = run_tool(path, targets);
                    break;
                case kStartFrames0:
                    pass.ms.push_back(tool_startup_frames0(path));
                    break;
                case kStartT0:
                    pass.ms.push_back(tool_startup_t0(path));
                    break;
            }
            if (r == 0) continue;
            for (size_t i = 0; i < pass.ms.size(); ++i) per_target[side][i].push_back(pass.ms[i]);
            per_round[side].push_back(mean(pass.ms));
            last[side] = std::move(pass);
        }
        if (r > 0)
            std::printf(
                "round %d: ms per seek engine=%.2f fast=%.2f direct=%.2f ffmpeg=%.2f; ffmpeg start-up "
                "frames:v 0=%.2f t 0=%.2f\n",
                r, per_round[kEngine].back(), per_round[kFast].back(), per_round[kDirect].back(),
                per_round[kTool].back(), per_round[kStartFrames0].back(), per_round[kStartT0].back());
    }

    std::printf("\nper target, median ms over %d rounds (landed: first frame time, s):\n", rounds);
    std::printf("  %8s %9s %9s %9s %9s   %-8s %-8s %-8s\n", "target", "engine", "fast", "direct", "ffmpeg",
                "landed", "fast", "direct");
    bool is_early = false;
    for (size_t i = 0; i < n; ++i) {
        const int64_t landed = last[kEngine].landed_ticks[i];
        is_early = is_early || (landed != INT64_MIN && landed < seconds_to_ticks(targets[i]));
        std::printf("  %8.3f %9.2f %9.2f %9.2f %9.2f   %-8s %-8s %-8s\n", targets[i],
                    median(per_target[kEngine][i]), median(per_target[kFast][i]),
                    median(per_target[kDirect][i]), median(per_target[kTool][i]), landed_text(landed).c_str(),
                    landed_text(last[kFast].landed_ticks[i]).c_str(),
                    landed_text(last[kDirect].landed_ticks[i]).c_str());
    }
    if (is_early) std::printf("note: an accurate engine seek handed out a frame before its target\n");
    for (size_t i = 0; i < n; ++i) {
        // The two round differently to ticks; a frame apart is 40 ms at 25 fps.
        const int64_t a = last[kEngine].landed_ticks[i];
        const int64_t b = last[kDirect].landed_ticks[i];
        const bool is_same =
            (a == INT64_MIN) == (b == INT64_MIN) && (a == INT64_MIN || std::llabs(a - b) <= 1000);
        if (!is_same) {
            std::printf("note: the engine and the direct loop landed on different frames\n");
            break;
        }
    }

    // Ratios per round first, then their median, so a slow round weighs on
    // both sides of a ratio alike.
    std::vector<double> vs_direct, vs_tool, vs_tool_less, vs_tool_less_t0, fast_gain;
    for (int r = 0; r < rounds; ++r) {
        const double e = per_round[kEngine][r];
        const double tool = per_round[kTool][r];
        vs_direct.push_back(e / per_round[kDirect][r]);
        vs_tool.push_back(e / tool);
        vs_tool_less.push_back(e / std::max(tool - per_round[kStartFrames0][r], 1e-3));
        vs_tool_less_t0.push_back(e / std::max(tool - per_round[kStartT0][r], 1e-3));
        fast_gain.push_back(e / per_round[kFast][r]);
    }
    const double tool = median(per_round[kTool]);
    const double start0 = median(per_round[kStartFrames0]);
    const double start_t0 = median(per_round[kStartT0]);
    std::printf("\naccurate seek + first frame, median ms per seek over %d rounds of %zu targets (%s):\n",
                rounds, n, path);
    std::printf("  engine (one process)            %8.2f\n", median(per_round[kEngine]));
    std::printf("  direct FFmpeg loop (floor)      %8.2f   engine/direct    %.3f\n",
                median(per_round[kDirect]), median(vs_direct));
    std::printf("  ffmpeg tool, a process a seek   %8.2f   engine/ffmpeg    %.3f\n", tool, median(vs_tool));
    std::printf("  ffmpeg start-up (-frames:v 0)   %8.2f\n", start0);
    std::printf("  ffmpeg less that start-up       %8.2f   engine/(ffmpeg - start-up) %.3f\n", tool - start0,
                median(vs_tool_less));
    std::printf("  ffmpeg start-up (-t 0)          %8.2f\n", start_t0);
    std::printf("  ffmpeg less that start-up       %8.2f   engine/(ffmpeg - start-up) %.3f\n",
                tool - start_t0, median(vs_tool_less_t0));
    std::printf("fast seek + first frame: engine %.2f ms per seek; accurate/fast %.2fx\n",
                median(per_round[kFast]), median(fast_gain));
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: bench_seek FILE [ROUNDS [TARGET_SECONDS...]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    av_log_set_level(AV_LOG_ERROR);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> targets;
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        const double t = std::strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0' || !std::isfinite(t)) return usage();
        targets.push_back(t);
    }
    if (targets.empty()) targets.assign(std::begin(kDefaultTargets), std::end(kDefaultTargets));
    return compare(argv[1], rounds, targets);
}
