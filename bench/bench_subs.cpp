// Reading every cue of a long subtitle track: the engine handing out the cues
// of one subtitle stream, named by its index, until VORN_EOF, against a
// direct FFmpeg loop doing the same (av_read_frame and
// avcodec_decode_subtitle2 on that stream, every other stream discarded) as
// the floor. One run per process, so that a script can time the whole
// process beside the ffmpeg tool (`bench/run_subs.sh` does the rounds). A
// benchmark, never a test: nothing fails on the figures.
//
//   bench_subs FILE               the engine
//   bench_subs --direct FILE      the direct loop, other streams discarded
//   bench_subs --direct-all FILE  the direct loop reading the video and audio
//                                 packets too and dropping them, as the engine
//                                 does when only cues are pulled
//
// Each prints one line: the cue count, a hash of the cue payloads (equal for
// every mode when they read the same cues), the wall time in all and of each
// step (open and probe, reading, release), and the heap allocations made
// between the 1,000th and the 4,000th cue, per cue.
//
// The engine is reached through the public header and the shared library
// only, like any host. Allocations are counted by this program's own malloc
// family, which the dynamic linker puts in front of glibc's for every library
// in the process (FFmpeg's av_malloc goes through posix_memalign).
#include <malloc.h>  // declares memalign and pvalloc, replaced below
#include <vorn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/av_ptr.h"

// ---- allocation counting -----------------------------------------------------------

// glibc's own entry points, exported for allocators that wrap it; no header
// declares them.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// Constant-initialised, so it is ready for allocations made before main()
// and by threads FFmpeg starts. Every call counts, a realloc too: each is a
// trip into the allocator.
std::atomic<uint64_t> g_allocations{0};

void count_allocation() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) noexcept {
    count_allocation();
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    count_allocation();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) noexcept {
    count_allocation();
    return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
    count_allocation();
    return __libc_pvalloc(size);
}

}  // extern "C"

