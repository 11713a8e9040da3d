// The release of a stream record.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Releases everything a stream record owns (its queues, decoder, converters,
// buffers, held samples and, for an external track, the track with its
// demuxer and input) and then the record; *s becomes null.
VORN_INTERNAL void vorn_stream_release(vorn_stream** s);
