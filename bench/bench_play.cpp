// Playback throughput: the engine pulling a source's video and audio to the
// end the way a player does (vorn_next_any: always the stream furthest
// behind, as the vorn tool's `play` does), against a direct FFmpeg loop doing the same work as
// the floor. Both run in alternation, several rounds; the median ratio
// engine / direct is printed. A benchmark, never a test: nothing fails on
// the figures.
//
//   bench_play frames FILE [ROUNDS [WARMUPS]]
//                                      decoded frames: NV12 (P010 for 10-bit
//                                      sources) and interleaved S16 audio
//   bench_play packets FILE [ROUNDS [WARMUPS]]
//                                      compressed packets, H.264/HEVC video in
//                                      start-code form
//   bench_play once engine|direct frames|packets FILE
//                                      one run, for measuring it from outside
//   bench_play rss COMMAND [ARGS...]   runs COMMAND and prints its peak RSS
//
// The engine is reached through the public header and the shared library
// only, like any host. Packet mode needs vorn_sample_mode(), looked up at run
// time so that the benchmark builds and runs against a library without it.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "base/av_ptr.h"

namespace {

// The engine opens with the default configuration, as a host that sets
// nothing does; VORN_BENCH_CONFIG gives another text (say an explicit
// queue size, to compare).
const char* engine_config() { return std::getenv("VORN_BENCH_CONFIG"); }

// What one run handed out, to check that both sides did the same work.
struct Counts {
    int64_t video = 0;
    int64_t audio = 0;
    int64_t bytes = 0;
};

[[noreturn]] void die(const char* what, const char* path) {
    std::fprintf(stderr, "bench_play: %s: %s\n", path, what);
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using SampleModeFn = int (*)(vorn_engine*, int, int);

SampleModeFn find_sample_mode() {
    return reinterpret_cast<SampleModeFn>(dlsym(RTLD_DEFAULT, "vorn_sample_mode"));
}

// ---- the engine ------------------------------------------------------------------

// The library keeps closed engine records for the life of the process; the
// benchmark holds them like a host would, so leak checkers stay quiet.
std::vector<vorn_engine*>* const g_closed = new std::vector<vorn_engine*>;

Counts run_engine(const char* path, bool is_packets) {
    vorn_engine* e = vorn_open_path(path, engine_config());
    if (!e) die("the engine does not open it", path);
    const int video = vorn_stream_selected(e, "video");
    if (is_packets) {
        const SampleModeFn sample_mode = find_sample_mode();
        for (const int index : {video, vorn_stream_selected(e, "audio")})
            if (index >= 0 && (!sample_mode || sample_mode(e, index, 0) < 0)) die("cannot switch to packets", path);
    }
    Counts counts;
    vorn_sample sample{};
    int index = -1;
    int rc = VORN_OK;
    while ((rc = vorn_next_any(e, &index, &sample)) == VORN_OK) {
        (index == video ? counts.video : counts.audio) += 1;
        counts.bytes += sample.size;
    }
    if (rc < 0) die(vorn_last_error(e), path);
    vorn_close(e);
    g_closed->push_back(e);
    return counts;
}

// ---- the direct FFmpeg loop ----------------------------------------------------

InputPtr open_input(const char* path, int* video, int* audio) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) die("FFmpeg does not open it", path);
    InputPtr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) die("no stream info", path);
    *video = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    *audio = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // The engine reads only the streams it plays; so does the floor.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != *video && static_cast<int>(i) != *audio)
            fmt->streams[i]->discard = AVDISCARD_ALL;
    return fmt;
}

// Thread counts as the engine's defaults: 0 (automatic) for video, 2 for audio.
CodecCtxPtr open_decoder(const AVStream* st, int thread_count, const char* path) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) die("no decoder", path);
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) die("decoder set-up failed", path);
    ctx->pkt_timebase = st->time_base;
    ctx->thread_count = thread_count;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) die("decoder does not open", path);
    return ctx;
}

