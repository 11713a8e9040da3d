// pipeline, release: a stream record and everything it owns, each layer's
// part in turn. Uses the records, the start-code repacker's state (base) and
// the external track's release.
#include <cstdlib>

extern "C" {
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/streams.h"
#include "pipeline/external_track.h"
#include "pipeline/release.h"

void vorn_stream_release(vorn_stream** record) {
    vorn_stream* s = *record;
    if (!s) return;
    for (int i = 0; i < s->nb_pkts; ++i) av_packet_free(&s->pkts[i]);
    vorn_free_sized(s->pkts, s->cap_pkts);
    s->nb_pkts = 0;
    for (int i = 0; i < s->nb_frames; ++i) av_frame_free(&s->frames[i]);
    vorn_free_sized(s->frames, s->cap_frames);
    s->nb_frames = 0;

    avcodec_free_context(&s->dec);
    sws_freeContext(s->sws);
    s->sws = nullptr;
    // Frames still out keep their buffers; the pool goes when the last returns.
    av_buffer_pool_uninit(&s->conv_pool);
    s->conv_pool_size = 0;
    swr_free(&s->swr);
    av_channel_layout_uninit(&s->swr_in_layout);
    av_channel_layout_uninit(&s->swr_out_layout);
    s->swr_ready = 0;

    vorn_annexb_free(&s->annexb);
    vorn_free_sized(s->sub_text, s->sub_text_cap);
    vorn_free_sized(s->sub_pal, s->sub_pal_cap);
    vorn_free_sized(s->sub_plain, s->sub_plain_cap);
    vorn_free_sized(s->sub_ass, s->sub_ass_cap);

    av_frame_free(&s->held_frame);
    av_frame_free(&s->last_frame);
    av_packet_free(&s->last_pkt);
    av_packet_free(&s->pending_pkt);

    vorn_track_release(&s->track);
    free(s);
    *record = nullptr;
}
