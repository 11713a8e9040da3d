// A source that grows while it plays (a recording still being written).
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Once the input has ended and the configuration's auto_extend_duration is
// on: measures the source again and, when it grew, takes the new duration
// and lifts the end, so the demuxer reads on. 1 when it grew, else 0. An
// open engine only (e->fmt set).
VORN_INTERNAL int vorn_source_extend(vorn_engine* e);
