// Frames to arrays: the plan of one frame's layout and its single copy.
#include "pixels.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORNPY_X86 1
#endif

namespace vornpy {

namespace {

// Borrows the sample's memory, so a plan built from these views is usable only while the sample's
// planes stay valid.
PlaneView plane_of(const vorn_sample& s, int i, int rows, int row_bytes) {
    return {s.plane[i], s.linesize[i], rows, row_bytes};
}

// Frames this large leave the caches anyway: their copies are written past
// the caches (streaming stores), which takes well under half the time of
// ordinary stores that first read each destination line in. Smaller frames
// are copied the ordinary way and stay cached for the caller's next look.
constexpr size_t kStreamingBytes = size_t(1) << 20;

#ifdef VORNPY_X86
// Streaming stores fault on an address that is not 16-byte aligned, so single bytes are copied
// until dst is aligned: a dst ending in 0xA takes 6 of them. The source may have any alignment, as
// the loads are unaligned ones. The stores are weakly ordered, and the fence is left to
// copy_frame.
void stream_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 15); ++i) dst[i] = src[i];
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    // At most 63 bytes remain after the 64-byte steps.
    std::memcpy(dst + i, src + i, n - i);
}
#endif

// The streaming flag is a hint that only x86 builds act on; the bytes written are the same either
// way.
void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n, bool streaming) {
#ifdef VORNPY_X86
    if (streaming) {
        stream_bytes(dst, src, n);
        return;
    }
#endif
    (void)streaming;
    std::memcpy(dst, src, n);
}

// Writes the rows tightly packed and moves dst past them, so that calls for successive planes lay
// them end to end. With 1920 bytes in a row and a stride of 2048, the 128 padding bytes are
// skipped on each row.
void copy_rows(const PlaneView& p, uint8_t*& dst, bool streaming) {
    if (p.stride == p.row_bytes) {  // rows without padding: one run
        const size_t n = static_cast<size_t>(p.row_bytes) * static_cast<size_t>(p.rows);
        copy_bytes(dst, p.data, n, streaming);
        dst += n;
        return;
    }
    for (int y = 0; y < p.rows; ++y) {
        copy_bytes(dst, p.data + y * p.stride, static_cast<size_t>(p.row_bytes), streaming);
        dst += p.row_bytes;
    }
}

// ---- BGRA to RGB ------------------------------------------------------------

void rgb_plain(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t x = 0; x < pixels; ++x) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        src += 4;
        dst += 3;
    }
}

#ifdef VORNPY_X86
// Sixteen pixels a step: a byte shuffle turns each 16 bytes of BGRA into 12
// of RGB, and three aligned 16-byte stores write the 48. A few plain pixels
// first bring the destination to a 16-byte boundary (3 bytes a pixel reach
// every boundary within 16 pixels); the last ones go the plain way too.
__attribute__((target("ssse3"))) void rgb_ssse3(const uint8_t* src, uint8_t* dst, size_t pixels, bool streaming) {
    // Pixels to do singly before 3 * head lands on a boundary. If dst ends in 0x1, five pixels add
    // 15 bytes and reach it. The aligned and streaming stores below both depend on this.
    size_t head = 0;
    while (head < pixels && (reinterpret_cast<uintptr_t>(dst + 3 * head) & 15)) ++head;
    rgb_plain(src, dst, head);
    // Picks bytes 2, 1, 0 of each pixel and drops the fourth. An index of -1 writes zero, so the
    // top 4 bytes of each result are empty and can be filled by OR from its neighbour.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t x = head;
    for (; x + 16 <= pixels; x += 16) {
        const uint8_t* s = src + 4 * x;
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), order);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), order);
        const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), order);
        // The four 12-byte pieces are packed into three 16-byte blocks: all of a with 4 bytes of
        // b, the other 8 of b with 8 of c, then the last 4 of c with all of d.
        const __m128i out0 = _mm_or_si128(a, _mm_slli_si128(b, 12));
        const __m128i out1 = _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8));
        const __m128i out2 = _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4));
        auto* o = reinterpret_cast<__m128i*>(dst + 3 * x);
        if (streaming) {
            _mm_stream_si128(o, out0);
            _mm_stream_si128(o + 1, out1);
            _mm_stream_si128(o + 2, out2);
        } else {
            _mm_store_si128(o, out0);
            _mm_store_si128(o + 1, out1);
            _mm_store_si128(o + 2, out2);
        }
    }
    rgb_plain(src + 4 * x, dst + 3 * x, pixels - x);
}

