// tools, frames beside playback: the frame grab (the picture at a time, as
// BGRA pixels or a PNG/BMP file) and the per-frame checksum report in
// FFmpeg's framemd5 text format.
// Uses the records (errors, stream accessors), base (ticks, the image
// writer), the operation deadline of input's host I/O, the pipeline
// (seeking, frame pulls, conversion), and FFmpeg's scaler, MD5 and hardware
// frame transfer.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "tools/frames.h"

#include "base/av_ptr.h"
#include "base/ffmpeg_compat.h"
#include "base/image.h"
#include "base/ticks.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/convert.h"
#include "pipeline/decode.h"
#include "pipeline/seek.h"

namespace {

// Both calls look at the decoder's own pictures. Frames already queued (or
// held) for playback were converted, and scaled up to a multiple of 4 in
// each dimension: hashed or grabbed as they are they would not be the
// decoder's picture. The stream hands out raw frames for the length of the
// call, and what it still holds at the end is converted for playback again.
struct RawFrames {
    vorn_engine* e;
    vorn_stream* s;
    int32_t saved;

    RawFrames(vorn_engine* engine, vorn_stream* stream, bool by_reach = false)
        : e(engine), s(stream), saved(stream->raw_output) {
        s->raw_output = 1;
        s->seek.drop_by_reach = by_reach ? 1 : 0;
    }
    ~RawFrames() {
        s->raw_output = saved;
        s->seek.drop_by_reach = 0;
        if (!saved) vorn_convert_queued(e, s);
    }
    RawFrames(const RawFrames&) = delete;
    RawFrames& operator=(const RawFrames&) = delete;
};

bool holds_converted_frames(const vorn_stream* s) { return s->frames.count > 0 || s->frames.held != nullptr; }

// A frame's start on the samples' time line.
int64_t start_ticks_of(const vorn_stream* s, const AVFrame* f) {
    const int64_t t = vorn_frame_time(f);
    int64_t ticks = 0;
    if (t != AV_NOPTS_VALUE && vorn_ticks(t, vorn_time_base(s), &ticks)) return vorn_sat_sub(ticks, s->start_ticks);
    return vorn_sat_sub(0, s->start_ticks);
}

// A hardware frame is brought to system memory; when that fails the frame
// stays (and fails to convert later).
void to_system_memory(FramePtr& frame) {
    if (frame->format != AV_PIX_FMT_D3D11) return;
    FramePtr copy(av_frame_alloc());
    if (copy && av_hwframe_transfer_data(copy.get(), frame.get(), 0) >= 0) {
        av_frame_copy_props(copy.get(), frame.get());
        frame = std::move(copy);
    }
}

constexpr int kGrabFrameLimit = 4000;

// The frame on screen at the target: the first one that starts at or after
// it, or whose duration runs past it. A frame that ends exactly at the
// target is the one before it (grabbing at 1 s gives the frame shown from
// 1 s). 0 with *out set, 1 when none came.
int find_frame(vorn_engine* e, vorn_stream* s, int64_t target_ticks, FramePtr* out) {
    for (int n = 0; n < kGrabFrameLimit; ++n) {
        AVFrame* raw = nullptr;
        if (vorn_pull_frame(e, s, &raw) != VORN_OK) return VORN_EOF;
        FramePtr frame(raw);
        const int64_t start = start_ticks_of(s, frame.get());
        to_system_memory(frame);
        int64_t duration_ticks = 0;
        const bool lasts = frame_duration(frame.get()) > 0 &&
                           vorn_ticks(frame_duration(frame.get()), vorn_time_base(s), &duration_ticks) &&
                           duration_ticks > 0;
        if (start >= target_ticks || (lasts && vorn_sat_add(start, duration_ticks) > target_ticks)) {
            *out = std::move(frame);
            return VORN_OK;
        }
    }
    return VORN_EOF;
}

// The picture as BGRA at its own size, rows a multiple of 32 bytes apart,
// in a malloc block the host frees; converted with the frame's matrix and
// range, as FFmpeg's scale filter converts it (`dec`, the stream's decoder,
// says them when the frame does not).
int to_bgra(const AVFrame* frame, const AVCodecContext* dec, int32_t* width, int32_t* height, int32_t* stride,
            uint8_t** pixels) {
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return VORN_E_NOMEM;
    const SwsPtr sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGRA,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) return VORN_E_NOMEM;
    FramePtr bgra(av_frame_alloc());
    if (!bgra) return VORN_E_NOMEM;
    bgra->format = AV_PIX_FMT_BGRA;
    bgra->width = w;
    bgra->height = h;
    vorn_scaler_follow_colour(sws.get(), frame, dec);
    if (av_frame_get_buffer(bgra.get(), 32) < 0 ||
        sws_scale(sws.get(), frame->data, frame->linesize, 0, h, bgra->data, bgra->linesize) != h)
        return VORN_E_NOMEM;
    const size_t bytes = static_cast<size_t>(h) * static_cast<size_t>(bgra->linesize[0]);
    auto* copy = static_cast<uint8_t*>(malloc(bytes));
    if (!copy) return VORN_E_NOMEM;
    memcpy(copy, bgra->data[0], bytes);
    *width = w;
    *height = h;
    *stride = bgra->linesize[0];
    *pixels = copy;
    return VORN_OK;
}

}  // namespace

