// Seeking: accurate (decoding up to the target) and fast (to a key frame).
#pragma once

#include <cstdint>

#include "base/visibility.h"
#include "engine/engine_record.h"

// The seek behind vorn_seek (fast 0) and vorn_seek_fast (fast 1), also used
// by the frame grab: when the engine already stands at `ticks` nothing
// moves, and the next sample's time is the position. The closed and null
// checks and the deadline restart belong to the callers. VORN_OK,
// VORN_E_STATE, VORN_E_SEEK.
VORN_INTERNAL int vorn_seek_to(vorn_engine* e, int64_t ticks, int fast, int64_t* position);
// As vorn_seek_to, but the demuxer is repositioned also when the engine
// already stands at `ticks`: what the streams hold goes (the frame tools
// want the decoder's own pictures, not the converted ones queued).
VORN_INTERNAL int vorn_seek_afresh(vorn_engine* e, int64_t ticks, int fast, int64_t* position);
// A stream that joins playback while the host plays (a track switch): the
// demuxer is read again from before the position, the joining stream is
// flushed and keeps its packets from the position on (video from the key
// frame before it), and the streams that stay drop what they read before,
// up to the packet the demuxer would have given next, so they lose and
// repeat nothing. `replaced` is the stream selected before for the kind
// (may be null). A source read forward only, and a demuxer that cannot be
// sent back, leave the stream to join from the read point. VORN_OK, or
// VORN_E_NOMEM.
VORN_INTERNAL int vorn_seek_join(vorn_engine* e, vorn_stream* joining, const vorn_stream* replaced);