// Asked once and remembered. The check is needed because only rgb_ssse3 is built for SSSE3, and
// running it on a processor without that would be an illegal instruction.
bool has_ssse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

void rgb_run(const uint8_t* src, uint8_t* dst, size_t pixels, bool streaming) {
#ifdef VORNPY_X86
    if (has_ssse3()) {
        rgb_ssse3(src, dst, pixels, streaming);
        return;
    }
#endif
    (void)streaming;
    rgb_plain(src, dst, pixels);
}

// Unlike copy_rows, it takes the width in pixels, since a row shrinks from 4 to 3 bytes a pixel:
// 1920 pixels are read as 7680 bytes and written as 5760. Each padded row finds its own alignment
// again in rgb_run.
void copy_rgb(const PlaneView& p, uint8_t* dst, int width, bool streaming) {
    const size_t w = static_cast<size_t>(width);
    if (p.stride == static_cast<ptrdiff_t>(w * 4)) {  // rows without padding: one run
        rgb_run(p.data, dst, w * static_cast<size_t>(p.rows), streaming);
        return;
    }
    for (int y = 0; y < p.rows; ++y) rgb_run(p.data + y * p.stride, dst + static_cast<size_t>(y) * w * 3, w, streaming);
}

// ---- between the 4:2:0 layouts ------------------------------------------------

void split_chroma(const PlaneView& uv, uint8_t* u, uint8_t* v) {
    // Bytes come in U, V pairs, so a row of 1920 bytes gives 960 samples to each output. Both
    // outputs are packed without padding.
    const int half = uv.row_bytes / 2;
    for (int y = 0; y < uv.rows; ++y) {
        const uint8_t* row = uv.data + y * uv.stride;
        for (int x = 0; x < half; ++x) {
            *u++ = row[2 * x];
            *v++ = row[2 * x + 1];
        }
    }
}

// The inverse of split_chroma. Both planes must have the same rows and row bytes, as only those of
// u are looked at; the strides may differ.
void join_chroma(const PlaneView& u, const PlaneView& v, uint8_t* uv) {
    for (int y = 0; y < u.rows; ++y) {
        const uint8_t* ur = u.data + y * u.stride;
        const uint8_t* vr = v.data + y * v.stride;
        for (int x = 0; x < u.row_bytes; ++x) {
            *uv++ = ur[x];
            *uv++ = vr[x];
        }
    }
}

// An 8-bit value in the high bits of a 16-bit word, as P010 keeps 10 bits.
void widen_rows(const PlaneView& p, uint16_t*& dst) {
    for (int y = 0; y < p.rows; ++y) {
        const uint8_t* row = p.data + y * p.stride;
        // The shift equals a 10-bit value of four times the sample: 235 becomes 60160, which is
        // 940 shifted left by 6. Interleaved chroma needs nothing more, because the U, V order is
        // kept.
        for (int x = 0; x < p.row_bytes; ++x) dst[x] = static_cast<uint16_t>(row[x] << 8);
        dst += p.row_bytes;
    }
}

bool is_iyuv(int pix_fmt) { return pix_fmt == VORN_PIX_FMT_YUV420P || pix_fmt == VORN_PIX_FMT_YUVJ420P; }

// ---- large copies in bands of rows --------------------------------------------

// One thread moves a 6 MB 1080p RGB picture at the pace of one core's memory
// stream, a good part of the time the decoder took for it. The picture is
// cut into bands of rows instead, which a few threads copy at once with
// ordinary stores: measured on a 1080p RGB picture into memory not in the
// caches, three threads took 0.09 ms, one thread streaming past the caches
// 0.15 ms, and several threads streaming at once 0.17 to 0.22 ms.
constexpr size_t kBandedBytes = size_t(1) << 20;

// The rows of a banded copy are those of the source planes one after the
// other (Y then chroma); a band is a run of them, written where the compact
// array has them.
int banded_rows(const FramePlan& plan) {
    int rows = 0;
    for (int i = 0; i < plan.planes; ++i) rows += plan.source[i].rows;
    return rows;
}

// Only pictures copied as they lie are cut into bands; the layouts the copy
// converts (chroma split or joined, widened, BGRA reordered) stay on one thread.
bool is_banded(const FramePlan& plan) { return plan.bytes > kBandedBytes && plan.copy == FramePlan::Copy::same; }

