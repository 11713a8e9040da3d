// The slots that hold the field queries' number answers.
#pragma once

#include <cstddef>

#include "base/visibility.h"
#include "engine/engine_record.h"

// A ring slot of at least `size` bytes (size <= kRingAnswerMax) for the
// answer number `at` (taken modulo the slot count), made or grown as needed;
// null when memory runs out. The ring itself is made on first use.
VORN_INTERNAL char* vorn_ring_slot(vorn_engine* e, unsigned at, size_t size);
// Releases the ring and the channel-layout answer; part of releasing the
// record, never of closing (an answer stays valid across close).
VORN_INTERNAL void vorn_ring_free(vorn_engine* e);
