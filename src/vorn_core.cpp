// vorn_core: the playback pipeline between the demuxer and the host's
// sample: decoder set-up, demuxing into bounded per-stream queues, output
// format conversion, and decoding into bounded frame queues.
// Calls vorn_util (records, errors) and the vorn_d3d11 hooks.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg_compat.h"
#include "vorn_internal.h"

bool vorn_ticks(int64_t t, AVRational tb, int64_t* ticks) {
    if (tb.num <= 0 || tb.den <= 0) {
        *ticks = 0;
        return false;
    }
    *ticks = vorn_trunc_ticks(static_cast<double>(tb.num) / static_cast<double>(tb.den) * static_cast<double>(t) *
                              10000000.0);
    return true;
}

// ---- decoder set-up ------------------------------------------------------------

namespace {

// A limit of 0 or more excludes streams above it; a stream value that is
// unknown (negative) passes.
bool exceeds(int value, int limit) { return limit >= 0 && value >= 0 && value > limit; }

bool within_limits(const vorn_cfg& c, const AVCodecParameters* par) {
    if (par->codec_id == AV_CODEC_ID_H264) {
        return !exceeds(par->profile, c.system_decoder_h264_max_profile) &&
               !exceeds(par->level, c.system_decoder_h264_max_level);
    }
    if (par->codec_id == AV_CODEC_ID_HEVC) {
        return !exceeds(par->profile, c.system_decoder_hevc_max_profile) &&
               !exceeds(par->level, c.system_decoder_hevc_max_level);
    }
    return true;
}

// A decoder context with the stream's parameters and time base (and the
// thread count, unless `threads` is negative); null when the parameters do
// not copy. *nomem tells an allocation failure apart.
AVCodecContext* new_decoder(const vorn_stream* s, const AVCodec* codec, int threads, bool* nomem) {
    *nomem = false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) {
        *nomem = true;
        return nullptr;
    }
    if (avcodec_parameters_to_context(ctx, s->st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    ctx->pkt_timebase = s->st->time_base;
    if (threads >= 0) ctx->thread_count = threads;
    return ctx;
}

}  // namespace

bool vorn_is_attached_picture(const AVStream* st) {
    return st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

namespace {

// A stream's own start in ticks; false when it has none (or a time base
// that converts nothing).
bool stream_start(const AVFormatContext* fmt, int index, int64_t* ticks) {
    if (index < 0 || index >= static_cast<int>(fmt->nb_streams)) return false;
    const AVStream* st = fmt->streams[index];
    return st->start_time != AV_NOPTS_VALUE && vorn_ticks(st->start_time, st->time_base, ticks);
}

}  // namespace

int64_t vorn_input_offset(AVFormatContext* fmt, int video, int audio) {
    // One zero for every stream of an input, so that streams which start
    // apart stay apart: where the picture starts (a cover picture has no
    // timeline of its own), else the sound, else the container. A subtitle
    // file alone starts at its own zero: its cue times are the times.
    if (!fmt) return 0;
    int64_t ticks = 0;
    if (video >= 0 && !vorn_is_attached_picture(fmt->streams[video]) && stream_start(fmt, video, &ticks))
        return ticks;
    if (stream_start(fmt, audio, &ticks)) return ticks;
    bool has_picture_or_sound = false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
        has_picture_or_sound = has_picture_or_sound || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    }
    if (!has_picture_or_sound) return 0;
    return fmt->start_time != AV_NOPTS_VALUE ? vorn_us_to_ticks(fmt->start_time) : 0;
}

int64_t vorn_subtitle_offset(AVFormatContext* fmt) {
    if (!fmt) return 0;
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams && video < 0; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !vorn_is_attached_picture(st)) video = static_cast<int>(i);
    }
    const int best = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0 && !vorn_is_attached_picture(fmt->streams[best])) video = best;
    return vorn_input_offset(fmt, video, av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0));
}

int vorn_sub_init(vorn_engine*, vorn_stream* s) {
    const AVCodec* codec = avcodec_find_decoder(s->st->codecpar->codec_id);
    if (!codec) return -1;
    bool nomem = false;
    s->dec = new_decoder(s, codec, -1, &nomem);
    if (!s->dec) return -1;
    if (avcodec_open2(s->dec, codec, nullptr) < 0) {
        avcodec_free_context(&s->dec);
        return -1;
    }
    return 0;
}

int vorn_stream_init(vorn_engine* e, vorn_stream* s) {
    if (!e || !s || !s->st) return VORN_E_INVALID;
    s->start_ticks = e->start_offset_ticks;
    const AVCodecParameters* par = s->st->codecpar;

    if (s->kind == VORN_KIND_SUBTITLE) {
        s->sample_mode = 1;
        s->bitmap = vorn_is_bitmap_subtitle(par->codec_id) ? 1 : 0;
        if (vorn_sub_init(e, s) != 0) avcodec_free_context(&s->dec);
        return VORN_OK;
    }
    if (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO) return VORN_OK;

    const bool video = s->kind == VORN_KIND_VIDEO;
    s->sample_mode = 1;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        s->sample_mode = 0;
        s->decoder_path = 3;
        return VORN_OK;
    }
    const bool limits_ok = within_limits(e->cfg, par);
    const int threads = video ? e->cfg.video_max_decoder_threads : e->cfg.audio_max_decoder_threads;
    s->codec = codec;
    bool nomem = false;
    s->dec = new_decoder(s, codec, threads, &nomem);
    if (!s->dec) {
        if (nomem) return VORN_E_NOMEM;
        s->sample_mode = 0;
        return VORN_OK;
    }
    s->decoder_path = 2;
    s->hw_state = 0;
    if (video && e->cfg.decoder_mode != 2 && e->cfg.decoder_mode != 3 && e->d3d11_device && limits_ok) {
        if (vorn_d3d11_open_pool(e, s) == 0) {
            s->decoder_path = 1;
            s->hw_state = 1;
        } else {
            s->hw_state = 2;
        }
    }

    if (avcodec_open2(s->dec, codec, nullptr) < 0) {
        avcodec_free_context(&s->dec);
        if (s->decoder_path != 1) {
            s->sample_mode = 0;
            if (!video) return VORN_OK;
        } else {
            // The hardware path failed to open: the same stream in software.
            s->dec = new_decoder(s, codec, e->cfg.video_max_decoder_threads, &nomem);
            if (!s->dec) {
                if (nomem) return VORN_E_NOMEM;
                s->sample_mode = 0;
                return VORN_OK;
            }
            vorn_d3d11_release_pool_for_stream(e, s);
            s->decoder_path = 2;
            s->hw_state = 2;
            if (avcodec_open2(s->dec, codec, nullptr) < 0) {
                avcodec_free_context(&s->dec);
                s->sample_mode = 0;
            }
        }
    }
    if (video && e->cfg.frames_per_second_override > 0.0) {
        s->fps_override_set = 1;
        s->fps_override = e->cfg.frames_per_second_override;
    }
    return VORN_OK;
}

