// Decoding into bounded frame queues.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Sends one packet to the stream's decoder and drains what it yields into the
// frame queue: VORN_OK (also for a packet the decoder rejects: it is
// skipped), VORN_E_DECODER when the stream has none, VORN_E_NOMEM (recorded).
VORN_INTERNAL int vorn_stream_decode(vorn_engine* e, vorn_stream* s, const AVPacket* packet);
// The stream's next frame, converted, which the caller then owns: VORN_OK
// with *out set, VORN_EOF when no frame comes now or later, or a failure
// (recorded).
VORN_INTERNAL int vorn_pull_frame(vorn_engine* e, vorn_stream* s, AVFrame** out);
// Empties the stream's packet and frame queues, its held frame and pending
// packet and its decoder's buffers, and clears its end mark, its
// parameter-set mark and the time of its next untimed frame; a cover
// picture is handed out again, and the losses the host had not come to are
// taken back from dropped_packets. The samples handed out before stay valid.
VORN_INTERNAL void vorn_stream_reset(vorn_stream* s);
// Applies the drop rule to the frames a stream already holds (queued and
// held), oldest first, as a seek that arms it without a flush needs: every
// later frame meets the rule as it leaves the decoder.
VORN_INTERNAL void vorn_drop_queued(vorn_stream* s);
