// api, flow controls: packet or frame mode, flushing, end of input, queue
// fill and a growing source. None of them records an error; after close
// there are no streams, so index-based calls answer as for an index out of
// range. Uses the records, the engine (stream lookup), the growing source of
// input and the pipeline's stream reset.
#include "engine/streams.h"
#include "input/growing_source.h"
#include "pipeline/decode.h"

namespace {

// A stream as after a flush: nothing queued or held, the samples handed out
// before released. The demuxer stays where it is and an armed drop rule
// stays armed.
void flush_stream(vorn_stream* s) {
    vorn_stream_reset(s);
    av_frame_free(&s->last_frame);
    av_packet_free(&s->last_pkt);
    vorn_play_forget(s);
}

}  // namespace

VORN_API int vorn_sample_mode(vorn_engine* e, int stream_index, int mode) {
    if (!e) return VORN_E_INVALID;
    vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s) return VORN_E_NOT_FOUND;
    if (mode != 0 && mode != 1) return VORN_E_INVALID;
    if (s->kind == VORN_KIND_SUBTITLE) return VORN_E_UNSUPPORTED;
    s->sample_mode = mode;
    flush_stream(s);  // also when the mode stays: the host asked for a fresh start
    return VORN_OK;
}

VORN_API int vorn_sample_mode_get(vorn_engine* e, int stream_index) {
    const vorn_stream* s = vorn_stream_at(e, stream_index);
    return s ? s->sample_mode : VORN_E_INVALID;
}

VORN_API int vorn_flush(vorn_engine* e, int stream_index) {
    if (!e) return VORN_E_INVALID;
    if (stream_index < 0) {
        for (int i = 0; i < e->nb_streams; ++i) flush_stream(e->streams[i]);
        return VORN_OK;
    }
    vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s) return VORN_E_NOT_FOUND;
    flush_stream(s);
    return VORN_OK;
}

VORN_API int vorn_is_eof(vorn_engine* e) { return e ? e->eof : 1; }

VORN_API int vorn_buffer_status(vorn_engine* e, int stream_index, int32_t* counts) {
    const vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s || !counts) return VORN_E_INVALID;
    counts[0] = s->packets.count;
    counts[1] = s->frames.count;
    return VORN_OK;
}

VORN_API int vorn_auto_extend(vorn_engine* e) {
    if (!e || !e->fmt) return VORN_E_INVALID;
    return vorn_source_extend(e);
}