// Decoded frames in the engine's output formats: video scaled bilinearly to
// NV12 (P010 for 10-bit 4:2:0) into one reused picture, audio resampled to
// interleaved S16 into one reused buffer. The floor keeps nothing it does
// not need, so it allocates nothing per frame.
class DirectFrames {
public:
    DirectFrames() : out_(av_frame_alloc()) {}
    ~DirectFrames() {
        sws_freeContext(sws_);
        swr_free(&swr_);
        av_freep(&audio_buf_);
    }
    DirectFrames(const DirectFrames&) = delete;
    DirectFrames& operator=(const DirectFrames&) = delete;

    void video(const AVFrame* f, Counts& counts) {
        const AVPixelFormat src = static_cast<AVPixelFormat>(f->format);
        const AVPixelFormat dst = src == AV_PIX_FMT_YUV420P10LE ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
        if (!sws_) {
            sws_ = sws_getContext(f->width, f->height, src, f->width, f->height, dst, SWS_BILINEAR, nullptr,
                                  nullptr, nullptr);
            out_->format = dst;
            out_->width = f->width;
            out_->height = f->height;
            if (!sws_ || av_frame_get_buffer(out_.get(), 32) < 0) die("scaler set-up failed", "video");
        }
        sws_scale(sws_, f->data, f->linesize, 0, f->height, out_->data, out_->linesize);
        ++counts.video;
    }

    // Not const: swr_alloc_set_opts2 takes its layouts as non-const in 5.1.
    void audio(AVFrame* f, Counts& counts) {
        if (!swr_) {
            if (swr_alloc_set_opts2(&swr_, &f->ch_layout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout,
                                    static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0)
                die("resampler set-up failed", "audio");
            channels_ = f->ch_layout.nb_channels;
        }
        const int room = f->nb_samples + 32;
        if (room > audio_room_) {
            av_freep(&audio_buf_);
            if (av_samples_alloc(&audio_buf_, nullptr, channels_, room, AV_SAMPLE_FMT_S16, 0) < 0)
                die("out of memory", "audio");
            audio_room_ = room;
        }
        const int n = swr_convert(swr_, &audio_buf_, audio_room_, const_cast<const uint8_t**>(f->extended_data),
                                  f->nb_samples);
        ++counts.audio;
        if (n > 0) counts.bytes += static_cast<int64_t>(n) * channels_ * 2;
    }

private:
    FramePtr out_;
    SwsContext* sws_ = nullptr;
    SwrContext* swr_ = nullptr;
    int channels_ = 0;
    uint8_t* audio_buf_ = nullptr;
    int audio_room_ = 0;
};

// Sends one packet (null: the end) and takes every frame out.
void decode(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* frame, DirectFrames& out, bool is_video,
            Counts& counts) {
    if (avcodec_send_packet(ctx, pkt) < 0) return;  // a rejected packet is skipped, as the engine does
    while (avcodec_receive_frame(ctx, frame) >= 0) {
        if (is_video)
            out.video(frame, counts);
        else
            out.audio(frame, counts);
        av_frame_unref(frame);
    }
}

Counts run_direct_frames(const char* path) {
    int video = -1, audio = -1;
    InputPtr fmt = open_input(path, &video, &audio);
    CodecCtxPtr vdec = video >= 0 ? open_decoder(fmt->streams[video], 0, path) : nullptr;
    CodecCtxPtr adec = audio >= 0 ? open_decoder(fmt->streams[audio], 2, path) : nullptr;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    DirectFrames out;
    Counts counts;
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == video)
            decode(vdec.get(), pkt.get(), frame.get(), out, true, counts);
        else if (pkt->stream_index == audio)
            decode(adec.get(), pkt.get(), frame.get(), out, false, counts);
        av_packet_unref(pkt.get());
    }
    if (vdec) decode(vdec.get(), nullptr, frame.get(), out, true, counts);
    if (adec) decode(adec.get(), nullptr, frame.get(), out, false, counts);
    return counts;
}

