// vorn_core, queues: demuxing into bounded per-stream packet queues, the
// bound itself, and the packet shells the engine reuses.
// Uses the records, vorn_util (errors, ticks, stream accessors), the
// operation deadline of vorn_api and the external track's demuxer.
#include <algorithm>
#include <cmath>

#include "vorn_api/host_io.h"
#include "vorn_core/queue_ops.h"
#include "vorn_core/queues.h"
#include "vorn_util/errors.h"
#include "vorn_util/streams.h"
#include "vorn_util/ticks.h"

namespace {

// Seconds of input behind one packet of the stream: a video frame, or an
// audio frame of the codec's frame size (256 samples where the codec has no
// fixed size, which overstates the rate rather than understating it).
// Damaged or missing rates are held to between 1 and 1000 packets a second.
double packet_seconds(const vorn_stream& s) {
    const AVCodecParameters* par = vorn_par(&s);
    double seconds = 1.0 / 25.0;
    if (s.kind == VORN_KIND_VIDEO) {
        const AVRational r = vorn_frame_rate(&s);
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
    if (s.kind == VORN_KIND_VIDEO) held += std::max(s.dec->has_b_frames, vorn_par(&s)->video_delay);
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
    if (vorn_start_time(&s) == AV_NOPTS_VALUE || !vorn_ticks(vorn_start_time(&s), vorn_time_base(&s), &ticks)) return 0.0;
    return static_cast<double>(vorn_sat_sub(ticks, e->start_offset_ticks)) / 10000000.0;
}

int32_t span_need(const vorn_engine* e, const vorn_stream& s) {
    if (!is_av(s) || !s.st) return 0;
    double span = 0.0;
    const double start = own_start_seconds(e, s);
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& o = *e->streams[i];
        if (&o == &s || !o.selected || !is_av(o) || !o.st || vorn_stream_is_cover(&o)) continue;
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
    if (!vorn_ticks(vorn_sat_add(head->pts, std::max<int64_t>(head->duration, 0)), vorn_time_base(&s), &end_ticks))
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
    for (int i = 0; i < e->nb_streams; ++i) e->streams[i]->eof = 1;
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
        return VORN_EOF;
    }
    e->read_failures = 0;
    const int k = pkt->stream_index;
    vorn_stream* s = vorn_stream_at(e, k);
    if (!s || !s->selected || s->eof) {
        av_packet_unref(pkt);
        return VORN_OK;
    }
    if (!admits(e, *s, false) && !(trim_head(e, *s) && admits(e, *s, false))) {
        ++s->dropped_packets;
        av_packet_unref(pkt);
        return VORN_OK;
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
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    av_packet_unref(pkt);
    if (s->nb_pkts == s->cap_pkts && !grow_queue(s->pkts, s->cap_pkts)) {
        ++s->dropped_packets;
        vorn_packet_recycle(e, &queued);
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    s->pkts[s->nb_pkts++] = queued;
    return VORN_OK;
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
            return VORN_OK;
        }
        if (s->eof) return VORN_EOF;
        AVPacket* pkt = vorn_packet_new(e);
        if (!pkt) {
            vorn_set_err(e, VORN_E_NOMEM, nullptr);
            return VORN_E_NOMEM;
        }
        if (av_read_frame(s->track->fmt, pkt) < 0) {
            vorn_packet_recycle(e, &pkt);
            s->eof = 1;
            return VORN_EOF;
        }
        if (pkt->stream_index == s->track->stream_index) {
            *out = pkt;
            return VORN_OK;
        }
        vorn_packet_recycle(e, &pkt);
    }
}

constexpr int kDemuxStepBound = 4096;

int pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out, bool guarded) {
    *out = nullptr;
    if (s->track) return pull_external(e, s, out);
    if (s->nb_pkts == 0 && s->eof) {
        // Each call at the end repeats the signal, so the decoder can be drained.
        if (s->dec && s->sample_mode == 1) avcodec_send_packet(s->dec, nullptr);
        return VORN_EOF;
    }
    for (int step = 0; s->nb_pkts == 0; ++step) {
        if (step == kDemuxStepBound) return VORN_EOF;
        if (guarded && vorn_queues_would_drop(e)) return VORN_EOF;
        const int rc = vorn_demux_one(e);
        if (rc < 0 && s->nb_pkts == 0) return rc;  // a queued packet wins over the error
    }
    *out = take_head(s->pkts, s->nb_pkts);
    if (!s->has_landing) {
        s->has_landing = 1;
        s->landing_is_key = ((*out)->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        s->landing_time_stream_tb = vorn_packet_time(*out);
    }
    return VORN_OK;
}

}  // namespace

int32_t vorn_queue_bound(const vorn_engine* e, const vorn_stream* s) {
    return std::max(e->cfg.queue_max_packets, span_need(e, *s));
}

bool vorn_queues_would_drop(const vorn_engine* e) {
    if (!e->pulls_samples) return false;
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& s = *e->streams[i];
        if (s.selected && is_av(s) && !s.eof && !admits(e, s, true)) return true;
    }
    return false;
}

int vorn_pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out) { return pull_packet(e, s, out, false); }

int vorn_pull_packet_guarded(vorn_engine* e, vorn_stream* s, AVPacket** out) { return pull_packet(e, s, out, true); }