void copy_band(const FramePlan& plan, uint8_t* dst, int first, int end) {
    int start = 0;  // the first row of plane i among all
    for (int i = 0; i < plan.planes; ++i) {
        const PlaneView& p = plan.source[i];
        const int from = std::max(first, start), to = std::min(end, start + p.rows);
        if (from < to) {
            uint8_t* out = dst + static_cast<size_t>(from - start) * p.row_bytes;
            const PlaneView band{p.data + (from - start) * p.stride, p.stride, to - from, p.row_bytes};
            copy_rows(band, out, false);
        }
        dst += static_cast<size_t>(p.rows) * p.row_bytes;
        start += p.rows;
    }
}

// One banded copy: bands are handed out in order to whichever thread asks,
// the caller's own included. Guarded by the pool's mutex.
struct BandJob {
    const FramePlan* plan;
    uint8_t* dst;
    int rows;
    int bands;
    int next = 0;  // the next band to hand out
    int done = 0;  // bands copied
};

// The extension's copy threads: min(4, CPUs - 1), where the CPUs are those
// the process may run on when the first large copy comes (taskset counts),
// none on one CPU. They wait on a queue of jobs and never end; nothing of
// Python is touched on them. A child of fork() has none of its parent's
// threads and makes a pool of its own.
class CopyPool {
public:
    static CopyPool& of_this_process() {
        static std::atomic<CopyPool*> current{nullptr};
        CopyPool* pool = current.load(std::memory_order_acquire);
        if (pool && pool->pid_ == getpid()) return *pool;
        auto* fresh = new CopyPool();  // a parent's pool is left as it is: its threads are not here
        if (!current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
            delete fresh;  // another thread of this process made one first
            return *pool;
        }
        fresh->start();
        return *fresh;
    }

    int threads() const { return wanted_ + 1; }

    // Copies every band of `job`, with the helpers that are free; returns
    // once all are done. Without the GIL.
    void run(BandJob& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
        work_.notify_all();
        while (job.next < job.bands) copy_next(lock, job);
        finished_.wait(lock, [&] { return job.done == job.bands; });
    }

private:
    CopyPool() : pid_(getpid()) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                              ? CPU_COUNT(&cpus)
                              : static_cast<int>(std::thread::hardware_concurrency());
        wanted_ = std::clamp(count - 1, 0, 4);
    }

    void start() {
        for (int i = 0; i < wanted_; ++i) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (...) {
                break;  // no thread to be had: the callers copy what it would have
            }
        }
    }

    // Takes the next band of `job` (the caller holds `lock`) and copies it
    // with the lock let go; the one who takes the last band takes the job
    // off the queue.
    void copy_next(std::unique_lock<std::mutex>& lock, BandJob& job) {
        const int band = job.next++;
        if (job.next == job.bands) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        lock.unlock();
        const int64_t rows = job.rows;
        copy_band(*job.plan, job.dst, static_cast<int>(rows * band / job.bands),
                  static_cast<int>(rows * (band + 1) / job.bands));
        lock.lock();
        if (++job.done == job.bands) finished_.notify_all();
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !jobs_.empty(); });
            copy_next(lock, *jobs_.front());
        }
    }

    const pid_t pid_;
    int wanted_ = 0;
    std::mutex mutex_;
    std::condition_variable work_;      // a job was queued
    std::condition_variable finished_;  // a job's last band was copied
    std::deque<BandJob*> jobs_;         // jobs with bands left to hand out
};

}  // namespace

// The same names that parse_layout in module.cpp accepts; a new layout has to be added in both
// places.
const char* layout_name(Layout layout) {
    switch (layout) {
        case Layout::nv12: return "nv12";
        case Layout::iyuv: return "iyuv";
        case Layout::p010: return "p010";
        case Layout::bgra: return "bgra";
        case Layout::rgb: return "rgb";
    }
    return "";
}

