// pipeline, queues: demuxing into bounded per-stream packet queues, the
// bound itself, and the packet shells the engine reuses.
// Uses the records, base (ticks), the engine (errors, stream
// accessors), the operation deadline of input and the external track's demuxer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/ticks.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/queues.h"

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

// A stream the host took a sample of within its last kPlayedWindow sample
// calls is being played; so is a selected stream it has not pulled yet while
// it has made no more calls than that (a host plays what it selected, and
// the first pull of one stream comes before the first of the other). While
// a pull or the host's seek reads ahead, a played queue may pass its bound
// within the queue budget rather than lose what the host takes next. A
// stream the host stopped pulling, or never pulled over a whole window,
// keeps its bound.
constexpr int64_t kPlayedWindow = 256;

bool is_played(const vorn_engine* e, const vorn_stream& s) {
    return e->calls.sample_calls - s.last_sample_call <= kPlayedWindow;
}

// The decoding time of a packet, else its presentation time: the order in
// which the demuxer hands packets out.
int64_t order_time(const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; }

// Seconds from the head of the queue to `pkt`, by the packets' own times;
// where they carry none (or go backwards), by the packet count.
double queued_seconds(const vorn_stream& s, const AVPacket* pkt) {
    if (s.packets.count == 0) return 0.0;
    const AVRational tb = vorn_time_base(&s);
    const int64_t first = order_time(s.packets.at(0)), last = order_time(pkt);
    if (tb.num > 0 && tb.den > 0 && first != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && last >= first)
        return static_cast<double>(vorn_sat_sub(last, first)) * tb.num / tb.den;
    return s.packets.count * packet_seconds(s);
}

int64_t queued_bytes(const vorn_engine* e) {
    int64_t bytes = 0;
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& s = *e->streams[i];
        for (int k = 0; k < s.packets.count; ++k) bytes += s.packets.at(k)->size;
    }
    return bytes;
}

bool within_budget(const vorn_engine* e, const vorn_stream& s, const AVPacket* pkt) {
    return s.packets.count < kQueueBudgetPackets && queued_seconds(s, pkt) <= kQueueBudgetSeconds &&
           queued_bytes(e) + pkt->size <= kQueueBudgetBytes;
}

// Whether the queue takes `pkt`; with `pkt` null, whether it takes another
// packet within its bound alone, as a subtitle call's read-ahead must keep it.
bool admits(const vorn_engine* e, const vorn_stream& s, const AVPacket* pkt) {
    switch (s.kind) {
        case VORN_KIND_VIDEO:
        case VORN_KIND_AUDIO: {
            // A frame-mode stream whose frames are not being taken stops its
            // packets too, so its decoder is not fed ahead of the host.
            if (s.sample_mode == 1 && s.dec && s.frames.count >= e->cfg.queue_max_frames) return false;
            // The configured floor decides alone until it is reached.
            if (s.packets.count < e->cfg.queue_max_packets || s.packets.count < vorn_queue_bound(e, &s))
                return true;
            return pkt && (e->calls.in_sample_pull || e->calls.in_seek) && is_played(e, s) &&
                   within_budget(e, s, pkt);
        }
        case VORN_KIND_SUBTITLE:
            return s.packets.count < e->cfg.queue_max_packets;
        default: return false;
    }
}

// Where `p` ends against the target of an accurate seek: -1 before it (the
// drop rule discards what it decodes to), 1 at or after it, 0 unknown.
int against_target(const vorn_stream& s, const AVPacket* p) {
    if (p->pts == AV_NOPTS_VALUE) return 0;
    // A cue without a duration may still be on screen at the target.
    if (s.kind == VORN_KIND_SUBTITLE && p->duration <= 0) return 0;
    int64_t end_ticks = 0;
    if (!vorn_ticks(vorn_sat_add(p->pts, std::max<int64_t>(p->duration, 0)), vorn_time_base(&s), &end_ticks))
        return 0;
    return vorn_sat_sub(end_ticks, s.start_ticks) < s.seek.drop_target_ticks ? -1 : 1;
}

// A packet the host would have taken was lost. It counts at once, but stays
// unseen until the host takes the packet after it: a flush or seek before
// then discards what would have been queued behind the packets before it,
// and takes it back (vorn_stream_reset).
void count_drop(vorn_stream& s) {
    ++s.packets.dropped;
    if (s.packets.unseen_drops++ == 0) s.packets.before_drop = s.packets.count;
}

