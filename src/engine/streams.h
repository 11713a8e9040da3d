// Facts about streams that every area asks the same way: the kind of a
// stream and its names, the stream lookup, what a stream reads through
// (a container's stream or an external track's own descriptor, behind one
// set of accessors), a frame's time.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/visibility.h"
#include "engine/engine_record.h"

VORN_INTERNAL int vorn_kind_of(int media_type);
// DVB, XSUB and PGS subtitles give bitmap cues; every other subtitle codec text.
VORN_INTERNAL bool vorn_is_bitmap_subtitle(int codec_id);
VORN_INTERNAL const char* vorn_kind_name(int kind);
// The kind a host's text names, compared byte for byte ("Video" is none):
// "video", "audio" or "subtitle"; -1 for any other text or null.
VORN_INTERNAL int vorn_kind_parse(const char* text);
VORN_INTERNAL const char* vorn_decoder_label(const vorn_stream* s);
VORN_INTERNAL const char* vorn_hdr_format(const AVCodecParameters* par);

// The stream at `index`, or null (no engine, out of range, after close).
VORN_INTERNAL vorn_stream* vorn_stream_at(vorn_engine* e, int index);

// ---- what a stream reads through ---------------------------------------------

inline const AVCodecParameters* vorn_par(const vorn_stream* s) { return s->st ? s->st->codecpar : s->track->par; }
inline AVRational vorn_time_base(const vorn_stream* s) { return s->st ? s->st->time_base : s->track->time_base; }
// In the stream's time base; AV_NOPTS_VALUE when unknown.
inline int64_t vorn_start_time(const vorn_stream* s) { return s->st ? s->st->start_time : s->track->start_time; }
inline const AVDictionary* vorn_metadata(const vorn_stream* s) { return s->st ? s->st->metadata : s->track->metadata; }
// An external track has no disposition flags.
inline int vorn_disposition(const vorn_stream* s) { return s->st ? s->st->disposition : 0; }
// The stream's frame rate, {0, 1} when it states none: the average, else the
// base rate. An external track states none.
VORN_INTERNAL AVRational vorn_frame_rate(const vorn_stream* s);
// Whether the demuxer hands out the stream's packets. An external track's
// own demuxer reads only the track, so it has nothing to set.
inline void vorn_set_discard(vorn_stream* s, AVDiscard discard) {
    if (s->st) s->st->discard = discard;
}

// A cover picture: one frame with no timeline and no index.
VORN_INTERNAL bool vorn_is_attached_picture(const AVStream* st);
inline bool vorn_stream_is_cover(const vorn_stream* s) { return s->st && vorn_is_attached_picture(s->st); }

// A decoded frame's time in its stream's time base: the decoder's best
// effort, else its pts; AV_NOPTS_VALUE when it has neither.
inline int64_t vorn_frame_time(const AVFrame* f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// A packet's time in its stream's time base: its pts, else its dts;
// AV_NOPTS_VALUE when it has neither.
inline int64_t vorn_packet_time(const AVPacket* p) { return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts; }

// Releases a malloc'ed array or buffer and clears its pointer and size, so
// the release that calls it may run again.
template <typename T, typename Size>
inline void vorn_free_sized(T*& p, Size& size) {
    free(p);
    p = nullptr;
    size = 0;
}