int vorn_grab_picture(vorn_engine* e, vorn_stream* s, int64_t target_ticks, int accurate, int32_t* width,
                      int32_t* height, int32_t* stride, uint8_t** pixels) {
    // A grab is a call of its own: a host that idled past its deadline (a
    // paused player, a thumbnail on hover) still gets its picture.
    vorn_arm_deadline(e);
    // The accurate seek's drop rule would pass over the frame on screen at
    // the target when it starts before it: it keeps a frame that reaches it.
    RawFrames raw(e, s, /*by_reach=*/true);
    int64_t position = 0;
    const int fast = accurate ? 0 : 1;
    const int rc = holds_converted_frames(s) ? vorn_seek_afresh(e, target_ticks, fast, &position)
                                             : vorn_seek_to(e, target_ticks, fast, &position);
    if (rc < 0) return rc;
    FramePtr frame;
    if (find_frame(e, s, target_ticks, &frame) != VORN_OK) return VORN_EOF;
    return to_bgra(frame.get(), s->dec, width, height, stride, pixels);
}

int vorn_grab_write(vorn_engine* e, const char* path, uint8_t* pixels, int32_t width, int32_t height,
                    int32_t stride) {
    errno = 0;
    const int written = vorn_write_png_or_bmp(path, pixels, width, height, stride);
    const int error = errno;  // the file system's reason, before anything else can change it
    free(pixels);
    // The writer has no engine to record in: the reason is told here.
    if (written == VORN_E_NOT_FOUND)
        vorn_set_err(e, written, "grab: cannot create %s: %s", path, strerror(error));
    else if (written == VORN_E_IO)
        vorn_set_err(e, written, "grab: cannot write %s: %s", path, error ? strerror(error) : "a short write");
    else if (written == VORN_E_NOMEM)
        vorn_set_err(e, written, "grab: %s: no memory for the image, or a picture the format cannot hold", path);
    return written;
}

// ---- the checksum report ---------------------------------------------------------

namespace {

struct Report {
    vorn_emit_fn emit;
    void* user;

    __attribute__((format(printf, 2, 3))) void put(const char* format, ...) const {
        char text[512];
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (n < 0) return;
        emit(user, text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1);
    }
};

// The target pixel format's scaler and the one picture it writes into, both
// kept while the source format and size stay the same (the scaler is
// remembered even when it could not be made). One picture serves the whole
// report: each frame is hashed before the next is converted.
struct Scaler {
    SwsPtr sws;
    int src_format = -1, src_w = -1, src_h = -1, src_full = -1;
    FramePtr out;