// ---- demuxing and packet queues ---------------------------------------------------

namespace {

// Grows a queue array of owned pointers: 8 entries at first, then doubling.
template <typename T>
bool grow_queue(T**& items, int32_t& cap) {
    const int32_t want = cap == 0 ? 8 : 2 * cap;
    auto* grown = static_cast<T**>(realloc(items, static_cast<size_t>(want) * sizeof(T*)));
    if (!grown) return false;
    items = grown;
    cap = want;
    return true;
}

// Takes the head of a queue; the rest move up one place.
template <typename T>
T* take_head(T** items, int32_t& count) {
    T* head = items[0];
    --count;
    memmove(items, items + 1, static_cast<size_t>(count) * sizeof(T*));
    return head;
}

// The stream's frame rate, {0, 1} when it states none: the average, else
// the base rate.
AVRational frame_rate(const AVStream* st) {
    const AVRational avg = st->avg_frame_rate;
    if (avg.num > 0 && avg.den > 0) return avg;
    const AVRational base = st->r_frame_rate;
    return base.num > 0 && base.den > 0 ? base : AVRational{0, 1};
}

// Seconds of input behind one packet of the stream: a video frame, or an
// audio frame of the codec's frame size (256 samples where the codec has no
// fixed size, which overstates the rate rather than understating it).
// Damaged or missing rates are held to between 1 and 1000 packets a second.
double packet_seconds(const vorn_stream& s) {
    const AVCodecParameters* par = s.st->codecpar;
    double seconds = 1.0 / 25.0;
    if (s.kind == VORN_KIND_VIDEO) {
        const AVRational r = frame_rate(s.st);
        if (r.num > 0) seconds = static_cast<double>(r.den) / static_cast<double>(r.num);
    } else if (par->sample_rate > 0) {
        seconds = static_cast<double>(par->frame_size > 0 ? par->frame_size : 256) / par->sample_rate;
    }
    return std::clamp(seconds, 0.001, 1.0);
}

// Seconds of input a stream's decoder takes in before the output for the
// first of it comes out: a frame-threaded decoder fills every thread first,
// and a video decoder holds its reorder delay on top. What the host takes
// from such a stream therefore trails the demuxer by this span.
double decoder_span_seconds(const vorn_stream& s) {
    if (!s.dec || s.sample_mode != 1) return 0.0;
    int held = 1;
    if ((s.dec->active_thread_type & FF_THREAD_FRAME) && s.dec->thread_count > 1) held = s.dec->thread_count;
    if (s.kind == VORN_KIND_VIDEO) held += std::max(s.dec->has_b_frames, s.st->codecpar->video_delay);
    return held * packet_seconds(s);
}

bool is_av(const vorn_stream& s) { return s.kind == VORN_KIND_VIDEO || s.kind == VORN_KIND_AUDIO; }

// The packets a stream must hold while the other selected decoders' span
// passes, with a quarter and two packets to spare for the container's
// interleaving; capped so that a damaged rate cannot make a queue unbounded.
constexpr double kSpanMargin = 1.25;
constexpr int32_t kSpanSparePackets = 2;
constexpr int32_t kQueueNeedCap = 2048;

// Where a stream's own packets start, in seconds on the input's clock (0
// when it does not say): a stream that starts later than another makes the
// first pull of it read the other's packets up to its start.
double own_start_seconds(const vorn_engine* e, const vorn_stream& s) {
    int64_t ticks = 0;
    if (s.st->start_time == AV_NOPTS_VALUE || !vorn_ticks(s.st->start_time, s.st->time_base, &ticks)) return 0.0;
    return static_cast<double>(vorn_sat_sub(ticks, e->start_offset_ticks)) / 10000000.0;
}

int32_t span_need(const vorn_engine* e, const vorn_stream& s) {
    if (!is_av(s) || !s.st) return 0;
    double span = 0.0;
    const double start = own_start_seconds(e, s);
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& o = e->streams[i];
        if (&o == &s || !o.selected || !is_av(o) || !o.st || vorn_is_attached_picture(o.st)) continue;
        // Bounded: a damaged start time must not make the queue unbounded.
        const double lead = std::clamp(own_start_seconds(e, o) - start, 0.0, 60.0);
        span = std::max(span, lead + decoder_span_seconds(o));
    }
    if (span <= 0.0) return 0;
    const double packets = std::ceil(span / packet_seconds(s) * kSpanMargin) + kSpanSparePackets;
    return static_cast<int32_t>(std::min(packets, static_cast<double>(kQueueNeedCap)));
}

// A stream the host took a sample of within this many of its last sample
// calls is being played: while another stream's pull runs across a gap
// (one stream starting or ending apart from the others), its queue may pass
// its bound, up to kPlayedQueueCap, rather than lose what the host will
// take next. A stream the host does not pull keeps its bound.
constexpr int64_t kPlayedWindow = 256;
constexpr int32_t kPlayedQueueCap = 4096;

bool is_played(const vorn_engine* e, const vorn_stream& s) {
    return s.last_sample_call > 0 && e->sample_calls - s.last_sample_call <= kPlayedWindow;
}

