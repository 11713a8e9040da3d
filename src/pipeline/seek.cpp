// pipeline, seek: the accurate seek (to a key frame at or before the
// target, then decoding up to it) and the fast one (to a key frame near it).
// Uses the records, base (ticks), the engine (errors, stream
// accessors), the operation deadline of input and the packet and frame pulls.
#include <algorithm>
#include <vector>

#include "base/ffmpeg_compat.h"
#include "base/ticks.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/decode.h"
#include "pipeline/queues.h"
#include "pipeline/seek.h"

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

    // The last unit whose time, as the streams hand times out, is at or
    // before `ticks`. The quotient alone can fall one unit short of a frame
    // aimed at by its own time (its time was truncated into ticks), and a
    // seek there lands on the key frame before it, a whole GOP early.
    int64_t units(int64_t ticks) const {
        const double absolute = static_cast<double>(ticks) + static_cast<double>(offset_ticks);
        const int64_t u = vorn_trunc_ticks(absolute / 10000000.0 / seconds_per_unit);
        if (u == INT64_MAX || u == INT64_MIN) return u;
        const int64_t next_time = vorn_trunc_ticks(seconds_per_unit * static_cast<double>(u + 1) * 10000000.0);
        return next_time <= vorn_sat_add(ticks, offset_ticks) ? u + 1 : u;
    }
};

// `aim` null: the container's own choice of stream, in microseconds.
SeekClock seek_clock(const vorn_engine* e, const vorn_stream* aim) {
    if (aim) {
        const AVRational tb = vorn_time_base(aim);
        if (tb.num > 0 && tb.den > 0)
            return {aim->index, static_cast<double>(tb.num) / static_cast<double>(tb.den), e->start_offset_ticks};
    }
    return {-1, 1.0 / AV_TIME_BASE, e->start_offset_ticks};
}

// The reference's first sample after a seek, fetched and put back; its time
// becomes the position. With nothing to give, the target itself.
int64_t seek_prime(vorn_engine* e, vorn_stream* s, int64_t ticks) {
    if (!s) return ticks;
    int64_t t = AV_NOPTS_VALUE;
    if (s->sample_mode && s->dec) {
        AVFrame* frame = nullptr;
        if (vorn_pull_frame(e, s, &frame) != VORN_OK) return ticks;
        t = vorn_frame_time(frame);
        if (!s->frames.push_front(frame)) av_frame_free(&frame);
    } else {
        AVPacket* pkt = nullptr;
        if (vorn_pull_packet(e, s, &pkt) != VORN_OK) return ticks;
        t = vorn_packet_time(pkt);
        if (!s->packets.push_front(pkt)) av_packet_free(&pkt);
    }
    int64_t primed = 0;
    if (t != AV_NOPTS_VALUE) vorn_ticks(t, vorn_time_base(s), &primed);
    return primed - s->start_ticks;
}

// Empties every stream's queues and decoder after the demuxer moved.
void flush_decoders(vorn_engine* e) {
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = e->streams[i];
        vorn_stream_reset(s);
        s->seek.dropping = 0;
        s->seek.trim_before_target = 0;
        s->seek.has_landing = 0;
        s->seek.has_first_out = 0;
        vorn_play_forget(s);
    }
    e->eof = 0;
    e->position_ticks = 0;
    e->demux.read_failures = 0;
}