// Length-prefixed H.264/HEVC (avcC/hvcC in the extradata) to start-code
// form, parameter sets in front of the first packet: the least a host that
// wants start codes has to do. Extradata that is not a configuration record
// (a source already in start-code form) leaves packets as they are.
class StartCodes {
public:
    explicit StartCodes(const AVCodecParameters* par) {
        const uint8_t* x = par->extradata;
        const int n = par->extradata_size;
        if (par->codec_id == AV_CODEC_ID_H264 && n > 7 && x[0] == 1) {
            length_size_ = (x[4] & 3) + 1;
            int pos = 6;
            for (int i = 0, sps = x[5] & 31; i < sps && pos + 2 <= n; ++i) pos = unit(x, n, pos);
            if (pos < n)
                for (int i = 0, pps = x[pos++]; i < pps && pos + 2 <= n; ++i) pos = unit(x, n, pos);
        } else if (par->codec_id == AV_CODEC_ID_HEVC && n > 22 && x[0] == 1) {
            length_size_ = (x[21] & 3) + 1;
            int pos = 23;
            for (int a = 0, arrays = x[22]; a < arrays && pos + 3 <= n; ++a) {
                const int count = x[pos + 1] << 8 | x[pos + 2];
                pos += 3;
                for (int i = 0; i < count && pos + 2 <= n; ++i) pos = unit(x, n, pos);
            }
        }
    }

    bool is_active() const { return length_size_ > 0; }

    // The start-code form of `pkt`; valid until the next call.
    int64_t pack(const AVPacket* pkt) {
        out_.resize(0);
        if (!is_sent_) {
            out_.insert(out_.end(), parameter_sets_.begin(), parameter_sets_.end());
            is_sent_ = true;
        }
        const uint8_t* p = pkt->data;
        const int64_t size = pkt->size;
        int64_t pos = 0;
        while (pos + length_size_ <= size) {
            uint64_t len = 0;
            for (int i = 0; i < length_size_; ++i) len = len << 8 | p[pos + i];
            pos += length_size_;
            if (len > static_cast<uint64_t>(size - pos)) break;
            out_.insert(out_.end(), kStartCode, kStartCode + 4);
            out_.insert(out_.end(), p + pos, p + pos + len);
            pos += static_cast<int64_t>(len);
        }
        return static_cast<int64_t>(out_.size());
    }

private:
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

    // One 2-byte-length unit of the record at `pos`; answers the position after it.
    int unit(const uint8_t* x, int n, int pos) {
        const int len = x[pos] << 8 | x[pos + 1];
        if (pos + 2 + len > n) return n;
        parameter_sets_.insert(parameter_sets_.end(), kStartCode, kStartCode + 4);
        parameter_sets_.insert(parameter_sets_.end(), x + pos + 2, x + pos + 2 + len);
        return pos + 2 + len;
    }

    int length_size_ = 0;
    bool is_sent_ = false;
    std::vector<uint8_t> parameter_sets_;
    std::vector<uint8_t> out_;
};

Counts run_direct_packets(const char* path) {
    int video = -1, audio = -1;
    InputPtr fmt = open_input(path, &video, &audio);
    StartCodes start_codes(video >= 0 ? fmt->streams[video]->codecpar : fmt->streams[audio]->codecpar);
    PacketPtr pkt(av_packet_alloc());
    Counts counts;
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == video) {
            ++counts.video;
            counts.bytes += start_codes.is_active() ? start_codes.pack(pkt.get()) : pkt->size;
        } else if (pkt->stream_index == audio) {
            ++counts.audio;
            counts.bytes += pkt->size;
        }
        av_packet_unref(pkt.get());
    }
    return counts;
}