bool plan_frame(const vorn_sample& s, Layout layout, FramePlan* plan) {
    *plan = FramePlan{};
    const int w = s.width, h = s.height, f = s.pix_fmt;
    if (w <= 0 || h <= 0 || !s.plane[0]) return false;
    plan->layout = layout;
    plan->width = w;
    plan->height = h;

    if (layout == Layout::bgra || layout == Layout::rgb) {
        // "rgb" is the engine's RGB24; BGRA (a host that allowed it too) is
        // reordered in the copy.
        const bool same = layout == Layout::bgra ? f == VORN_PIX_FMT_BGRA : f == VORN_PIX_FMT_RGB24;
        if (!same && !(layout == Layout::rgb && f == VORN_PIX_FMT_BGRA)) return false;
        const int channels = layout == Layout::bgra ? 4 : 3;
        plan->copy = same ? FramePlan::Copy::same : FramePlan::Copy::rgb_from_bgra;
        plan->ndim = 3;
        plan->shape[0] = h;
        plan->shape[1] = w;
        plan->shape[2] = channels;
        plan->bytes = static_cast<size_t>(w) * h * channels;
        plan->planes = 1;
        plan->source[0] = plane_of(s, 0, h, w * (f == VORN_PIX_FMT_BGRA ? 4 : 3));
        return true;
    }

    // The 4:2:0 layouts: whole chroma samples only.
    if (w % 2 || h % 2) return false;
    const int ch = h / 2;
    plan->ndim = 2;
    plan->shape[0] = h + ch;
    plan->shape[1] = w;
    plan->itemsize = layout == Layout::p010 ? 2 : 1;
    plan->bytes = static_cast<size_t>(w) * (h + ch) * plan->itemsize;
    if (f == VORN_PIX_FMT_NV12) {
        plan->planes = 2;
        plan->source[0] = plane_of(s, 0, h, w);
        plan->source[1] = plane_of(s, 1, ch, w);
        if (layout == Layout::nv12) plan->copy = FramePlan::Copy::same;
        else if (layout == Layout::iyuv) plan->copy = FramePlan::Copy::iyuv_from_nv12;
        else plan->copy = FramePlan::Copy::p010_from_nv12;
    } else if (is_iyuv(f)) {
        if (layout == Layout::p010) return false;
        plan->planes = 3;
        plan->source[0] = plane_of(s, 0, h, w);
        plan->source[1] = plane_of(s, 1, ch, w / 2);
        plan->source[2] = plane_of(s, 2, ch, w / 2);
        plan->copy = layout == Layout::iyuv ? FramePlan::Copy::same : FramePlan::Copy::nv12_from_iyuv;
    } else if (f == VORN_PIX_FMT_P010) {
        if (layout != Layout::p010) return false;
        plan->planes = 2;
        plan->source[0] = plane_of(s, 0, h, w * 2);
        plan->source[1] = plane_of(s, 1, ch, w * 2);
        plan->copy = FramePlan::Copy::same;
    } else {
        return false;
    }
    for (int i = 0; i < plan->planes; ++i)
        if (!plan->source[i].data) return false;
    return true;
}

bool plan_is_viewable(const FramePlan& plan) { return plan.copy == FramePlan::Copy::same; }

void copy_frame(const FramePlan& plan, uint8_t* dst) {
    if (is_banded(plan)) {
        CopyPool& pool = CopyPool::of_this_process();
        if (pool.threads() > 1) {
            BandJob job{&plan, dst, banded_rows(plan), pool.threads()};
            pool.run(job);
            return;
        }
    }
    const bool streaming = plan.bytes >= kStreamingBytes;
    switch (plan.copy) {
        case FramePlan::Copy::same:
            for (int i = 0; i < plan.planes; ++i) copy_rows(plan.source[i], dst, streaming);
            break;
        case FramePlan::Copy::rgb_from_bgra:
            copy_rgb(plan.source[0], dst, plan.width, streaming);
            break;
        case FramePlan::Copy::iyuv_from_nv12: {
            copy_rows(plan.source[0], dst, false);
            const size_t quarter = static_cast<size_t>(plan.width / 2) * (plan.height / 2);
            split_chroma(plan.source[1], dst, dst + quarter);
            return;
        }
        case FramePlan::Copy::nv12_from_iyuv:
            copy_rows(plan.source[0], dst, false);
            join_chroma(plan.source[1], plan.source[2], dst);
            return;
        case FramePlan::Copy::p010_from_nv12: {
            auto* words = reinterpret_cast<uint16_t*>(dst);
            widen_rows(plan.source[0], words);
            widen_rows(plan.source[1], words);
            return;
        }
    }
#ifdef VORNPY_X86
    if (streaming) _mm_sfence();  // the streamed lines are out before anyone reads the array
#endif
}

}  // namespace vornpy