namespace {

// The steady state is measured away from both ends: past the opening and the
// first queue fills, before the end of the input.
constexpr int64_t kWindowFirstCue = 1000;
constexpr int64_t kWindowLastCue = 4000;

[[noreturn]] void die(const char* what, const char* path) {
    std::fprintf(stderr, "bench_subs: %s: %s\n", path, what);
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What one run read, and what the allocator saw while it did.
class Tally {
  public:
    // Counts one cue with its payload; takes the allocation count at both
    // ends of the window.
    void add(const uint8_t* data, int64_t size) {
        for (int64_t i = 0; i < size; ++i) hash_ = (hash_ ^ data[i]) * 1099511628211ull;  // FNV-1a
        hash_ = (hash_ ^ 0xff) * 1099511628211ull;  // cue boundary: "ab","c" differs from "a","bc"
        ++cues_;
        if (cues_ == kWindowFirstCue) at_first_ = g_allocations.load(std::memory_order_relaxed);
        if (cues_ == kWindowLastCue) at_last_ = g_allocations.load(std::memory_order_relaxed);
    }

    // `open_s`: opening and probing; `read_s`: the cues; `close_s`: the release.
    void print(const char* who, double open_s, double read_s, double close_s) const {
        std::printf("%s cues=%lld hash=%016llx wall=%.4f open=%.4f read=%.4f close=%.4f", who,
                    static_cast<long long>(cues_), static_cast<unsigned long long>(hash_),
                    open_s + read_s + close_s, open_s, read_s, close_s);
        if (cues_ >= kWindowLastCue)
            std::printf(" allocs_per_cue=%.3f window_allocs=%llu\n",
                        static_cast<double>(at_last_ - at_first_) /
                            static_cast<double>(kWindowLastCue - kWindowFirstCue),
                        static_cast<unsigned long long>(at_last_ - at_first_));
        else
            std::printf(" allocs_per_cue=none (fewer than %lld cues)\n",
                        static_cast<long long>(kWindowLastCue));
    }

  private:
    int64_t cues_ = 0;
    uint64_t hash_ = 14695981039346656037ull;
    uint64_t at_first_ = 0;
    uint64_t at_last_ = 0;
};

// ---- the engine ------------------------------------------------------------------

// The library keeps closed engine records for the life of the process; the
// benchmark holds on to its one like a host would, so leak checkers stay quiet.
vorn_engine* g_closed = nullptr;

void run_engine(const char* path) {
    const auto t0 = std::chrono::steady_clock::now();
    // Opened as `vorn subs` opens: one decoder thread for the video and the
    // audio it never decodes, so the open does not start a frame thread per
    // core (what the ffmpeg tool, which opens no decoder for them, never pays).
    vorn_engine* e = vorn_open_path(path, R"({"video":{"max_decoder_threads":1},"audio":{"max_decoder_threads":1}})");
    if (!e) die("the engine does not open it", path);
    // The video and audio chosen at open stay selected (selection never
    // deselects): their packets meet full queues and are dropped on the way,
    // which is what a host reading only cues pays.
    const int index = vorn_av_subtitle_track(e, 0, "index");
    if (index < 0) die("no subtitle stream", path);
    const double open_s = seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    Tally tally;
    vorn_sub_cue cue{};
    while (true) {
        const int rc = vorn_next_subtitle(e, index, &cue);
        if (rc == VORN_EOF) break;
        if (rc < 0) die(vorn_last_error(e), path);
        tally.add(cue.data, cue.size);
    }
    const double read_s = seconds_since(t1);
    const auto t2 = std::chrono::steady_clock::now();
    vorn_close(e);
    g_closed = e;
    tally.print("engine", open_s, read_s, seconds_since(t2));
}

// ---- the direct FFmpeg loop ----------------------------------------------------

// The input and the subtitle decoder of the direct loop.
struct DirectInput {
    InputPtr fmt;
    CodecCtxPtr dec;
    int index = -1;
};

// `is_reading_all`: the video and audio streams are read and dropped rather
// than discarded by the demuxer, the work the engine has while it pulls cues.
DirectInput open_direct(const char* path, bool is_reading_all) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) die("FFmpeg does not open it", path);
    DirectInput in;
    in.fmt.reset(raw);
    if (avformat_find_stream_info(in.fmt.get(), nullptr) < 0) die("no stream info", path);
    in.index = av_find_best_stream(in.fmt.get(), AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    if (in.index < 0) die("no subtitle stream", path);
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
        const AVMediaType type = in.fmt->streams[i]->codecpar->codec_type;
        const bool is_kept = static_cast<int>(i) == in.index ||
                             (is_reading_all && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO));
        if (!is_kept) in.fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* st = in.fmt->streams[in.index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) die("no subtitle decoder", path);
    in.dec.reset(avcodec_alloc_context3(codec));
    if (!in.dec || avcodec_parameters_to_context(in.dec.get(), st->codecpar) < 0)
        die("decoder set-up failed", path);
    in.dec->pkt_timebase = st->time_base;
    if (avcodec_open2(in.dec.get(), codec, nullptr) < 0) die("decoder does not open", path);
    return in;
}

void run_direct(const char* path, bool is_reading_all) {
    const auto t0 = std::chrono::steady_clock::now();
    DirectInput in = open_direct(path, is_reading_all);
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) die("out of memory", path);
    const double open_s = seconds_since(t0);

    const auto t1 = std::chrono::steady_clock::now();
    Tally tally;
    while (av_read_frame(in.fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == in.index) {
            AVSubtitle sub{};
            int got = 0;
            if (avcodec_decode_subtitle2(in.dec.get(), &sub, &got, pkt.get()) >= 0 && got) {
                tally.add(pkt->data, pkt->size);
                avsubtitle_free(&sub);
            }
        }
        av_packet_unref(pkt.get());
    }
    const double read_s = seconds_since(t1);

    const auto t2 = std::chrono::steady_clock::now();
    pkt.reset();
    in.dec.reset();
    in.fmt.reset();
    tally.print(is_reading_all ? "direct-all" : "direct", open_s, read_s, seconds_since(t2));
}

int usage() {
    std::fprintf(stderr, "usage: bench_subs [--direct | --direct-all] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    if (argc == 2 && argv[1][0] != '-') {
        run_engine(argv[1]);
        return 0;
    }
    if (argc != 3) return usage();
    const std::string_view mode = argv[1];
    if (mode == "--direct") {
        run_direct(argv[2], false);
        return 0;
    }
    if (mode == "--direct-all") {
        run_direct(argv[2], true);
        return 0;
    }
    return usage();
}
