// pipeline, convert: decoded frames to the output formats the host allows
// (video resized to the configured size, the YUV outputs scaled up to a
// multiple of 4, into pooled pictures; audio as interleaved 16-bit). Uses
// the records and FFmpeg's scaler and resampler.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "base/ffmpeg_compat.h"
#include "pipeline/convert.h"

static_assert(SWS_BILINEAR == 2, "vorn_new_scaler's default flags in convert.h");

namespace {

int padded(int v) { return v > INT32_MAX - 4 ? v : (v - 1) / 4 * 4 + 4; }

constexpr int kPictureSlack = 64;

struct VideoTarget {
    AVPixelFormat format;
    bool pad;
};

// The output format of a picture in format `f`. Where several are allowed:
// the decoder's own YUV layout, then NV12, IYUV, BGRA and RGB24 last.
VideoTarget video_target(const vorn_engine* e, const vorn_stream* s, AVPixelFormat f) {
    const vorn_cfg& c = e->cfg;
    const bool nv12 = c.output_allow_nv12, iyuv = c.output_allow_iyuv, ten = c.output_allow_10bit,
               bgra = c.output_allow_bgra8, rgb24 = c.output_allow_rgb24;
    const bool hardware = s->decoder_path == VORN_DECODER_D3D11;
    if (s->dec && s->dec->pix_fmt == AV_PIX_FMT_YUVJ420P && iyuv && !hardware) return {AV_PIX_FMT_YUVJ420P, true};
    if (f == AV_PIX_FMT_YUV420P10LE && ten) return {AV_PIX_FMT_P010LE, true};
    if (f == AV_PIX_FMT_YUV420P && iyuv && !hardware) return {AV_PIX_FMT_YUV420P, true};
    if (nv12) return {AV_PIX_FMT_NV12, true};
    if (iyuv) return {AV_PIX_FMT_YUV420P, true};
    if (bgra) return {AV_PIX_FMT_BGRA, false};
    if (rgb24) return {AV_PIX_FMT_RGB24, false};
    return {AV_PIX_FMT_NV12, true};
}

// FFmpeg's scale flag for each vorn_interpolation.
int sws_flags_of(int32_t interpolation) {
    switch (interpolation) {
        case VORN_INTERP_NEIGHBOR:
            return SWS_POINT;
        case VORN_INTERP_FAST_BILINEAR:
            return SWS_FAST_BILINEAR;
        case VORN_INTERP_BICUBIC:
            return SWS_BICUBIC;
        case VORN_INTERP_AREA:
            return SWS_AREA;
        case VORN_INTERP_LANCZOS:
            return SWS_LANCZOS;
        case VORN_INTERP_GAUSS:
            return SWS_GAUSS;
        case VORN_INTERP_SPLINE:
            return SWS_SPLINE;
        default:
            return SWS_BILINEAR;
    }
}

struct OutputSize {
    int w, h;
    int flags;  // the scaler's interpolation
};

// The size a w x h picture is converted to before any padding: the
// configured one, with a side left at 0 following the aspect as the scale
// filter's -1 does (av_rescale rounds to the nearest); the picture's own
// when neither side is set. The configured interpolation applies to a
// resize only; the padding of the YUV outputs stays bilinear.
OutputSize output_size(const vorn_cfg& c, int w, int h) {
    int64_t ow = c.output_width, oh = c.output_height;
    if (ow <= 0 && oh <= 0) return {w, h, SWS_BILINEAR};
    if (ow <= 0) ow = av_rescale(oh, w, h);
    if (oh <= 0) oh = av_rescale(ow, h, w);
    ow = std::clamp<int64_t>(ow, 1, INT32_MAX);
    oh = std::clamp<int64_t>(oh, 1, INT32_MAX);
    return {static_cast<int>(ow), static_cast<int>(oh), sws_flags_of(c.output_interpolation)};
}

// FFmpeg's own bound on a picture's size (what av_frame_get_buffer takes);
// a scaler for a target beyond it would first build filter tables of that
// size, which can take more memory than the machine has.
bool size_is_valid(int w, int h) {
    return av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) >= 0;
}

