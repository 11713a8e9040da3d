// engine, stream record: the release of each part a stream is made of.
// Uses FFmpeg's frees; the stream's own release (pipeline/release.cpp)
// calls these in turn.
#include <cstdlib>

extern "C" {
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/stream_record.h"
#include "engine/streams.h"

namespace {

void free_packet(AVPacket** p) { av_packet_free(p); }
void free_frame(AVFrame** f) { av_frame_free(f); }

}  // namespace

void vorn_packet_queue_clear(PacketQueue* q) { q->clear(free_packet); }

void vorn_packet_queue_release(PacketQueue* q) { q->release(free_packet); }

void vorn_frame_queue_clear(FrameQueue* q) { q->clear(free_frame); }

void vorn_frame_queue_release(FrameQueue* q) {
    q->release(free_frame);
    av_frame_free(&q->held);
}

void vorn_converter_release(Converter* c) {
    sws_freeContext(c->sws);
    c->sws = nullptr;
    // Frames still out keep their buffers; the pool goes when the last returns.
    av_buffer_pool_uninit(&c->pool);
    c->pool_size = 0;
    swr_free(&c->swr);
    av_channel_layout_uninit(&c->swr_in_layout);
    av_channel_layout_uninit(&c->swr_out_layout);
    c->swr_ready = 0;
}

void vorn_cue_scratch_release(CueScratch* c) {
    vorn_free_sized(c->text, c->text_cap);
    vorn_free_sized(c->pal, c->pal_cap);
    vorn_free_sized(c->plain, c->plain_cap);
    vorn_free_sized(c->ass, c->ass_cap);
}