// `strict`: the bound alone, as a subtitle call's read-ahead must keep it.
bool admits(const vorn_engine* e, const vorn_stream& s, bool strict) {
    switch (s.kind) {
        case VORN_KIND_VIDEO:
        case VORN_KIND_AUDIO: {
            // A frame-mode stream whose frames are not being taken stops its
            // packets too, so its decoder is not fed ahead of the host.
            if (s.sample_mode == 1 && s.dec && s.nb_frames >= e->cfg.queue_max_frames) return false;
            // The configured floor decides alone until it is reached.
            if (s.nb_pkts < e->cfg.queue_max_packets || s.nb_pkts < vorn_queue_bound(e, &s)) return true;
            return !strict && e->in_sample_pull && is_played(e, s) && s.nb_pkts < kPlayedQueueCap;
        }
        case VORN_KIND_SUBTITLE: return s.nb_pkts < e->cfg.queue_max_packets;
        default: return false;
    }
}

// Makes room in a full queue after an accurate seek: the oldest packet goes
// when it ends before the seek's target, since the drop rule would discard
// what it decodes to anyway. The packets nearest the target stay, so the
// decoder still warms up on the input just before it. True when room was made.
bool trim_head(vorn_engine* e, vorn_stream& s) {
    if (!s.trim_before_target || s.nb_pkts == 0) return false;
    const AVPacket* head = s.pkts[0];
    if (head->pts == AV_NOPTS_VALUE) return false;
    // A cue without a duration may still be on screen at the target.
    if (s.kind == VORN_KIND_SUBTITLE && head->duration <= 0) return false;
    int64_t end_ticks = 0;
    if (!vorn_ticks(vorn_sat_add(head->pts, std::max<int64_t>(head->duration, 0)), s.st->time_base, &end_ticks))
        return false;
    if (vorn_sat_sub(end_ticks, s.start_ticks) >= s.drop_target_ticks) {
        s.trim_before_target = 0;  // the queue has reached the target: nothing older comes
        return false;
    }
    AVPacket* old = take_head(s.pkts, s.nb_pkts);
    vorn_packet_recycle(e, &old);
    return true;
}

constexpr int kReadFailureLimit = 64;

void mark_end_of_input(vorn_engine* e) {
    for (int i = 0; i < e->nb_streams; ++i) e->streams[i].eof = 1;
    e->eof = 1;
}

}  // namespace

int vorn_demux_one(vorn_engine* e) {
    if (vorn_deadline_hit(e)) {
        vorn_set_err(e, VORN_E_TRANSPORT, "operation deadline exceeded");
        return VORN_E_TRANSPORT;
    }
    if (!e->demux_pkt) {
        e->demux_pkt = av_packet_alloc();
        if (!e->demux_pkt) {
            vorn_set_err(e, VORN_E_NOMEM, nullptr);
            return VORN_E_NOMEM;
        }
    }
    AVPacket* pkt = e->demux_pkt;
    av_packet_unref(pkt);
    const int rc = av_read_frame(e->fmt, pkt);
    if (rc < 0) {
        // A demuxer that fails every read without reaching its end (say an
        // MP4 through callbacks without seek, sent behind what it read) can
        // never deliver again; taken as a passing error every pull would
        // retry it forever. Enough failures in a row end the input.
        const bool at_end = rc == AVERROR_EOF || (e->fmt->pb && e->fmt->pb->eof_reached);
        if (rc != AVERROR(EAGAIN)) ++e->read_failures;
        if (!at_end && e->read_failures == kReadFailureLimit) {
            // The pulls end as at the end of the input; the reason stays readable.
            char text[64] = {0};
            av_strerror(rc, text, sizeof text);
            vorn_set_err(e, VORN_E_IO, "the source cannot be read on: %s", text);
        }
        if (at_end || e->read_failures >= kReadFailureLimit) mark_end_of_input(e);
        return 1;
    }
    e->read_failures = 0;
    const int k = pkt->stream_index;
    vorn_stream* s = vorn_stream_at(e, k);
    if (!s || !s->selected || s->eof) {
        av_packet_unref(pkt);
        return 0;
    }
    if (!admits(e, *s, false) && !(trim_head(e, *s) && admits(e, *s, false))) {
        ++s->dropped_packets;
        av_packet_unref(pkt);
        return 0;
    }
    AVPacket* queued = vorn_packet_new(e);
    if (!queued) {
        av_packet_unref(pkt);
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    // The queue takes over the demuxer's reference and the scratch packet is
    // blank for the next step: packets are never copied. (A packet without a
    // reference-counted buffer is the demuxer's to keep: take a reference.)
    if (pkt->buf) {
        av_packet_move_ref(queued, pkt);
    } else if (av_packet_ref(queued, pkt) < 0) {
        vorn_packet_recycle(e, &queued);
        av_packet_unref(pkt);
        return VORN_E_NOMEM;
    }
    av_packet_unref(pkt);
    if (s->nb_pkts == s->cap_pkts && !grow_queue(s->pkts, s->cap_pkts)) {
        ++s->dropped_packets;
        vorn_packet_recycle(e, &queued);
        return 0;
    }
    s->pkts[s->nb_pkts++] = queued;
    return 0;
}

AVPacket* vorn_packet_new(vorn_engine* e) {
    if (e->nb_spare_pkts > 0) return e->spare_pkts[--e->nb_spare_pkts];
    return av_packet_alloc();
}

void vorn_packet_recycle(vorn_engine* e, AVPacket** p) {
    if (!*p) return;
    av_packet_unref(*p);
    if (e->nb_spare_pkts < static_cast<int32_t>(sizeof e->spare_pkts / sizeof e->spare_pkts[0]))
        e->spare_pkts[e->nb_spare_pkts++] = *p;
    else
        av_packet_free(p);
    *p = nullptr;
}

void vorn_packet_spares_free(vorn_engine* e) {
    while (e->nb_spare_pkts > 0) av_packet_free(&e->spare_pkts[--e->nb_spare_pkts]);
}

void pq_clear(vorn_stream* s) {
    while (s->nb_pkts > 0) {
        AVPacket* p = take_head(s->pkts, s->nb_pkts);
        av_packet_free(&p);
    }
}

namespace {

int pull_external(vorn_engine* e, vorn_stream* s, AVPacket** out) {
    for (;;) {
        if (s->nb_pkts > 0) {
            *out = take_head(s->pkts, s->nb_pkts);
            return 0;
        }
        if (s->eof) return 1;
        AVPacket* pkt = vorn_packet_new(e);
        if (!pkt) return VORN_E_NOMEM;
        if (av_read_frame(s->ext_fmt, pkt) < 0) {
            vorn_packet_recycle(e, &pkt);
            s->eof = 1;
            return 1;
        }
        if (pkt->stream_index == s->ext_stream_index) {
            *out = pkt;
            return 0;
        }
        vorn_packet_recycle(e, &pkt);
    }
}

constexpr int kDemuxStepBound = 4096;

int pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out, bool guarded) {
    *out = nullptr;
    if (s->external && s->ext_fmt) return pull_external(e, s, out);
    if (s->nb_pkts == 0 && s->eof) {
        // Each call at the end repeats the signal, so the decoder can be drained.
        if (s->dec && s->sample_mode == 1) avcodec_send_packet(s->dec, nullptr);
        return 1;
    }
    for (int step = 0; s->nb_pkts == 0; ++step) {
        if (step == kDemuxStepBound) return 1;
        if (guarded && vorn_queues_would_drop(e)) return 1;
        const int rc = vorn_demux_one(e);
        if (rc < 0 && s->nb_pkts == 0) return rc;  // a queued packet wins over the error
    }
    *out = take_head(s->pkts, s->nb_pkts);
    if (!s->has_landing) {
        s->has_landing = 1;
        s->landing_is_key = ((*out)->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        s->landing_time_stream_tb = (*out)->pts != AV_NOPTS_VALUE ? (*out)->pts : (*out)->dts;
    }
    return 0;
}

}  // namespace

int32_t vorn_queue_bound(const vorn_engine* e, const vorn_stream* s) {
    return std::max(e->cfg.queue_max_packets, span_need(e, *s));
}

bool vorn_queues_would_drop(const vorn_engine* e) {
    if (!e->pulls_samples) return false;
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& s = e->streams[i];
        if (s.selected && is_av(s) && !s.eof && !admits(e, s, true)) return true;
    }
    return false;
}