// The width whose rows av_frame_get_buffer(frame, 32) lays out for a
// picture `w` wide: the least rounding up of `w` (to 1, 2, 4, ... 32 pixels)
// that makes rows a multiple of 32 bytes. FFmpeg's converters count on it:
// the one from YUV to RGB24 writes whole runs of 8 pixels, and leaves the
// last pixels of a row unwritten when the row has no room for the rest of
// the run (a 724-wide picture in rows of 2176 bytes).
int padded_row_width(AVPixelFormat fmt, int w) {
    int linesize[4];
    for (int align = 1; align <= 32; align *= 2) {
        const int aligned = FFALIGN(w, align);
        if (av_image_fill_linesizes(linesize, fmt, aligned) >= 0 && linesize[0] % 32 == 0) return aligned;
    }
    return w;
}

// Gives `out` (format, width and height set) a picture from the stream's
// pool, laid out as av_frame_get_buffer(out, 32) would lay it out: rows of
// padded_row_width() pixels, aligned to 32 bytes, planes one after another
// in one buffer.
bool alloc_picture(vorn_stream* s, AVFrame* out) {
    const auto fmt = static_cast<AVPixelFormat>(out->format);
    const int row_width = padded_row_width(fmt, out->width);
    const int size = av_image_get_buffer_size(fmt, row_width, out->height, 32);
    if (size <= 0) return false;
    if (!s->conv.pool || s->conv.pool_size != size) {
        av_buffer_pool_uninit(&s->conv.pool);
        // Room past the end for the scaler's wide stores on the last row.
        s->conv.pool = av_buffer_pool_init(static_cast<size_t>(size) + kPictureSlack, nullptr);
        s->conv.pool_size = s->conv.pool ? size : 0;
        if (!s->conv.pool) return false;
    }
    out->buf[0] = av_buffer_pool_get(s->conv.pool);
    if (!out->buf[0]) return false;
    return av_image_fill_arrays(out->data, out->linesize, out->buf[0]->data, fmt, row_width, out->height, 32) >= 0;
}

// Slices the scaler cuts a picture into, each on a thread of its own. Only
// YUV to RGB is worth it (the other conversions are copies bound by memory,
// and slices made them slower), and only from 512 rows on: a slice under 256
// rows costs more to start than it saves (360p got slower, 1080p 20% faster
// with 4). At most the decoder's thread count (one per core by default), so
// "max_decoder_threads" 1 keeps one thread. Never where FFmpeg 5.1's slices
// would change the bytes: its unscaled YUV to BGRA path differs at the right
// edge when the width is not a multiple of 16; elsewhere the slices give the
// bytes of one pass, row for row. RGB24 is held to the same widths, in and out.
int scaler_threads(const vorn_engine* e, AVPixelFormat from, AVPixelFormat to, int w, int tw, int rows) {
    if ((to != AV_PIX_FMT_BGRA && to != AV_PIX_FMT_RGB24) || from == to || w % 16 != 0 || tw % 16 != 0 ||
        rows < 512)
        return 1;
    int n = e->cfg.video_max_decoder_threads;
    if (n <= 0) n = av_cpu_count();
    return std::max(1, std::min({n, rows / 256, 4}));
}