Counts run(bool is_engine, bool is_packets, const char* path) {
    if (is_engine) return run_engine(path, is_packets);
    return is_packets ? run_direct_packets(path) : run_direct_frames(path);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int compare(bool is_packets, const char* path, int rounds, int warmups) {
    if (is_packets && !find_sample_mode()) {
        std::printf("packets %s: skipped, the library does not export vorn_sample_mode\n", path);
        return 0;
    }
    // Warm the page cache and FFmpeg's tables.
    for (int i = 0; i < warmups; ++i) {
        run(true, is_packets, path);
        run(false, is_packets, path);
    }
    Counts engine_counts, direct_counts;
    std::vector<double> engine, direct, ratios;
    for (int r = 0; r < rounds; ++r) {
        // Alternate who goes first, so neither always runs on a warmer machine.
        double t_engine = 0, t_direct = 0;
        for (int k = 0; k < 2; ++k) {
            const bool is_engine = (k == 0) == (r % 2 == 0);
            const auto t0 = std::chrono::steady_clock::now();
            const Counts counts = run(is_engine, is_packets, path);
            (is_engine ? t_engine : t_direct) = seconds_since(t0);
            (is_engine ? engine_counts : direct_counts) = counts;
        }
        engine.push_back(t_engine);
        direct.push_back(t_direct);
        ratios.push_back(t_engine / t_direct);
        std::printf("round %d: engine=%.4f direct=%.4f ratio=%.3f\n", r + 1, t_engine, t_direct, ratios.back());
    }
    const char* mode = is_packets ? "packets" : "frames";
    std::printf("%s %s: engine video=%lld audio=%lld bytes=%lld; direct video=%lld audio=%lld bytes=%lld\n", mode,
                path, static_cast<long long>(engine_counts.video), static_cast<long long>(engine_counts.audio),
                static_cast<long long>(engine_counts.bytes), static_cast<long long>(direct_counts.video),
                static_cast<long long>(direct_counts.audio), static_cast<long long>(direct_counts.bytes));
    if (engine_counts.video != direct_counts.video || engine_counts.audio != direct_counts.audio)
        std::printf("note: the engine and the direct loop handed out different sample counts\n");
    std::printf("%s median: engine=%.4f s direct=%.4f s ratio engine/direct=%.3f (%d rounds)\n", mode,
                median(engine), median(direct), median(ratios), rounds);
    return 0;
}

// Runs a command and prints the peak resident set size of that process.
int measure_rss(char** command) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed", command[0]);
    if (pid == 0) {
        execvp(command[0], command);
        std::perror(command[0]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) die("wait failed", command[0]);
    std::printf("peak_rss_kib=%ld wall=%.3f status=%d\n", usage.ru_maxrss, seconds_since(t0),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_play frames|packets FILE [ROUNDS [WARMUPS]]\n"
                 "       bench_play once engine|direct frames|packets FILE\n"
                 "       bench_play rss COMMAND [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view mode = argv[1];
    if (mode == "rss") return measure_rss(argv + 2);
    av_log_set_level(AV_LOG_ERROR);
    if (mode == "once") {
        if (argc != 5) return usage();
        const std::string_view who = argv[2], what = argv[3];
        if ((who != "engine" && who != "direct") || (what != "frames" && what != "packets")) return usage();
        if (what == "packets" && who == "engine" && !find_sample_mode()) die("no vorn_sample_mode", argv[4]);
        const auto t0 = std::chrono::steady_clock::now();
        const Counts c = run(who == "engine", what == "packets", argv[4]);
        std::printf("%s %s: video=%lld audio=%lld bytes=%lld wall=%.4f\n", argv[2], argv[3],
                    static_cast<long long>(c.video), static_cast<long long>(c.audio),
                    static_cast<long long>(c.bytes), seconds_since(t0));
        return 0;
    }
    if (mode != "frames" && mode != "packets") return usage();
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int warmups = argc > 4 ? std::max(0, std::atoi(argv[4])) : 1;
    return compare(mode == "packets", argv[2], rounds, warmups);
}