    // The frame in `target`: the scaler's picture, or the frame itself when
    // it is in `target` already or no conversion can be set up. As the
    // ffmpeg tool's -pix_fmt, it converts with the frame's matrix and range
    // (else the decoder's, `dec`), a YUV target's range included: FFmpeg
    // 5.1 takes that range only when the scaler is made, so a change of it
    // makes a new one.
    const AVFrame* convert(const AVFrame* frame, const AVCodecContext* dec, AVPixelFormat target) {
        if (frame->format == target) return frame;
        const auto format = static_cast<AVPixelFormat>(frame->format);
        const int full = vorn_scale_colour(frame, dec).full;
        if (!sws || src_format != frame->format || src_w != frame->width || src_h != frame->height ||
            src_full != full) {
            sws.reset(vorn_new_scaler(frame->width, frame->height, format, frame->width, frame->height,
                                      target, 1, full));
            src_format = frame->format;
            src_w = frame->width;
            src_h = frame->height;
            src_full = full;
            out.reset();
        }
        if (!sws) return frame;
        if (!out) {
            FramePtr picture(av_frame_alloc());
            if (!picture) return frame;
            picture->format = target;
            picture->width = frame->width;
            picture->height = frame->height;
            if (av_frame_get_buffer(picture.get(), 32) < 0) return frame;
            out = std::move(picture);
        }
        vorn_scaler_follow_colour(sws.get(), frame, dec);
        sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
        return out.get();
    }
};

// The MD5 of a picture packed as FFmpeg's rawvideo encoder packs it for
// framemd5 (av_image_copy_to_buffer with rows 1 byte aligned: each plane's
// rows without padding, then a palette as 256 little-endian entries), taken
// from the rows where they lie: packing a copy first only to hash it would
// read and write the whole picture once more. False when the format has no
// such layout.
bool hash_packed(AVMD5* md5, const AVFrame* f, uint8_t digest[16]) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    int row_bytes[4] = {0};
    if (!desc || av_image_fill_linesizes(row_bytes, format, f->width) < 0) return false;
    int planes = 0;
    for (int i = 0; i < desc->nb_components; ++i) planes = std::max(planes, desc->comp[i].plane + 1);
    av_md5_init(md5);
    for (int i = 0; i < planes; ++i) {
        const int shift = i == 1 || i == 2 ? desc->log2_chroma_h : 0;
        const int rows = (f->height + (1 << shift) - 1) >> shift;
        const uint8_t* row = f->data[i];
        if (rows > 0 && (!row || row_bytes[i] < 0)) return false;
        const size_t bytes = static_cast<size_t>(row_bytes[i]);
        if (static_cast<ptrdiff_t>(bytes) == f->linesize[i]) {
            av_md5_update(md5, row, bytes * static_cast<size_t>(rows));  // no padding: the plane in one piece
            continue;
        }
        for (int y = 0; y < rows; ++y, row += f->linesize[i]) av_md5_update(md5, row, bytes);
    }
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) {
        if (!f->data[1]) return false;
        uint8_t palette[256 * 4];
        for (int i = 0; i < 256; ++i) AV_WL32(palette + 4 * i, AV_RN32(f->data[1] + 4 * i));
        av_md5_update(md5, palette, sizeof palette);
    }
    av_md5_final(md5, digest);
    return true;
}

// Starts the report from the decoder's pictures: frames queued for playback
// were converted, so the stream is sought again, accurately, to the first of
// them (in its raw mode, which the caller has set).
void restart_from_decoder(vorn_engine* e, vorn_stream* s) {
    if (!holds_converted_frames(s)) return;
    const AVFrame* first = s->frames.count > 0 ? s->frames.at(0) : s->frames.held;
    int64_t position = 0;
    vorn_seek_afresh(e, start_ticks_of(s, first), 0, &position);
}

}  // namespace

int vorn_md5_report(vorn_engine* e, vorn_stream* s, const char* pixel_format, vorn_emit_fn emit, void* user) {
    AVPixelFormat target = AV_PIX_FMT_NONE;
    if (pixel_format && *pixel_format) {
        target = av_get_pix_fmt(pixel_format);
        if (target == AV_PIX_FMT_NONE) {
            vorn_set_err(e, VORN_E_INVALID, "framemd5: unknown pixel format \"%s\"", pixel_format);
            return VORN_E_INVALID;
        }
    }
    // One context for the whole report, started again for every frame.
    const std::unique_ptr<AVMD5, AvFree> md5(av_md5_alloc());
    if (!md5) {
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    // The report is a call of its own, not a continuation of the last pull.
    vorn_arm_deadline(e);
    RawFrames raw(e, s);
    restart_from_decoder(e, s);

    const Report report{emit, user};
    report.put("#format: frame checksums\n#version: 2\n#hash: MD5\n#software: Lavf63.1.102\n#tb 0: %d/%d\n"
               "#media_type 0: video\n#codec_id 0: rawvideo\n",
               vorn_time_base(s).num, vorn_time_base(s).den);
    Scaler scaler;
    for (int64_t count = 0;; ++count) {
        AVFrame* pulled = nullptr;
        if (vorn_pull_frame(e, s, &pulled) != VORN_OK) break;
        FramePtr frame(pulled);
        to_system_memory(frame);
        const AVFrame* picture =
            target != AV_PIX_FMT_NONE ? scaler.convert(frame.get(), s->dec, target) : frame.get();
        const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(picture->format), picture->width,
                                                  picture->height, 1);
        if (size < 0) break;
        uint8_t digest[16];
        if (!hash_packed(md5.get(), picture, digest)) break;
        if (count == 0) {
            const AVRational sar = frame->sample_aspect_ratio;
            report.put("#dimensions 0: %dx%d\n#sar 0: %d/%d\n#stream#, dts,        pts, duration,     size, hash\n",
                       picture->width, picture->height, sar.num ? sar.num : 1, sar.den ? sar.den : 1);
        }
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        int64_t t = vorn_frame_time(frame.get());
        if (t == AV_NOPTS_VALUE) t = count;
        report.put("0, %10" PRId64 ", %10" PRId64 ", %8d, %8d, %s\n", t, t, 1, size, hex);
    }
    return VORN_OK;
}
