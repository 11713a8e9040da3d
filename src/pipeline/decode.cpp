// pipeline, decode: packets through the stream's decoder into its bounded
// frame queue, frame times, the drop rule after a seek, and the host's
// filter chains on the way out. Uses the records, base (ticks), the engine
// (errors, stream accessors), and the packet pulls, conversion and filter
// chains of the pipeline.
#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "base/ffmpeg_compat.h"
#include "base/ticks.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "pipeline/convert.h"
#include "pipeline/decode.h"
#include "pipeline/filters.h"
#include "pipeline/queues.h"

namespace {

// One frame's span in the stream's time base: its own duration, else the
// stream's frame rate (video) or its sample count (audio); 0 when none of
// them is known.
int64_t frame_span(const vorn_stream* s, const AVFrame* f) {
    if (frame_duration(f) > 0) return frame_duration(f);
    const AVRational tb = vorn_time_base(s);
    if (tb.num <= 0 || tb.den <= 0) return 0;
    if (s->kind == VORN_KIND_AUDIO)
        return f->sample_rate > 0 ? av_rescale_q(f->nb_samples, AVRational{1, f->sample_rate}, tb) : 0;
    const AVRational rate = vorn_frame_rate(s);
    return rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), tb) : 0;
}

// A frame without any timestamp (a raw elementary stream has none) follows
// the frame before it by that frame's span, the first one at the start of
// the host's timeline, as FFmpeg's own tools time them. Frames with a time
// set where the next untimed one would go.
void fill_time(const vorn_engine* e, vorn_stream* s, AVFrame* f) {
    int64_t t = vorn_frame_time(f);
    if (t == AV_NOPTS_VALUE) {
        if (!s->has_next_time) {
            // The first frame since open or a flush: where the stream's first
            // packet since then lies, later by the reorder delay its decoder
            // holds (after a seek into the last GOP the decoder may give only
            // untimed frames, as it drains), else at the start.
            const AVRational tb = vorn_time_base(s);
            if (s->seek.has_landing && s->seek.landing_time_stream_tb != AV_NOPTS_VALUE) {
                const int delay = s->kind == VORN_KIND_VIDEO && s->dec
                                      ? std::max(s->dec->has_b_frames, vorn_par(s)->video_delay)
                                      : 0;
                s->next_time_stream_tb =
                    vorn_sat_add(s->seek.landing_time_stream_tb, delay * frame_span(s, f));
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

// Times the frame and records the stream's first output time.
void stamp_frame(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    if (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO) return;
    fill_time(e, s, frame);
    if (!s->seek.has_first_out) {
        int64_t ticks = 0;
        vorn_ticks(vorn_frame_time(frame), vorn_time_base(s), &ticks);
        s->seek.first_out_ticks = vorn_sat_sub(ticks, s->start_ticks);
        s->seek.has_first_out = 1;
    }
}

bool has_filter(const vorn_engine* e, const vorn_stream* s) {
    return s->kind == VORN_KIND_VIDEO ? e->vfilter != nullptr : (s->kind == VORN_KIND_AUDIO && e->afilter != nullptr);
}

// Conversion (unless the stream hands out raw frames), then the host's
// filter chain of the frame's kind. Takes the frame and gives back the one
// to keep.
AVFrame* finish_frame(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    const bool video = s->kind == VORN_KIND_VIDEO;
    if (!s->raw_output) {
        AVFrame* out = frame;
        if (video && frame->format != AV_PIX_FMT_D3D11)
            out = conv_video(e, s, frame);
        else if (s->kind == VORN_KIND_AUDIO)
            out = conv_audio(e, s, frame);
        if (out != frame) av_frame_free(&frame);
        frame = out;
    }
    if (has_filter(e, s)) vorn_filter_apply(e, video ? 1 : 0, &frame, s);
    return frame;
}

void hold_frame(vorn_stream* s, AVFrame* frame) {
    av_frame_free(&s->frames.held);
    s->frames.held = frame;
}

int no_memory(vorn_engine* e) {
    vorn_set_err(e, VORN_E_NOMEM, nullptr);
    return VORN_E_NOMEM;
}

// The drop rule after a seek: frees frames before the target until the
// first one at or after it. True when the frame was dropped.
bool drop_before_target(vorn_stream* s, AVFrame* frame) {
    if (!s->seek.dropping) return false;
    const int64_t t = vorn_frame_time(frame);
    int64_t ticks = 0;
    if (t != AV_NOPTS_VALUE) vorn_ticks(t, vorn_time_base(s), &ticks);
    ticks -= s->start_ticks;
    int64_t duration_ticks = 0;
    if (s->seek.drop_by_reach && frame_duration(frame) > 0 &&
        vorn_ticks(frame_duration(frame), vorn_time_base(s), &duration_ticks))
        ticks = std::max(ticks, vorn_sat_add(ticks, duration_ticks));
    if (s->seek.drop_target_ticks > ticks) {
        av_frame_free(&frame);
        return true;
    }
    s->seek.dropping = 0;
    return false;
}

// Every frame the decoder gives comes through here, once: it is stamped,
// finished and judged by the drop rule, and only what the rule keeps goes on
// to the queue or the host; null when it was dropped. The rule reads the
// time the host would see. A chain may retime a frame (setpts, fps) and sees
// every frame, as it always has, so with one the rule reads the chain's
// output. Without one nothing after decoding moves a frame's time or
// duration (conversion keeps both, the resampler works at the input's rate),
// so a frame before a seek's target goes before it costs a conversion (a
// long GOP's worth of pictures on a seek into it).
AVFrame* take_decoded(vorn_engine* e, vorn_stream* s, AVFrame* frame) {
    stamp_frame(e, s, frame);
    const bool retimed = has_filter(e, s);
    if (!retimed && drop_before_target(s, frame)) return nullptr;
    frame = finish_frame(e, s, frame);
    if (retimed && drop_before_target(s, frame)) return nullptr;
    return frame;
}

// The decoder's end of input, sent from here alone: once no packet is queued
// or still to come for the stream (the input ended, or a cover picture's one
// packet was sent), the decoder is told so and gives its delayed frames, one
// per call. VORN_OK with *out set (null when the rule dropped it), VORN_EOF
// when it has none left.
int take_delayed(vorn_engine* e, vorn_stream* s, AVFrame** out) {
    // Repeated at every call: after the first the decoder answers EOF, and
    // a decoder flushed since (a seek) takes the signal anew.
    avcodec_send_packet(s->dec, nullptr);
    AVFrame* frame = av_frame_alloc();
    if (!frame) return no_memory(e);
    if (avcodec_receive_frame(s->dec, frame) < 0) {
        av_frame_free(&frame);
        return VORN_EOF;
    }
    *out = take_decoded(e, s, frame);
    return VORN_OK;
}

// Receives every frame the decoder has into the queue, up to its bound.
int drain(vorn_engine* e, vorn_stream* s) {
    for (;;) {
        AVFrame* frame = av_frame_alloc();
        if (!frame) return VORN_E_NOMEM;
        if (avcodec_receive_frame(s->dec, frame) < 0) {
            av_frame_free(&frame);
            return VORN_OK;
        }
        frame = take_decoded(e, s, frame);
        if (!frame) continue;
        if (s->frames.count >= e->cfg.queue_max_frames || !s->frames.push_back(frame)) {
            hold_frame(s, frame);  // the decoder keeps the rest for the next drain
            return VORN_OK;
        }
    }
}

}  // namespace

int vorn_stream_decode(vorn_engine* e, vorn_stream* s, const AVPacket* packet) {
    if (!s->dec) return VORN_E_DECODER;
    int rc = avcodec_send_packet(s->dec, packet);
    if (rc == AVERROR(EAGAIN)) {
        // The decoder still holds output: take it, then offer the packet
        // again, so that no packet (and none of its frames) is lost.
        const int d = drain(e, s);
        if (d < 0) return no_memory(e);
        rc = avcodec_send_packet(s->dec, packet);
        if (rc == AVERROR(EAGAIN)) {
            // The frame queue filled before the decoder emptied: keep the
            // packet until the host has taken frames.
            if (packet && !s->pending_pkt) {
                s->pending_pkt = av_packet_clone(packet);
                if (!s->pending_pkt) return no_memory(e);
            }
            return VORN_OK;
        }
    }
    if (rc == 0 || rc == AVERROR_EOF) return drain(e, s) < 0 ? no_memory(e) : VORN_OK;
    return VORN_OK;  // a packet the decoder rejects is skipped
}

void vorn_stream_reset(vorn_stream* s) {
    // Packets lost behind what the queue held are gone with it now: they
    // were not the host's to take.
    s->packets.dropped -= s->packets.unseen_drops;
    s->packets.unseen_drops = 0;
    s->packets.before_drop = 0;
    s->packets.cover_given = 0;
    vorn_packet_queue_clear(&s->packets);
    vorn_frame_queue_clear(&s->frames);
    av_frame_free(&s->frames.held);
    av_packet_free(&s->pending_pkt);
    if (s->dec) avcodec_flush_buffers(s->dec);
    s->eof = 0;
    vorn_annexb_restart(&s->annexb);
    s->has_next_time = 0;
}

int vorn_pull_frame(vorn_engine* e, vorn_stream* s, AVFrame** out) {
    *out = nullptr;
    for (;;) {
        // What is queued or held already passed the drop rule.
        if (s->frames.count > 0) {
            *out = s->frames.pop_front();
            return VORN_OK;
        }
        if (s->frames.held) {
            *out = s->frames.held;
            s->frames.held = nullptr;
            return VORN_OK;
        }
        if (s->kind == VORN_KIND_SUBTITLE || !s->dec) return VORN_EOF;

        if (s->pending_pkt) {
            AVPacket* pending = s->pending_pkt;
            s->pending_pkt = nullptr;
            const int rc = vorn_stream_decode(e, s, pending);
            av_packet_free(&pending);
            if (rc < 0) return rc;
            continue;
        }
        if (vorn_stream_has_packets_to_come(s)) {
            AVPacket* packet = nullptr;
            int rc = vorn_pull_packet(e, s, &packet);
            if (rc < 0) return rc;
            if (rc == VORN_OK) {
                rc = vorn_stream_decode(e, s, packet);
                vorn_packet_recycle(e, &packet);
                if (rc < 0) return rc;
            }
            continue;
        }

        const int rc = take_delayed(e, s, out);
        if (rc != VORN_OK || *out) return rc;
    }
}

void vorn_drop_queued(vorn_stream* s) {
    while (s->seek.dropping && s->frames.count > 0) {
        if (!drop_before_target(s, s->frames.front())) return;
        s->frames.pop_front();
    }
    if (s->seek.dropping && s->frames.held && drop_before_target(s, s->frames.held)) s->frames.held = nullptr;
}
