// Seeking: accurate (decoding up to the target) and fast (to a key frame).
#pragma once

#include <cstdint>

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// The seek behind vorn_seek (fast 0) and vorn_seek_fast (fast 1), also used
// by the frame grab. The closed and null checks and the deadline restart
// belong to the callers. VORN_OK, VORN_E_STATE, VORN_E_SEEK.
VORN_INTERNAL int vorn_seek_common(vorn_engine* e, int64_t ticks, int fast, int64_t* position);
// As vorn_seek_common; with always_move the demuxer is repositioned even
// when the engine already stands at `ticks` (the queued frames must go).
VORN_INTERNAL int vorn_seek_move(vorn_engine* e, int64_t ticks, int fast, int64_t* position, bool always_move);