// The head of the queue leaves it; past the packets that stood before a
// loss, the host has come to the loss, which then stands.
AVPacket* take_queued(vorn_stream& s) {
    if (s.packets.unseen_drops > 0) {
        if (s.packets.before_drop > 0)
            --s.packets.before_drop;
        else
            s.packets.unseen_drops = 0;
    }
    return s.packets.pop_front();
}

// Makes room in a full queue after an accurate seek: the oldest packet goes
// when it ends before the seek's target, since the drop rule would discard
// what it decodes to anyway. The packets nearest the target stay, so the
// decoder still warms up on the input just before it. True when room was made.
bool trim_head(vorn_engine* e, vorn_stream& s) {
    if (!s.seek.trim_before_target || s.packets.count == 0) return false;
    const int head = against_target(s, s.packets.at(0));
    if (head > 0) s.seek.trim_before_target = 0;  // the queue has reached the target: nothing older comes
    if (head >= 0) return false;
    AVPacket* old = take_queued(s);
    vorn_packet_recycle(e, &old);
    return true;
}

constexpr int kReadFailureLimit = 64;

void mark_end_of_input(vorn_engine* e) {
    for (int i = 0; i < e->nb_streams; ++i) e->streams[i]->eof = 1;
    e->eof = 1;
}

// VORN_E_TRANSPORT, recorded, once the operation deadline has passed; else
// VORN_OK.
int deadline_error(vorn_engine* e) {
    if (!vorn_deadline_hit(e)) return VORN_OK;
    vorn_set_err(e, VORN_E_TRANSPORT, "operation deadline exceeded");
    return VORN_E_TRANSPORT;
}

}  // namespace

