// The flow controls other areas share.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Empties one stream's queues, held and handed-out samples and decoder
// buffers, and clears its end mark and parameter-set mark. Always 0.
VORN_INTERNAL int vorn_flush_stream(vorn_engine* e, vorn_stream* s);