int vorn_pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out) { return pull_packet(e, s, out, false); }

int vorn_pull_packet_guarded(vorn_engine* e, vorn_stream* s, AVPacket** out) { return pull_packet(e, s, out, true); }

// ---- output conversion -----------------------------------------------------------------

namespace {

int padded(int v) { return (v - 1) / 4 * 4 + 4; }

constexpr int kPictureSlack = 64;

struct VideoTarget {
    AVPixelFormat format;
    bool pad;
};

VideoTarget video_target(const vorn_engine* e, const vorn_stream* s, AVPixelFormat f) {
    const vorn_cfg& c = e->cfg;
    const bool nv12 = c.output_allow_nv12, iyuv = c.output_allow_iyuv, ten = c.output_allow_10bit,
               bgra = c.output_allow_bgra8;
    const bool hardware = s->decoder_path == 1;
    if (s->dec && s->dec->pix_fmt == AV_PIX_FMT_YUVJ420P && iyuv && !hardware) return {AV_PIX_FMT_YUVJ420P, true};
    if (f == AV_PIX_FMT_YUV420P10LE) {
        if (ten) return {AV_PIX_FMT_P010LE, true};
        if (nv12) return {AV_PIX_FMT_NV12, true};
        if (iyuv) return {AV_PIX_FMT_YUV420P, true};
        if (bgra) return {AV_PIX_FMT_BGRA, false};
        return {AV_PIX_FMT_NV12, true};
    }
    if (f == AV_PIX_FMT_YUV420P) {
        if (iyuv && !hardware) return {AV_PIX_FMT_YUV420P, true};
        if (nv12) return {AV_PIX_FMT_NV12, true};
        if (iyuv) return {AV_PIX_FMT_YUV420P, true};
        if (bgra) return {AV_PIX_FMT_BGRA, false};
        return {AV_PIX_FMT_NV12, true};
    }
    if (nv12) return {AV_PIX_FMT_NV12, true};
    if (iyuv) return {AV_PIX_FMT_YUV420P, true};
    if (bgra) return {AV_PIX_FMT_BGRA, false};
    return {AV_PIX_FMT_NV12, true};
}

// Gives `out` (format, width and height set) a picture from the stream's
// pool, laid out as av_frame_get_buffer(out, 32) would lay it out: rows
// aligned to 32 bytes, planes one after another in one buffer.
bool alloc_picture(vorn_stream* s, AVFrame* out) {
    const auto fmt = static_cast<AVPixelFormat>(out->format);
    const int size = av_image_get_buffer_size(fmt, out->width, out->height, 32);
    if (size <= 0) return false;
    if (!s->conv_pool || s->conv_pool_size != size) {
        av_buffer_pool_uninit(&s->conv_pool);
        // Room past the end for the scaler's wide stores on the last row.
        s->conv_pool = av_buffer_pool_init(static_cast<size_t>(size) + kPictureSlack, nullptr);
        s->conv_pool_size = s->conv_pool ? size : 0;
        if (!s->conv_pool) return false;
    }
    out->buf[0] = av_buffer_pool_get(s->conv_pool);
    if (!out->buf[0]) return false;
    return av_image_fill_arrays(out->data, out->linesize, out->buf[0]->data, fmt, out->width, out->height, 32) >= 0;
}

}  // namespace

void vorn_convert_queued(vorn_engine* e, vorn_stream* s) {
    if (s->kind != VORN_KIND_VIDEO) return;
    for (int i = 0; i < s->nb_frames; ++i) {
        AVFrame* out = conv_video(e, s, s->frames[i]);
        if (out != s->frames[i]) av_frame_free(&s->frames[i]);
        s->frames[i] = out;
    }
    if (s->held_frame) {
        AVFrame* out = conv_video(e, s, s->held_frame);
        if (out != s->held_frame) av_frame_free(&s->held_frame);
        s->held_frame = out;
    }
}