int vorn_demux_one(vorn_engine* e) {
    if (const int late = deadline_error(e); late != VORN_OK) return late;
    if (!e->demux.scratch) {
        e->demux.scratch = av_packet_alloc();
        if (!e->demux.scratch) {
            vorn_set_err(e, VORN_E_NOMEM, nullptr);
            return VORN_E_NOMEM;
        }
    }
    AVPacket* pkt = e->demux.scratch;
    av_packet_unref(pkt);
    const int rc = av_read_frame(e->fmt, pkt);
    if (rc < 0) {
        // A demuxer that fails every read without reaching its end (say an
        // MP4 through callbacks without seek, sent behind what it read) can
        // never deliver again; taken as a passing error every pull would
        // retry it forever. Enough failures in a row end the input.
        const bool at_end = rc == AVERROR_EOF || (e->fmt->pb && e->fmt->pb->eof_reached);
        if (rc != AVERROR(EAGAIN)) ++e->demux.read_failures;
        if (rc != AVERROR_EOF && rc != AVERROR(EAGAIN) && strcmp(e->fmt->iformat->name, "concat") == 0)
            e->demux.script_part_failed = 1;
        if (!at_end && e->demux.read_failures == kReadFailureLimit) {
            // The pulls end as at the end of the input; the reason stays readable.
            char text[64] = {0};
            av_strerror(rc, text, sizeof text);
            vorn_set_err(e, VORN_E_IO, "the source cannot be read on: %s", text);
        }
        if (at_end || e->demux.read_failures >= kReadFailureLimit) mark_end_of_input(e);
        return VORN_EOF;
    }
    e->demux.read_failures = 0;
    const int k = pkt->stream_index;
    vorn_stream* s = vorn_stream_at(e, k);
    // A cover picture handed out already: this is its copy again (a seek
    // makes the demuxer give it once more), let go on purpose.
    if (!s || !s->selected || s->eof || s->packets.cover_given) {
        av_packet_unref(pkt);
        return VORN_OK;
    }
    if (!admits(e, *s, pkt) && !(trim_head(e, *s) && admits(e, *s, pkt))) {
        // What ends before an accurate seek's target is discarded on
        // purpose: the drop rule would discard what it decodes to.
        if (!(s->seek.trim_before_target && against_target(*s, pkt) < 0)) count_drop(*s);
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
    if (!s->packets.push_back(queued)) {
        count_drop(*s);
        vorn_packet_recycle(e, &queued);
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    return VORN_OK;
}

AVPacket* vorn_packet_new(vorn_engine* e) {
    if (e->demux.nb_spare > 0) return e->demux.spare[--e->demux.nb_spare];
    return av_packet_alloc();
}

void vorn_packet_recycle(vorn_engine* e, AVPacket** p) {
    if (!*p) return;
    av_packet_unref(*p);
    if (e->demux.nb_spare < static_cast<int32_t>(sizeof e->demux.spare / sizeof e->demux.spare[0]))
        e->demux.spare[e->demux.nb_spare++] = *p;
    else
        av_packet_free(p);
    *p = nullptr;
}

void vorn_packet_spares_free(vorn_engine* e) {
    while (e->demux.nb_spare > 0) av_packet_free(&e->demux.spare[--e->demux.nb_spare]);
}

namespace {

int pull_external(vorn_engine* e, vorn_stream* s, AVPacket** out) {
    for (;;) {
        if (s->packets.count > 0) {
            *out = s->packets.pop_front();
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

// A new reference to a cover picture's one packet, as the demuxer stores it
// beside the stream: handed out without reading the input (the demuxer
// gives its own copy only as the first packet after open or a seek, and the
// picture must not wait for more input behind it). Null when out of memory.
AVPacket* cover_packet(vorn_engine* e, const vorn_stream* s) {
    AVPacket* pkt = vorn_packet_new(e);
    if (pkt && av_packet_ref(pkt, &s->st->attached_pic) < 0) vorn_packet_recycle(e, &pkt);
    return pkt;
}

int pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out, bool guarded) {
    *out = nullptr;
    if (s->track) return pull_external(e, s, out);
    if (!vorn_stream_has_packets_to_come(s)) {
        // The host has come to the end: what was lost on the way stands.
        s->packets.unseen_drops = 0;
        return VORN_EOF;
    }
    const bool is_cover = vorn_stream_is_cover(s);
    if (is_cover && s->packets.count == 0 && s->st->attached_pic.data) {
        *out = cover_packet(e, s);
        if (!*out) {
            vorn_set_err(e, VORN_E_NOMEM, nullptr);
            return VORN_E_NOMEM;
        }
    }
    for (int step = 0; !*out && s->packets.count == 0; ++step) {
        if (step == kDemuxStepBound) return VORN_EOF;
        if (guarded && vorn_queues_would_drop(e)) return VORN_EOF;
        const int rc = vorn_demux_one(e);
        if (rc < 0 && s->packets.count == 0) return rc;  // a queued packet wins over the error
        // The input ended: no packet can join the queue any more, and every
        // read past the end costs the demuxer a pass of its own (MPEG-TS
        // looks at each of its 8192 program ids each time). A read the
        // deadline refused ends the input too; the pull fails as late.
        if (s->eof && s->packets.count == 0) {
            const int late = deadline_error(e);
            return late != VORN_OK ? late : VORN_EOF;
        }
    }
    if (!*out) *out = take_queued(*s);
    if (is_cover) {
        // One picture: any other copy queued with it goes, and the stream ends.
        s->packets.cover_given = 1;
        vorn_packet_queue_clear(&s->packets);
    }
    if (!s->seek.has_landing) {
        s->seek.has_landing = 1;
        s->seek.landing_is_key = ((*out)->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        s->seek.landing_time_stream_tb = vorn_packet_time(*out);
    }
    return VORN_OK;
}

}  // namespace

bool vorn_stream_has_packets_to_come(const vorn_stream* s) {
    if (s->packets.count > 0) return true;
    // A cover picture not handed out yet comes from the stream itself, also
    // once the input has ended.
    if (vorn_stream_is_cover(s)) return !s->packets.cover_given && (!s->eof || s->st->attached_pic.data);
    return !s->eof;
}

int32_t vorn_queue_bound(const vorn_engine* e, const vorn_stream* s) {
    return std::max(e->cfg.queue_max_packets, span_need(e, *s));
}

bool vorn_queues_would_drop(const vorn_engine* e) {
    if (!e->calls.pulls_samples) return false;
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& s = *e->streams[i];
        if (s.selected && is_av(s) && !s.eof && !s.packets.cover_given && !admits(e, s, nullptr)) return true;
    }
    return false;
}

int vorn_pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out) { return pull_packet(e, s, out, false); }

int vorn_pull_packet_guarded(vorn_engine* e, vorn_stream* s, AVPacket** out) { return pull_packet(e, s, out, true); }