void arm_drop(vorn_engine* e, const vorn_stream* ref, int64_t ticks, bool accurate) {
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = e->streams[i];
        if (!s->selected || s->track) continue;
        if (s->kind == VORN_KIND_SUBTITLE) {
            // After an accurate seek a cue over by the target is not shown:
            // its queue sheds such cues while the picture decodes to the
            // target, and delivery passes over the ones that still come.
            s->seek.drop_target_ticks = ticks;
            s->seek.trim_before_target = accurate ? 1 : 0;
            s->seek.dropping = accurate ? 1 : 0;
            continue;
        }
        if (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO) continue;
        s->seek.drop_target_ticks = ticks;
        // A cover picture comes again after every seek, timed at its own
        // zero: it is shown, not dropped.
        const bool is_cover = vorn_stream_is_cover(s);
        s->seek.dropping = accurate && !is_cover && s->sample_mode == 1 && s->dec ? 1 : 0;
        s->seek.trim_before_target = accurate && !is_cover && s != ref ? 1 : 0;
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
    if (!ref || vorn_start_time(ref) != AV_NOPTS_VALUE || e->fmt->start_time != AV_NOPTS_VALUE) return false;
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
    if (!ref || ref->kind != VORN_KIND_VIDEO || vorn_stream_is_cover(ref) || !ref->seek.has_landing)
        return false;
    const bool decodes = ref->sample_mode == 1 && ref->dec;
    return !ref->seek.landing_is_key ||
           (accurate && decodes && ref->seek.has_first_out && ref->seek.first_out_ticks > ticks);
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

// ---- a fast seek's key frame, found by reading -----------------------------------

// A packet time of the stream as ticks on the host's timeline.
int64_t host_ticks(const vorn_stream* s, int64_t t) {
    int64_t ticks = 0;
    if (t != AV_NOPTS_VALUE) vorn_ticks(t, vorn_time_base(s), &ticks);
    return vorn_sat_sub(ticks, s->start_ticks);
}

// After a fast seek and its priming: the reference did not land on a key
// frame at or before the target. MPEG-TS lands by decoding time on whatever
// packet lies there; HLS goes on to the first key frame at or after the
// target, in the next segment. A target at or before the start is the start.
bool missed_key(const vorn_stream* ref, int64_t ticks) {
    if (!ref || ref->kind != VORN_KIND_VIDEO || vorn_stream_is_cover(ref) || !ref->seek.has_landing)
        return false;
    if (!ref->seek.landing_is_key) return true;
    return ticks > 0 && host_ticks(ref, ref->seek.landing_time_stream_tb) > ticks;
}

struct KeyPacket {
    bool found = false;
    int64_t pos = -1;              // byte position, -1 when the demuxer gives none
    int64_t dts = AV_NOPTS_VALUE;  // in the stream's time base
    int64_t ticks = 0;             // its time on the host's timeline
};

constexpr int kScanPackets = 1 << 16;

// Reads on from where the demuxer stands, up to the reference's first packet
// whose decoding time is past the target (every later one is past it too),
// and gives the last key packet of the reference whose time is at or before
// the target. The packets read are dropped: the demuxer is sent back.
KeyPacket scan_for_key(vorn_engine* e, const vorn_stream* ref, int64_t ticks) {
    KeyPacket key;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return key;
    for (int n = 0; n < kScanPackets && !vorn_deadline_hit(e); ++n) {
        if (av_read_frame(e->fmt, pkt) < 0) break;
        const bool is_ref = pkt->stream_index == ref->index;
        const int64_t t = vorn_packet_time(pkt);
        const int64_t order = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (is_ref && (pkt->flags & AV_PKT_FLAG_KEY) && t != AV_NOPTS_VALUE && host_ticks(ref, t) <= ticks)
            key = {true, pkt->pos, order, host_ticks(ref, t)};
        av_packet_unref(pkt);
        if (is_ref && order != AV_NOPTS_VALUE && host_ticks(ref, order) > ticks) break;
    }
    av_packet_free(&pkt);
    return key;
}

// Sends the demuxer to a key packet found by scan_for_key: to its byte
// position where the container allows it (exact for MPEG-TS), else to its
// decoding time (HLS goes to the first key frame at or after it).
bool go_to_key(vorn_engine* e, const vorn_stream* ref, const SeekClock& clock, const KeyPacket& key) {
    if (key.pos >= 0 && !(e->fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
        avformat_seek_file(e->fmt, -1, key.pos, key.pos, key.pos, AVSEEK_FLAG_BYTE) >= 0)
        return true;
    if (clock.stream == ref->index && key.dts != AV_NOPTS_VALUE)
        return avformat_seek_file(e->fmt, ref->index, key.dts, key.dts, key.dts, 0) >= 0;
    return reposition(e, ref, clock, key.ticks);
}

// Where the fast seek's landing missed: the last key frame at or before the
// target, found by reading on from a point before it, a second further back
// each time and doubling, a few times at most; without one (a first key
// frame past the target, a GOP longer than the search), the start. Gives
// the primed time.
int64_t land_on_key(vorn_engine* e, vorn_stream* ref, const SeekClock& clock, int64_t ticks, int64_t primed) {
    int64_t aim = ticks;
    int64_t step = kMissStepTicks;
    for (int retry = 0; retry <= kMissRetries; ++retry) {
        if (!reposition(e, ref, clock, aim)) break;
        const KeyPacket key = scan_for_key(e, ref, ticks);
        if (key.found && go_to_key(e, ref, clock, key)) {
            flush_decoders(e);
            arm_drop(e, ref, ticks, false);
            primed = seek_prime(e, ref, ticks);
            if (!missed_key(ref, ticks)) return primed;
        }
        if (aim <= 0) break;
        aim = std::max<int64_t>(vorn_sat_sub(aim, step), 0);
        step = vorn_sat_add(step, step);
    }
    // From the first byte where the container allows it: by time the demuxer
    // may land on the packet after the first key frame (its decoding time is
    // before the start of the timeline).
    const bool by_byte = !(e->fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
                         avformat_seek_file(e->fmt, -1, 0, 0, 0, AVSEEK_FLAG_BYTE) >= 0;
    if (!by_byte && !reposition(e, ref, clock, std::min<int64_t>(ticks, 0))) return primed;
    flush_decoders(e);
    arm_drop(e, ref, ticks, false);
    return seek_prime(e, ref, ticks);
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
    if (missed_key(ref, ticks)) r = land_on_key(e, ref, clock, ticks, r);
    return finish_seek(e, r, position);
}

// ---- sources read forward only --------------------------------------------------

// A callback source without a seek of its own: FFmpeg cannot send it back,
// and what each container makes of a seek there differs (some answer that
// they cannot, some move their index and then find nothing to read). The
// engine reads such a source on to a target ahead instead, as the drop rule
// does after a seek, and refuses one behind.
bool reads_forward_only(const vorn_engine* e) { return e->io && !e->io->seek; }

void drop_pulled(vorn_engine* e, std::vector<AVPacket*>& pulled, size_t count) {
    for (size_t i = 0; i < count; ++i) vorn_packet_recycle(e, &pulled[i]);
    pulled.erase(pulled.begin(), pulled.begin() + static_cast<std::ptrdiff_t>(count));
}

// Reads the reference on to its last key packet at or before the target and
// puts back what follows it, from that key packet on; the packets before it
// go. True when such a key packet lay ahead; false (everything put back)
// when the last one is behind the read point: the stream then goes on from
// where it stands.
bool read_on_to_key(vorn_engine* e, vorn_stream* ref, int64_t ticks) {
    std::vector<AVPacket*> pulled;
    if (ref->pending_pkt) {
        pulled.push_back(ref->pending_pkt);
        ref->pending_pkt = nullptr;
    }
    size_t key_at = SIZE_MAX;
    for (size_t i = 0; i < pulled.size(); ++i)
        if ((pulled[i]->flags & AV_PKT_FLAG_KEY) && host_ticks(ref, vorn_packet_time(pulled[i])) <= ticks) key_at = i;
    for (int n = 0; n < kScanPackets; ++n) {
        AVPacket* pkt = nullptr;
        if (vorn_pull_packet(e, ref, &pkt) != VORN_OK) break;
        pulled.push_back(pkt);
        const int64_t order = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        const int64_t t = vorn_packet_time(pkt);
        if ((pkt->flags & AV_PKT_FLAG_KEY) && t != AV_NOPTS_VALUE && host_ticks(ref, t) <= ticks) {
            drop_pulled(e, pulled, pulled.size() - 1);  // an earlier key frame is no longer needed
            key_at = 0;
        }
        if (order != AV_NOPTS_VALUE && host_ticks(ref, order) > ticks) break;
    }
    const bool found = key_at != SIZE_MAX;
    if (found) drop_pulled(e, pulled, key_at);
    // Back at the head in their order; a packet the queue cannot take is lost.
    for (size_t i = pulled.size(); i-- > 0;)
        if (!ref->packets.push_front(pulled[i])) vorn_packet_recycle(e, &pulled[i]);
    return found;
}

// Frees the head packets of a stream that end before `ticks`.
void shed_before(vorn_engine* e, vorn_stream* s, int64_t ticks) {
    while (s->packets.count > 0) {
        const AVPacket* head = s->packets.at(0);
        const int64_t t = vorn_packet_time(head);
        if (t == AV_NOPTS_VALUE) return;
        int64_t span = 0;
        if (head->duration > 0) vorn_ticks(head->duration, vorn_time_base(s), &span);
        if (vorn_sat_add(host_ticks(s, t), span) > ticks) return;
        AVPacket* old = s->packets.pop_front();
        vorn_packet_recycle(e, &old);
    }
}

// The seek of a source read forward only, to a target at or after the
// position. Nothing is flushed where the decoders go on over the same
// packets: an accurate seek in frame mode lets the drop rule pass what lies
// before the target; a fast seek, and packet mode, start the reference at
// its last key frame at or before the target when that lies ahead, and the
// other streams from that key frame's time.
int forward_seek(vorn_engine* e, vorn_stream* ref, int64_t ticks, bool fast, int64_t* position) {
    const bool decodes = ref->sample_mode == 1 && ref->dec;
    const bool to_key = !decodes || (fast && ref->kind == VORN_KIND_VIDEO);
    arm_drop(e, ref, ticks, true);
    int64_t from = ticks;
    if (to_key) {
        ref->seek.dropping = 0;
        if (read_on_to_key(e, ref, ticks)) {
            if (decodes) {
                // The decoder starts again at the key frame.
                vorn_frame_queue_clear(&ref->frames);
                av_frame_free(&ref->frames.held);
                avcodec_flush_buffers(ref->dec);
                ref->has_next_time = 0;
            } else {
                vorn_annexb_restart(&ref->annexb);
            }
            if (ref->packets.count > 0) from = host_ticks(ref, vorn_packet_time(ref->packets.at(0)));
        } else {
            from = e->position_ticks;  // the last key frame is behind: on from here
        }
        for (int i = 0; i < e->nb_streams; ++i) {
            vorn_stream* s = e->streams[i];
            if (s == ref || !s->selected || s->track || (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO))
                continue;
            s->seek.drop_target_ticks = from;
        }
    }
    // Nothing was flushed: what the streams hold from before the seek meets
    // the rule now, as every frame decoded from here on does.
    for (int i = 0; i < e->nb_streams; ++i) vorn_drop_queued(e->streams[i]);
    const int64_t primed = seek_prime(e, ref, ticks);
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = e->streams[i];
        if (s == ref || !s->selected || s->track || (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO)) continue;
        if (!(s->sample_mode == 1 && s->dec)) shed_before(e, s, std::min(from, primed));
    }
    return finish_seek(e, primed, position);
}

// The end of the sample the stream handed out last, on the host's timeline;
// INT64_MIN when it handed out none.
int64_t last_handed_out(const vorn_stream* s) {
    if (!s) return INT64_MIN;
    int64_t t = AV_NOPTS_VALUE, span = 0;
    if (s->last_frame) {
        t = vorn_frame_time(s->last_frame);
        span = frame_duration(s->last_frame);
    } else if (s->last_pkt) {
        t = vorn_packet_time(s->last_pkt);
        span = s->last_pkt->duration;
    }
    if (t == AV_NOPTS_VALUE) return INT64_MIN;
    return host_ticks(s, vorn_sat_add(t, std::max<int64_t>(span, 0)));
}

// ---- a stream that joins playback -----------------------------------------------

// Decoder input kept before the switch point for a stream that decodes
// sound: the frames it gives are dropped, but the frame at the point needs
// what came before it (overlapping transforms, a bit reservoir).
constexpr size_t kJoinWarmupPackets = 2;

bool same_packet(const AVPacket* a, const AVPacket* b) {
    if (a->stream_index != b->stream_index || a->dts != b->dts || a->pts != b->pts || a->size != b->size) return false;
    return a->pos < 0 || b->pos < 0 || a->pos == b->pos;
}

// Past the packet read next before the switch, on that packet's stream.
bool passed(const AVPacket* pkt, const AVPacket* next) {
    return pkt->stream_index == next->stream_index && pkt->dts != AV_NOPTS_VALUE && next->dts != AV_NOPTS_VALUE &&
           pkt->dts > next->dts;
}

bool enqueue(vorn_engine* e, vorn_stream* s, AVPacket* pkt) {
    if (!s || !s->selected || s->eof || s->track || !s->packets.push_back(pkt)) {
        vorn_packet_recycle(e, &pkt);
        return false;
    }
    return true;
}

// What the joining stream keeps of a packet read on the way: from its last
// key packet before the point (every sound packet is one) and everything
// after the point, with a little decoder input before it for sound.
void keep_joining(vorn_engine* e, vorn_stream* s, std::vector<AVPacket*>& run, AVPacket* pkt, int64_t at) {
    const int64_t t = vorn_packet_time(pkt);
    int64_t span = 0;
    if (pkt->duration > 0) vorn_ticks(pkt->duration, vorn_time_base(s), &span);
    const bool before = t != AV_NOPTS_VALUE && vorn_sat_add(host_ticks(s, t), span) <= at;
    if (before && s->kind == VORN_KIND_VIDEO && (pkt->flags & AV_PKT_FLAG_KEY)) drop_pulled(e, run, run.size());
    run.push_back(pkt);
    if (!before || s->kind == VORN_KIND_VIDEO) return;
    // Packets come in order: so far the run holds only packets before the point.
    const size_t keep = s->sample_mode == 1 && s->dec ? kJoinWarmupPackets : 0;
    if (run.size() > keep) drop_pulled(e, run, run.size() - keep);
}

void end_of_input(vorn_engine* e) {
    for (int i = 0; i < e->nb_streams; ++i) e->streams[i]->eof = 1;
    e->eof = 1;
}

}  // namespace

int vorn_seek_join(vorn_engine* e, vorn_stream* joining, const vorn_stream* replaced) {
    if (!e->fmt || !joining || !joining->st || vorn_stream_is_cover(joining) || reads_forward_only(e)) return VORN_OK;
    if (joining->kind != VORN_KIND_VIDEO && joining->kind != VORN_KIND_AUDIO) return VORN_OK;
    // Where the host stands: the picture on screen, or with no picture the
    // end of the sound the replaced stream handed out.
    int64_t at = e->position_ticks;
    if (!vorn_stream_at(e, e->sel_video) || joining->kind == VORN_KIND_VIDEO) at = std::max(at, last_handed_out(replaced));
    vorn_stream* video = vorn_stream_at(e, e->sel_video);
    vorn_stream* audio = vorn_stream_at(e, e->sel_audio);
    vorn_stream* aim = video && !vorn_stream_is_cover(video) ? video : audio;
    const SeekClock clock = seek_clock(e, aim);

    // The packet the demuxer gives next: the streams that stay go on from
    // it, and every packet of theirs read again before it is a repeat.
    AVPacket* next = vorn_packet_new(e);
    if (!next) {
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    const int next_rc = av_read_frame(e->fmt, next);
    if (next_rc < 0 && next_rc != AVERROR_EOF) {
        vorn_packet_recycle(e, &next);
        return VORN_OK;  // nothing readable now: the stream joins from here
    }
    const bool at_end = next_rc < 0;
    // Aimed a second early: sound may be stored ahead of the picture of the
    // same time.
    int64_t aim_ticks = vorn_sat_sub(at, kMissStepTicks);
    if (at >= 0) aim_ticks = std::max<int64_t>(aim_ticks, 0);
    if (e->demux.script_part_failed ||
        (!reposition(e, aim, clock, aim_ticks) && !reposition(e, aim, clock, at))) {
        if (!at_end) enqueue(e, vorn_stream_at(e, next->stream_index), next);
        else vorn_packet_recycle(e, &next);
        return VORN_OK;  // not repositioned: the stream joins from the read point
    }
    vorn_stream_reset(joining);
    std::vector<AVPacket*> run;
    // Only the input's own end marks every stream at its end; a deadline or
    // the scan's bound leaves the rest to the next pulls.
    bool reached_end = false;
    for (int n = 0; n < kScanPackets && !vorn_deadline_hit(e); ++n) {
        AVPacket* pkt = vorn_packet_new(e);
        const int rc = pkt ? av_read_frame(e->fmt, pkt) : AVERROR(ENOMEM);
        if (rc < 0) {
            reached_end = rc == AVERROR_EOF || (e->fmt->pb && e->fmt->pb->eof_reached);
            vorn_packet_recycle(e, &pkt);
            break;
        }
        const bool caught_up = !at_end && (same_packet(pkt, next) || passed(pkt, next));
        vorn_stream* s = vorn_stream_at(e, pkt->stream_index);
        if (s == joining)
            keep_joining(e, joining, run, pkt, at);
        else if (caught_up)
            enqueue(e, s, pkt);
        else
            vorn_packet_recycle(e, &pkt);  // a stream that stays: read before, a repeat
        if (caught_up) break;
    }
    vorn_packet_recycle(e, &next);
    // Sound goes on from inside the frame under the point: the drop rule
    // keeps frames from that frame's start. Video from the picture at or
    // after the point.
    int64_t from = at;
    if (joining->kind == VORN_KIND_AUDIO) {
        for (const AVPacket* pkt : run) {
            const int64_t t = vorn_packet_time(pkt);
            int64_t span = 0;
            if (pkt->duration > 0) vorn_ticks(pkt->duration, vorn_time_base(joining), &span);
            if (t != AV_NOPTS_VALUE && vorn_sat_add(host_ticks(joining, t), span) > at) {
                from = std::min(at, host_ticks(joining, t));
                break;
            }
        }
    }
    for (AVPacket* pkt : run) enqueue(e, joining, pkt);
    if (reached_end) end_of_input(e);
    joining->seek.drop_target_ticks = from;
    joining->seek.dropping = joining->sample_mode == 1 && joining->dec ? 1 : 0;
    return VORN_OK;
}

namespace {

int seek(vorn_engine* e, int64_t ticks, int fast, int64_t* position, bool afresh) {
    vorn_stream* video = vorn_stream_at(e, e->sel_video);
    vorn_stream* audio = vorn_stream_at(e, e->sel_audio);
    if (!video && !audio) {
        vorn_set_err(e, VORN_E_STATE, "no selected stream");
        return VORN_E_STATE;
    }
    // A cover picture has no index to seek by: the sound leads, else the
    // container's own choice; the picture is still primed when it is all
    // there is.
    const bool is_cover = video && vorn_stream_is_cover(video);
    vorn_stream* aim = video && !is_cover ? video : audio;
    vorn_stream* ref = aim ? aim : video;
    // Already there: the next sample is the one to report, and nothing moves.
    if (ticks == e->position_ticks && !afresh) return finish_seek(e, seek_prime(e, ref, ticks), position);
    if (e->demux.script_part_failed) {
        vorn_set_err(e, VORN_E_SEEK, "a part of the concat script could not be opened: the source cannot seek");
        return VORN_E_SEEK;
    }
    if (reads_forward_only(e)) {
        const int64_t here = std::max(e->position_ticks, last_handed_out(ref));
        if (ticks < here) {
            vorn_set_err(e, VORN_E_SEEK, "the source reads forward only: %.3f s is behind the position %.3f s",
                         static_cast<double>(ticks) / 10000000.0, static_cast<double>(here) / 10000000.0);
            return VORN_E_SEEK;
        }
        return forward_seek(e, ref, ticks, fast && e->cfg.fast_seek, position);
    }
    const SeekClock clock = seek_clock(e, aim);
    if (fast && e->cfg.fast_seek) return fast_seek(e, ref, clock, ticks, position);
    return accurate_seek(e, ref, clock, ticks, position);
}

}  // namespace

int vorn_seek_to(vorn_engine* e, int64_t ticks, int fast, int64_t* position) {
    return seek(e, ticks, fast, position, false);
}

int vorn_seek_afresh(vorn_engine* e, int64_t ticks, int fast, int64_t* position) {
    return seek(e, ticks, fast, position, true);
}