AVFrame* conv_video(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    const auto f = static_cast<AVPixelFormat>(frame->format);
    const int w = frame->width, h = frame->height;
    const VideoTarget t = video_target(e, s, f);
    const int tw = t.pad ? padded(w) : w, th = t.pad ? padded(h) : h;
    if (f == t.format && w == tw && h == th) return frame;
    if (w <= 0 || h <= 0) return frame;  // nothing a scaler could be made for

    if (!s->sws || s->sws_src_fmt != f || s->sws_dst_fmt != t.format || s->sws_src_w != w || s->sws_src_h != h) {
        sws_freeContext(s->sws);
        s->sws = sws_getContext(w, h, f, tw, th, t.format, SWS_BILINEAR, nullptr, nullptr, nullptr);
        s->sws_src_fmt = f;
        s->sws_dst_fmt = t.format;
        s->sws_src_w = w;
        s->sws_src_h = h;
    }
    if (!s->sws) return frame;

    AVFrame* out = av_frame_alloc();
    if (!out) return frame;
    out->format = t.format;
    out->width = tw;
    out->height = th;
    if (!alloc_picture(s, out)) {
        av_frame_free(&out);
        return frame;
    }
    sws_scale(s->sws, frame->data, frame->linesize, 0, h, out->data, out->linesize);
    out->pts = frame->pts;
    out->best_effort_timestamp = frame->best_effort_timestamp;
    out->pkt_dts = frame->pkt_dts;
    out->time_base = frame->time_base;
    out->sample_aspect_ratio = frame->sample_aspect_ratio;
    frame_copy_timing_flags(out, frame);
    out->crop_right = static_cast<size_t>(tw - w);
    out->crop_bottom = static_cast<size_t>(th - h);
    return out;
}

