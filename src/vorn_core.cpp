// vorn_core: the playback pipeline between the demuxer and the host's
// sample: decoder set-up, demuxing queues, decoding, conversion, seeking.
// Calls vorn_util and the vorn_d3d11 hooks.
#include "vorn_internal.h"

// Decoder set-up for one stream at open. Until the decoding pipeline is in
// place a stream opens without a decoder; the open ignores the result either
// way, so the stream table, selection and information are already complete.
int vorn_stream_init(vorn_engine* e, vorn_stream* s) {
    if (!e || !s) return VORN_E_INVALID;
    return VORN_OK;
}
