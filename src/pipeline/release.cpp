// pipeline, release: a stream record and everything it owns, each layer's
// part in turn. Uses the records, the start-code repacker's state (base) and
// the external track's release.
#include <cstdlib>

#include "engine/streams.h"
#include "pipeline/external_track.h"
#include "pipeline/release.h"

void vorn_stream_release(vorn_stream** record) {
    vorn_stream* s = *record;
    if (!s) return;
    vorn_packet_queue_release(&s->packets);
    vorn_frame_queue_release(&s->frames);
    avcodec_free_context(&s->dec);
    vorn_converter_release(&s->conv);
    vorn_annexb_free(&s->annexb);
    vorn_cue_scratch_release(&s->cue_scratch);
    av_frame_free(&s->last_frame);
    av_packet_free(&s->last_pkt);
    av_packet_free(&s->pending_pkt);
    vorn_track_release(&s->track);
    free(s);
    *record = nullptr;
}