AVFrame* conv_audio(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    const bool is_s16 = frame->format == AV_SAMPLE_FMT_S16;
    const int target_channels = e->cfg.downmix_to_stereo ? 2 : channels;
    if (is_s16 && channels == target_channels) return frame;
    if (channels <= 0 || frame->sample_rate <= 0 || frame->nb_samples <= 0) return frame;

    const int rate = frame->sample_rate;
    const bool reuse = s->swr_ready && s->swr_in_fmt == frame->format && s->swr_in_rate == rate &&
                       s->swr_in_layout.nb_channels == channels && s->swr_out_layout.nb_channels == target_channels;
    if (!reuse) {
        swr_free(&s->swr);
        s->swr_ready = 0;
        av_channel_layout_uninit(&s->swr_in_layout);
        av_channel_layout_uninit(&s->swr_out_layout);
        if (av_channel_layout_copy(&s->swr_in_layout, &frame->ch_layout) < 0) return frame;
        av_channel_layout_default(&s->swr_out_layout, target_channels);
        if (swr_alloc_set_opts2(&s->swr, &s->swr_out_layout, AV_SAMPLE_FMT_S16, rate, &s->swr_in_layout,
                                static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr) < 0 ||
            !s->swr) {
            swr_free(&s->swr);
            return frame;
        }
        if (swr_init(s->swr) < 0) {
            swr_free(&s->swr);
            return frame;
        }
        s->swr_in_fmt = frame->format;
        s->swr_out_fmt = AV_SAMPLE_FMT_S16;
        s->swr_in_rate = rate;
        s->swr_out_rate = rate;
        s->swr_ready = 1;
    }

    AVFrame* out = av_frame_alloc();
    if (!out) return frame;
    out->format = AV_SAMPLE_FMT_S16;
    out->sample_rate = rate;
    av_channel_layout_default(&out->ch_layout, target_channels);
    int64_t room = av_rescale_rnd(swr_get_delay(s->swr, rate) + frame->nb_samples, rate, rate, AV_ROUND_UP);
    if (room <= 0) room = frame->nb_samples + 32;
    out->nb_samples = static_cast<int>(room);
    if (av_frame_get_buffer(out, 0) < 0) {
        av_frame_free(&out);
        return frame;
    }
    const int converted = swr_convert(s->swr, out->data, out->nb_samples,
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

// ---- decoding and frame queues ---------------------------------------------------------

namespace {

int64_t frame_time(const AVFrame* f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// One frame's span in the stream's time base: its own duration, else the
// stream's frame rate (video) or its sample count (audio); 0 when none of
// them is known.
int64_t frame_span(const vorn_stream* s, const AVFrame* f) {
    if (frame_duration(f) > 0) return frame_duration(f);
    const AVRational tb = s->st->time_base;
    if (tb.num <= 0 || tb.den <= 0) return 0;
    if (s->kind == VORN_KIND_AUDIO)
        return f->sample_rate > 0 ? av_rescale_q(f->nb_samples, AVRational{1, f->sample_rate}, tb) : 0;
    const AVRational rate = frame_rate(s->st);
    return rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), tb) : 0;
}

// A frame without any timestamp (a raw elementary stream has none) follows
// the frame before it by that frame's span, the first one at the start of
// the host's timeline, as FFmpeg's own tools time them. Frames with a time
// set where the next untimed one would go.
void fill_time(const vorn_engine* e, vorn_stream* s, AVFrame* f) {
    int64_t t = frame_time(f);
    if (t == AV_NOPTS_VALUE) {
        if (!s->has_next_time) {
            // The first frame since open or a flush: where the stream's first
            // packet since then lies, later by the reorder delay its decoder
            // holds (after a seek into the last GOP the decoder may give only
            // untimed frames, as it drains), else at the start.
            const AVRational tb = s->st->time_base;
            if (s->has_landing && s->landing_time_stream_tb != AV_NOPTS_VALUE) {
                const int delay = s->kind == VORN_KIND_VIDEO && s->dec
                                      ? std::max(s->dec->has_b_frames, s->st->codecpar->video_delay)
                                      : 0;
                s->next_time_stream_tb = vorn_sat_add(s->landing_time_stream_tb, delay * frame_span(s, f));
            } else
                s->next_time_stream_tb =
                    tb.num > 0 && tb.den > 0 ? av_rescale_q(e->start_offset_ticks, AVRational{1, 10000000}, tb) : 0;
        }
        t = s->next_time_stream_tb;
        f->pts = t;
        f->best_effort_timestamp = t;
    }
    s->next_time_stream_tb = vorn_sat_add(t, frame_span(s, f));
    s->has_next_time = 1;
}

// Conversion (unless the stream hands out raw frames), then the host's
// filter chain of the frame's kind. Takes the frame and gives back the one
// to keep.
AVFrame* finish_frame(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    const bool video = s->kind == VORN_KIND_VIDEO;
    if (video || s->kind == VORN_KIND_AUDIO) {
        fill_time(e, s, frame);
        if (!s->has_first_out) {
            int64_t ticks = 0;
            vorn_ticks(frame_time(frame), s->st->time_base, &ticks);
            s->first_out_ticks = vorn_sat_sub(ticks, s->start_ticks);
            s->has_first_out = 1;
        }
    }
    if (!s->raw_output) {
        AVFrame* out = frame;
        if (video && frame->format != AV_PIX_FMT_D3D11)
            out = conv_video(e, s, frame);
        else if (s->kind == VORN_KIND_AUDIO)
            out = conv_audio(e, s, frame);
        if (out != frame) av_frame_free(&frame);
        frame = out;
    }
    if (video ? e->vfilter != nullptr : (s->kind == VORN_KIND_AUDIO && e->afilter != nullptr))
        vorn_filter_apply(e, video ? 1 : 0, &frame);
    return frame;
}

void hold_frame(vorn_stream* s, AVFrame* frame) {
    av_frame_free(&s->held_frame);
    s->held_frame = frame;
}

// Receives every frame the decoder has into the queue, up to its bound.
int drain(vorn_engine* e, vorn_stream* s) {
    for (;;) {
        AVFrame* frame = av_frame_alloc();
        if (!frame) return VORN_E_NOMEM;
        if (avcodec_receive_frame(s->dec, frame) < 0) {
            av_frame_free(&frame);
            return 0;
        }
        frame = finish_frame(e, s, frame);
        if (s->nb_frames >= e->cfg.queue_max_frames ||
            (s->nb_frames == s->cap_frames && !grow_queue(s->frames, s->cap_frames))) {
            hold_frame(s, frame);  // the decoder keeps the rest for the next drain
            return 0;
        }
        s->frames[s->nb_frames++] = frame;
    }
}

// After a seek: frees frames before the target until the first one at or
// after it. 1 when the frame was dropped.
int drop_frame(vorn_stream* s, AVFrame* frame) {
    if (!s->dropping) return 0;
    const int64_t t = frame_time(frame);
    int64_t ticks = 0;
    if (t != AV_NOPTS_VALUE) vorn_ticks(t, s->st->time_base, &ticks);
    ticks -= s->start_ticks;
    int64_t duration_ticks = 0;
    if (s->drop_by_reach && frame_duration(frame) > 0 && vorn_ticks(frame_duration(frame), s->st->time_base, &duration_ticks))
        ticks = std::max(ticks, vorn_sat_add(ticks, duration_ticks));
    if (s->drop_target_ticks > ticks) {
        av_frame_free(&frame);
        return 1;
    }
    s->dropping = 0;
    return 0;
}

}  // namespace

int vorn_stream_decode(vorn_engine* e, vorn_stream* s, const AVPacket* packet) {
    if (!s->dec) return 1;
    int rc = avcodec_send_packet(s->dec, packet);
    if (rc == AVERROR(EAGAIN)) {
        // The decoder still holds output: take it, then offer the packet
        // again, so that no packet (and none of its frames) is lost.
        const int d = drain(e, s);
        if (d < 0) return d;
        rc = avcodec_send_packet(s->dec, packet);
        if (rc == AVERROR(EAGAIN)) {
            // The frame queue filled before the decoder emptied: keep the
            // packet until the host has taken frames.
            if (packet && !s->pending_pkt) s->pending_pkt = av_packet_clone(packet);
            return 0;
        }
    }
    if (rc == 0 || rc == AVERROR_EOF) return drain(e, s);
    return 0;  // a packet the decoder rejects is skipped
}

void frm_clear(vorn_stream* s) {
    while (s->nb_frames > 0) {
        AVFrame* f = take_head(s->frames, s->nb_frames);
        av_frame_free(&f);
    }
}

int vorn_pull_frame(vorn_engine* e, vorn_stream* s, AVFrame** out) {
    *out = nullptr;
    for (;;) {
        AVFrame* frame = nullptr;
        if (s->nb_frames > 0) {
            frame = take_head(s->frames, s->nb_frames);
        } else if (s->held_frame) {
            frame = s->held_frame;
            s->held_frame = nullptr;
        }
        if (frame) {
            if (drop_frame(s, frame)) continue;
            *out = frame;
            return VORN_OK;
        }
        if (s->kind == VORN_KIND_SUBTITLE || !s->dec) return VORN_EOF;

        if (s->pending_pkt) {
            AVPacket* pending = s->pending_pkt;
            s->pending_pkt = nullptr;
            vorn_stream_decode(e, s, pending);
            av_packet_free(&pending);
            continue;
        }
        if (!s->eof || s->nb_pkts > 0) {
            AVPacket* packet = nullptr;
            const int rc = vorn_pull_packet(e, s, &packet);
            if (rc < 0) return rc;
            if (rc == 0) {
                vorn_stream_decode(e, s, packet);
                vorn_packet_recycle(e, &packet);
            }
            continue;
        }

        // End of input and no packets left: the decoder's delayed frames,
        // one per call.
        avcodec_send_packet(s->dec, nullptr);
        frame = av_frame_alloc();
        if (!frame) return VORN_E_NOMEM;
        if (avcodec_receive_frame(s->dec, frame) < 0) {
            av_frame_free(&frame);
            return VORN_EOF;
        }
        frame = finish_frame(e, s, frame);
        if (drop_frame(s, frame)) continue;
        *out = frame;
        return VORN_OK;
    }
}

// ---- seeking -------------------------------------------------------------------------

namespace {

constexpr double kFastWindow = 0.2;      // of the distance from the position to the target
constexpr double kFastStepSeconds = 0.05;
constexpr int kFastRetries = 10;

// Where the demuxer is asked to go: the reference stream's index and its
// time base in seconds per unit. A time base with a part that is not
// positive converts nothing, so such a stream is sought by the source's
// own clock instead (stream -1, microseconds), never through a division.
// Targets are times on the host's timeline, which starts at the input's
// start offset: it goes back on before a target becomes a timestamp.
struct SeekClock {
    int stream;
    double seconds_per_unit;
    int64_t offset_ticks;

    int64_t units(int64_t ticks) const {
        const double absolute = static_cast<double>(ticks) + static_cast<double>(offset_ticks);
        return vorn_trunc_ticks(absolute / 10000000.0 / seconds_per_unit);
    }
};

// `aim` null: the container's own choice of stream, in microseconds.
SeekClock seek_clock(const vorn_engine* e, const vorn_stream* aim) {
    if (aim) {
        const AVRational tb = aim->st->time_base;
        if (tb.num > 0 && tb.den > 0)
            return {aim->index, static_cast<double>(tb.num) / static_cast<double>(tb.den), e->start_offset_ticks};
    }
    return {-1, 1.0 / AV_TIME_BASE, e->start_offset_ticks};
}

// Puts a sample back at the head of its queue, growing it past the bound if
// need be. False when the queue cannot grow (the caller frees the sample).
template <typename T>
bool put_back(T**& items, int32_t& count, int32_t& cap, T* item) {
    if (count == cap && !grow_queue(items, cap)) return false;
    memmove(items + 1, items, static_cast<size_t>(count) * sizeof(T*));
    items[0] = item;
    ++count;
    return true;
}

// The reference's first sample after a seek, fetched and put back; its time
// becomes the position. With nothing to give, the target itself.
int64_t seek_prime(vorn_engine* e, vorn_stream* s, int64_t ticks) {
    if (!s) return ticks;
    int64_t t = AV_NOPTS_VALUE;
    if (s->sample_mode && s->dec) {
        AVFrame* frame = nullptr;
        if (vorn_pull_frame(e, s, &frame) != VORN_OK) return ticks;
        t = frame_time(frame);
        if (!put_back(s->frames, s->nb_frames, s->cap_frames, frame)) av_frame_free(&frame);
    } else {
        AVPacket* pkt = nullptr;
        if (vorn_pull_packet(e, s, &pkt) != 0) return ticks;
        t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (!put_back(s->pkts, s->nb_pkts, s->cap_pkts, pkt)) av_packet_free(&pkt);
    }
    int64_t primed = 0;
    if (t != AV_NOPTS_VALUE) vorn_ticks(t, s->st->time_base, &primed);
    return primed - s->start_ticks;
}

// Empties every stream's queues and decoder after the demuxer moved.
void flush_decoders(vorn_engine* e) {
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = &e->streams[i];
        pq_clear(s);
        frm_clear(s);
        av_frame_free(&s->held_frame);
        av_packet_free(&s->pending_pkt);
        if (s->dec) avcodec_flush_buffers(s->dec);
        s->eof = 0;
        s->ps_sent = 0;
        s->dropping = 0;
        s->trim_before_target = 0;
        s->has_next_time = 0;
        s->has_landing = 0;
        s->has_first_out = 0;
    }
    e->eof = 0;
    e->position_ticks = 0;
    e->read_failures = 0;
}

void arm_drop(vorn_engine* e, const vorn_stream* ref, int64_t ticks, bool accurate) {
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = &e->streams[i];
        if (!s->selected || s->external) continue;
        if (s->kind == VORN_KIND_SUBTITLE) {
            // After an accurate seek a cue over by the target is not shown:
            // its queue sheds such cues while the picture decodes to the
            // target, and delivery passes over the ones that still come.
            s->drop_target_ticks = ticks;
            s->trim_before_target = accurate ? 1 : 0;
            s->dropping = accurate ? 1 : 0;
            continue;
        }
        if (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO) continue;
        s->drop_target_ticks = ticks;
        // A cover picture comes again after every seek, timed at its own
        // zero: it is shown, not dropped.
        const bool is_cover = vorn_is_attached_picture(s->st);
        s->dropping = accurate && !is_cover && s->sample_mode == 1 && s->dec ? 1 : 0;
        s->trim_before_target = accurate && !is_cover && s != ref ? 1 : 0;
    }
}

