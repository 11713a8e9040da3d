// Frames to arrays: the plan of one frame's layout and its single copy.
#include "pixels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORNPY_X86 1
#endif

namespace vornpy {

namespace {

PlaneView plane_of(const vorn_sample& s, int i, int rows, int row_bytes) {
    return {s.plane[i], s.linesize[i], rows, row_bytes};
}

void copy_rows(const PlaneView& p, uint8_t*& dst) {
    for (int y = 0; y < p.rows; ++y) {
        std::memcpy(dst, p.data + y * p.stride, static_cast<size_t>(p.row_bytes));
        dst += p.row_bytes;
    }
}

// ---- BGRA to RGB ------------------------------------------------------------

void rgb_row_plain(const uint8_t* src, uint8_t* dst, int width) {
    for (int x = 0; x < width; ++x) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        src += 4;
        dst += 3;
    }
}

#ifdef VORNPY_X86
// Four pixels a step: one byte shuffle turns 16 bytes of BGRA into 12 of RGB.
// The 16-byte store writes 4 bytes past those 12, which the next step
// overwrites; the last pixels of a row go the plain way so that no store
// passes the row's end.
__attribute__((target("ssse3"))) void rgb_row_ssse3(const uint8_t* src, uint8_t* dst, int width) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i bgra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * 3), _mm_shuffle_epi8(bgra, order));
    }
    rgb_row_plain(src + x * 4, dst + x * 3, width - x);
}

bool has_ssse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

void copy_rgb(const PlaneView& p, uint8_t* dst, int width) {
    auto* row = rgb_row_plain;
#ifdef VORNPY_X86
    if (has_ssse3()) row = rgb_row_ssse3;
#endif
    for (int y = 0; y < p.rows; ++y) row(p.data + y * p.stride, dst + static_cast<ptrdiff_t>(y) * width * 3, width);
}

// ---- between the 4:2:0 layouts ------------------------------------------------

void split_chroma(const PlaneView& uv, uint8_t* u, uint8_t* v) {
    const int half = uv.row_bytes / 2;
    for (int y = 0; y < uv.rows; ++y) {
        const uint8_t* row = uv.data + y * uv.stride;
        for (int x = 0; x < half; ++x) {
            *u++ = row[2 * x];
            *v++ = row[2 * x + 1];
        }
    }
}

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
        for (int x = 0; x < p.row_bytes; ++x) dst[x] = static_cast<uint16_t>(row[x] << 8);
        dst += p.row_bytes;
    }
}

bool is_iyuv(int pix_fmt) { return pix_fmt == VORN_PIX_FMT_YUV420P || pix_fmt == VORN_PIX_FMT_YUVJ420P; }

}  // namespace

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
        if (f != VORN_PIX_FMT_BGRA) return false;
        const int channels = layout == Layout::bgra ? 4 : 3;
        plan->copy = layout == Layout::bgra ? FramePlan::Copy::same : FramePlan::Copy::rgb_from_bgra;
        plan->ndim = 3;
        plan->shape[0] = h;
        plan->shape[1] = w;
        plan->shape[2] = channels;
        plan->bytes = static_cast<size_t>(w) * h * channels;
        plan->planes = 1;
        plan->source[0] = plane_of(s, 0, h, w * 4);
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

bool plan_is_viewable(const FramePlan& plan) {
    return plan.copy == FramePlan::Copy::same || plan.copy == FramePlan::Copy::rgb_from_bgra;
}

void copy_frame(const FramePlan& plan, uint8_t* dst) {
    switch (plan.copy) {
        case FramePlan::Copy::same:
            for (int i = 0; i < plan.planes; ++i) copy_rows(plan.source[i], dst);
            return;
        case FramePlan::Copy::rgb_from_bgra:
            copy_rgb(plan.source[0], dst, plan.width);
            return;
        case FramePlan::Copy::iyuv_from_nv12: {
            copy_rows(plan.source[0], dst);
            const size_t quarter = static_cast<size_t>(plan.width / 2) * (plan.height / 2);
            split_chroma(plan.source[1], dst, dst + quarter);
            return;
        }
        case FramePlan::Copy::nv12_from_iyuv:
            copy_rows(plan.source[0], dst);
            join_chroma(plan.source[1], plan.source[2], dst);
            return;
        case FramePlan::Copy::p010_from_nv12: {
            auto* words = reinterpret_cast<uint16_t*>(dst);
            widen_rows(plan.source[0], words);
            widen_rows(plan.source[1], words);
            return;
        }
    }
}

}  // namespace vornpy
