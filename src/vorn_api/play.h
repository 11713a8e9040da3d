// The play loop's per-stream state, cleared wherever a stream starts over.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Forgets what vorn_next_any knew of the stream: it counts as not pulled
// yet and not ended.
VORN_INTERNAL void vorn_play_forget(vorn_stream* s);