int finish_seek(vorn_engine* e, int64_t primed, int64_t* position) {
    e->position_ticks = primed;
    if (position) *position = primed;
    return VORN_OK;
}

// An input whose packets carry no time (a raw elementary stream) has no
// index to seek by. Its frames are timed from its first one on, so the seek
// starts again from the first byte and the drop rule decodes up to the
// target, as FFmpeg's own tool does with such an input.
bool rewind_untimed(vorn_engine* e, const vorn_stream* ref) {
    if (!ref || ref->st->start_time != AV_NOPTS_VALUE || e->fmt->start_time != AV_NOPTS_VALUE) return false;
    return avformat_seek_file(e->fmt, -1, 0, 0, 0, AVSEEK_FLAG_BYTE) >= 0;
}

// After a seek and its priming: the picture the seek must hand out was not
// decoded. The demuxer landed on a packet that is not a key frame (MPEG-TS
// lands by decoding time alone), or on a key frame whose first picture is
// already past the target (reordered frames in a container indexed by
// decoding time).
// A fast seek asks only for the key frame (it drops nothing); so does packet
// mode, where the host decodes from the packet handed out first.
bool missed_target(const vorn_stream* ref, int64_t ticks, bool accurate) {
    if (!ref || ref->kind != VORN_KIND_VIDEO || vorn_is_attached_picture(ref->st) || !ref->has_landing) return false;
    const bool decodes = ref->sample_mode == 1 && ref->dec;
    return !ref->landing_is_key || (accurate && decodes && ref->has_first_out && ref->first_out_ticks > ticks);
}