bool is_rgb(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

// The formats FFmpeg's scaler takes for full range whatever the frame says.
bool is_jpeg_range_format(int f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

}  // namespace

SwsContext* vorn_new_scaler(int w, int h, AVPixelFormat f, int tw, int th, AVPixelFormat t, int threads,
                            int src_full, int flags) {
    SwsContext* c = sws_alloc_context();
    if (!c) return nullptr;
    if (av_opt_set_int(c, "srcw", w, 0) < 0 || av_opt_set_int(c, "srch", h, 0) < 0 ||
        av_opt_set_int(c, "src_format", f, 0) < 0 || av_opt_set_int(c, "dstw", tw, 0) < 0 ||
        av_opt_set_int(c, "dsth", th, 0) < 0 || av_opt_set_int(c, "dst_format", t, 0) < 0 ||
        av_opt_set_int(c, "sws_flags", flags, 0) < 0 || av_opt_set_int(c, "threads", threads, 0) < 0 ||
        (src_full >= 0 && av_opt_set_int(c, "src_range", src_full, 0) < 0) ||
        sws_init_context(c, nullptr, nullptr) < 0) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

ScaleColour vorn_scale_colour(const AVFrame* frame, const AVCodecContext* dec) {
    AVColorSpace space = frame->colorspace;
    if (space == AVCOL_SPC_UNSPECIFIED && dec) space = dec->colorspace;
    // As the scale filter reads a matrix: the scaler's own table gives
    // BT.709 for 0 (an RGB frame's value, to the table MPEG-2 without a
    // display extension), where the filter takes BT.601, as it does for
    // YCgCo and anything past BT.2020.
    if (space < AVCOL_SPC_BT709 || space > AVCOL_SPC_BT2020_CL || space == AVCOL_SPC_YCGCO)
        space = AVCOL_SPC_BT470BG;
    AVColorRange range = frame->color_range;
    if (range == AVCOL_RANGE_UNSPECIFIED && dec) range = dec->color_range;
    const bool full =
        range == AVCOL_RANGE_UNSPECIFIED ? is_jpeg_range_format(frame->format) : range == AVCOL_RANGE_JPEG;
    return {space, full ? 1 : 0};
}

void vorn_scaler_follow_colour(SwsContext* sws, const AVFrame* frame, const AVCodecContext* dec) {
    int* inv = nullptr;
    int* table = nullptr;
    int src_full = 0, dst_full = 0, brightness = 0, contrast = 0, saturation = 0;
    if (!sws || sws_getColorspaceDetails(sws, &inv, &src_full, &table, &dst_full, &brightness, &contrast,
                                         &saturation) < 0)
        return;
    const ScaleColour want = vorn_scale_colour(frame, dec);
    const int* coefficients = sws_getCoefficients(want.space);
    // The scaler keeps a copy of the table: the same contents mean the same
    // set-up, and the conversion tables are not built again.
    if (want.full == src_full && inv && memcmp(inv, coefficients, 4 * sizeof(int)) == 0) return;
    // The output keeps the scaler's own range (full for RGB) and the filter's
    // neutral brightness, contrast and saturation; the output matrix is the
    // input's, as the filter sets it, and only matters for a YUV output.
    sws_setColorspaceDetails(sws, coefficients, want.full, coefficients, dst_full, brightness, contrast,
                             saturation);
}

void vorn_convert_queued(vorn_engine* e, vorn_stream* s) {
    if (s->kind != VORN_KIND_VIDEO) return;
    for (int i = 0; i < s->frames.count; ++i) {
        AVFrame* out = conv_video(e, s, s->frames.at(i));
        if (out != s->frames.at(i)) av_frame_free(&s->frames.at(i));
        s->frames.at(i) = out;
    }
    if (s->frames.held) {
        AVFrame* out = conv_video(e, s, s->frames.held);
        if (out != s->frames.held) av_frame_free(&s->frames.held);
        s->frames.held = out;
    }
}

AVFrame* conv_video(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    const auto f = static_cast<AVPixelFormat>(frame->format);
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return frame;  // nothing a scaler could be made for
    const VideoTarget t = video_target(e, s, f);
    const OutputSize size = output_size(e->cfg, w, h);
    const int tw = t.pad ? padded(size.w) : size.w, th = t.pad ? padded(size.h) : size.h;
    if (f == t.format && w == tw && h == th) return frame;
    if (!size_is_valid(tw, th)) return frame;  // a size no picture may have: left as decoded

    if (!s->conv.sws || s->conv.sws_src_fmt != f || s->conv.sws_dst_fmt != t.format ||
        s->conv.sws_src_w != w || s->conv.sws_src_h != h || s->conv.sws_dst_w != tw ||
        s->conv.sws_dst_h != th || s->conv.sws_flags != size.flags) {
        sws_freeContext(s->conv.sws);
        s->conv.sws_threads = scaler_threads(e, f, t.format, w, tw, th);
        s->conv.sws = vorn_new_scaler(w, h, f, tw, th, t.format, s->conv.sws_threads, -1, size.flags);
        if (!s->conv.sws && s->conv.sws_threads > 1) {  // no threads to be had: one slice does the same
            s->conv.sws_threads = 1;
            s->conv.sws = vorn_new_scaler(w, h, f, tw, th, t.format, 1, -1, size.flags);
        }
        s->conv.sws_src_fmt = f;
        s->conv.sws_dst_fmt = t.format;
        s->conv.sws_src_w = w;
        s->conv.sws_src_h = h;
        s->conv.sws_dst_w = tw;
        s->conv.sws_dst_h = th;
        s->conv.sws_flags = size.flags;
    }
    if (!s->conv.sws) return frame;
    // RGB is made with the stream's own matrix and range; the YUV outputs
    // keep the decoded values, whose matrix and range the host reads from
    // the stream's information.
    if (is_rgb(t.format)) vorn_scaler_follow_colour(s->conv.sws, frame, s->dec);

    AVFrame* out = av_frame_alloc();
    if (!out) return frame;
    out->format = t.format;
    out->width = tw;
    out->height = th;
    if (!alloc_picture(s, out)) {
        av_frame_free(&out);
        return frame;
    }
    if (s->conv.sws_threads > 1) {
        // The sliced form takes references to both pictures; should one
        // fail, FFmpeg returns with the other still held (and would overwrite
        // it on the next call), so the references are dropped here.
        if (sws_scale_frame(s->conv.sws, out, frame) < 0) {
            sws_frame_end(s->conv.sws);
            av_frame_free(&out);
            return frame;
        }
    } else {
        sws_scale(s->conv.sws, frame->data, frame->linesize, 0, h, out->data, out->linesize);
    }
    out->pts = frame->pts;
    out->best_effort_timestamp = frame->best_effort_timestamp;
    out->pkt_dts = frame->pkt_dts;
    out->time_base = frame->time_base;
    out->sample_aspect_ratio = frame->sample_aspect_ratio;
    frame_copy_timing_flags(out, frame);
    out->crop_right = static_cast<size_t>(tw - size.w);
    out->crop_bottom = static_cast<size_t>(th - size.h);
    return out;
}

AVFrame* conv_audio(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    const bool is_s16 = frame->format == AV_SAMPLE_FMT_S16;
    const int target_channels = e->cfg.downmix_to_stereo ? 2 : channels;
    if (is_s16 && channels == target_channels) return frame;
    if (channels <= 0 || frame->sample_rate <= 0 || frame->nb_samples <= 0) return frame;

    const int rate = frame->sample_rate;
    const bool reuse = s->conv.swr_ready && s->conv.swr_in_fmt == frame->format &&
                       s->conv.swr_in_rate == rate && s->conv.swr_in_layout.nb_channels == channels &&
                       s->conv.swr_out_layout.nb_channels == target_channels;
    if (!reuse) {
        swr_free(&s->conv.swr);
        s->conv.swr_ready = 0;
        av_channel_layout_uninit(&s->conv.swr_in_layout);
        av_channel_layout_uninit(&s->conv.swr_out_layout);
        if (av_channel_layout_copy(&s->conv.swr_in_layout, &frame->ch_layout) < 0) return frame;
        av_channel_layout_default(&s->conv.swr_out_layout, target_channels);
        if (swr_alloc_set_opts2(&s->conv.swr, &s->conv.swr_out_layout, AV_SAMPLE_FMT_S16, rate,
                                &s->conv.swr_in_layout, static_cast<AVSampleFormat>(frame->format), rate, 0,
                                nullptr) < 0 ||
            !s->conv.swr) {
            swr_free(&s->conv.swr);
            return frame;
        }
        if (swr_init(s->conv.swr) < 0) {
            swr_free(&s->conv.swr);
            return frame;
        }
        s->conv.swr_in_fmt = frame->format;
        s->conv.swr_in_rate = rate;
        s->conv.swr_ready = 1;
    }

    AVFrame* out = av_frame_alloc();
    if (!out) return frame;
    out->format = AV_SAMPLE_FMT_S16;
    out->sample_rate = rate;
    av_channel_layout_default(&out->ch_layout, target_channels);
    int64_t room =
        av_rescale_rnd(swr_get_delay(s->conv.swr, rate) + frame->nb_samples, rate, rate, AV_ROUND_UP);
    if (room <= 0) room = frame->nb_samples + 32;
    out->nb_samples = static_cast<int>(room);
    if (av_frame_get_buffer(out, 0) < 0) {
        av_frame_free(&out);
        return frame;
    }
    const int converted = swr_convert(s->conv.swr, out->data, out->nb_samples,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        av_frame_free(&out);
        return frame;
    }
    out->nb_samples = converted;
    out->pts = frame->pts;
    out->best_effort_timestamp = frame->best_effort_timestamp;
    return out;
}
