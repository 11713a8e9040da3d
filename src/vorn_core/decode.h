// Decoding into bounded frame queues.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Sends one packet to the stream's decoder and drains what it yields into the
// frame queue: 0, 1 when the stream has no decoder, VORN_E_NOMEM.
VORN_INTERNAL int vorn_stream_decode(vorn_engine* e, vorn_stream* s, const AVPacket* packet);
// The stream's next frame, converted, which the caller then owns: 0 with
// *out set, VORN_EOF when no frame comes now or later, or a negative code.
VORN_INTERNAL int vorn_pull_frame(vorn_engine* e, vorn_stream* s, AVFrame** out);
// Frees every queued frame; the held frame stays.
VORN_INTERNAL void frm_clear(vorn_stream* s);