constexpr int kMissRetries = 6;
constexpr int64_t kMissStepTicks = 10000000;  // a second, doubled at each retry

bool reposition(vorn_engine* e, const vorn_stream* ref, const SeekClock& clock, int64_t aim_ticks) {
    const int64_t ts = clock.units(aim_ticks);
    return avformat_seek_file(e->fmt, clock.stream, INT64_MIN, ts, ts, 0) >= 0 || rewind_untimed(e, ref);
}

// Where the picture the seek must hand out was not decoded, starts further
// back from `aim_ticks` (where the demuxer was last sent), a second more
// each time and doubling, a few times at most (an input whose first packet
// is no key frame lands there every time). Gives the primed time.
int64_t settle(vorn_engine* e, vorn_stream* ref, const SeekClock& clock, int64_t ticks, int64_t aim_ticks,
               bool accurate, int64_t primed) {
    int64_t step = kMissStepTicks;
    for (int retry = 0; retry < kMissRetries && missed_target(ref, ticks, accurate); ++retry) {
        // Not below the start while the aim is above it: some demuxers refuse
        // a time before their first one (AVI, HLS).
        int64_t earlier = vorn_sat_sub(aim_ticks, step);
        if (aim_ticks > 0) earlier = std::max<int64_t>(earlier, 0);
        step = vorn_sat_add(step, step);
        if (reposition(e, ref, clock, earlier)) {
            aim_ticks = earlier;
        } else if (!reposition(e, ref, clock, aim_ticks)) {
            break;  // refused further back, and where it stood: keep what is primed
        }
        flush_decoders(e);
        arm_drop(e, ref, ticks, accurate);
        primed = seek_prime(e, ref, ticks);
    }
    return primed;
}

int accurate_seek(vorn_engine* e, vorn_stream* ref, const SeekClock& clock, int64_t ticks, int64_t* position) {
    // Containers indexed by decoding time land on the key frame whose
    // decoding time is at the target; with reordered frames the picture shown
    // at the target may belong to the GOP before it. FFmpeg's own tool aims
    // 3/23 s early for that, which costs a whole GOP whenever the target lies
    // just after a key frame; settle() goes back only when the first picture
    // decoded shows that it must.
    int64_t aim_ticks = ticks;
    bool moved = reposition(e, ref, clock, aim_ticks);
    if (!moved && aim_ticks < 0) {
        // Some demuxers refuse a time before their first one (HLS): a target
        // before the start is the start.
        aim_ticks = 0;
        moved = reposition(e, ref, clock, aim_ticks);
    }
    if (!moved) {
        vorn_set_err(e, VORN_E_SEEK, "avformat_seek_file failed");
        return VORN_E_SEEK;
    }
    flush_decoders(e);
    arm_drop(e, ref, ticks, true);
    const int64_t primed = seek_prime(e, ref, ticks);
    return finish_seek(e, settle(e, ref, clock, ticks, aim_ticks, true, primed), position);
}

// Lands on a key frame between a point a fifth of the way from the position
// to the target and the target, dropping nothing; forward, it narrows the
// window while the demuxer lands too far back.
int fast_seek(vorn_engine* e, vorn_stream* ref, const SeekClock& clock, int64_t ticks, int64_t* position) {
    const int64_t from = e->position_ticks;
    const int64_t d = vorn_trunc_ticks((static_cast<double>(ticks) - static_cast<double>(from)) * kFastWindow);
    const int64_t mid = vorn_sat_add(from, d);
    const int64_t mid_ts = clock.units(mid);
    const int64_t ts = clock.units(ticks);
    const bool backward = ticks < from;
    const int64_t lo = backward ? INT64_MIN : mid_ts;
    const int64_t hi = backward ? mid_ts : ts;
    if (avformat_seek_file(e->fmt, clock.stream, lo, ts, hi, 0) < 0) return accurate_seek(e, ref, clock, ticks, position);

    flush_decoders(e);
    arm_drop(e, ref, ticks, false);
    int64_t r = seek_prime(e, ref, ticks);
    const int64_t step = vorn_trunc_ticks(kFastStepSeconds / clock.seconds_per_unit);
    int64_t lower = vorn_sat_add(lo, step);
    for (int retry = 0; !backward && r < mid && lower < ts && retry < kFastRetries; ++retry) {
        if (avformat_seek_file(e->fmt, clock.stream, lower, ts, hi, 0) < 0) break;
        flush_decoders(e);
        arm_drop(e, ref, ticks, false);
        r = seek_prime(e, ref, ticks);
        lower = vorn_sat_add(lower, step);
    }
    return finish_seek(e, settle(e, ref, clock, ticks, ticks, false, r), position);
}

}  // namespace

int vorn_seek_common(vorn_engine* e, int64_t ticks, int fast, int64_t* position) {
    return vorn_seek_move(e, ticks, fast, position, false);
}

int vorn_seek_move(vorn_engine* e, int64_t ticks, int fast, int64_t* position, bool always_move) {
    vorn_stream* video = vorn_stream_at(e, e->sel_video);
    vorn_stream* audio = vorn_stream_at(e, e->sel_audio);
    if (!video && !audio) {
        vorn_set_err(e, VORN_E_STATE, "no selected stream");
        return VORN_E_STATE;
    }
    // A cover picture has no index to seek by: the sound leads, else the
    // container's own choice; the picture is still primed when it is all
    // there is.
    const bool is_cover = video && vorn_is_attached_picture(video->st);
    vorn_stream* aim = video && !is_cover ? video : audio;
    vorn_stream* ref = aim ? aim : video;
    // Already there: the next sample is the one to report, and nothing moves.
    if (ticks == e->position_ticks && !always_move) return finish_seek(e, seek_prime(e, ref, ticks), position);
    const SeekClock clock = seek_clock(e, aim);
    if (fast && e->cfg.fast_seek) return fast_seek(e, ref, clock, ticks, position);
    return accurate_seek(e, ref, clock, ticks, position);
}
