// api, sample delivery: the host's pull of audio and video, as decoded
// frames or as compressed packets, described in a vorn_sample with times in
// ticks. Uses the records, base (ticks, the start-code repacker), the
// engine (errors, stream accessors), the operation deadline of input, the
// frame and packet pulls of the pipeline and the platform's wrap hook.
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "base/annexb.h"
#include "base/ffmpeg_compat.h"
#include "base/ticks.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/decode.h"
#include "pipeline/queues.h"
#include "platform/d3d11_hooks.h"

// The interface names the layouts frame mode hands out by FFmpeg's own
// numbers, so a frame's format goes to the host unchanged; an FFmpeg that
// numbers them otherwise must not build.
static_assert(VORN_PIX_FMT_YUV420P == AV_PIX_FMT_YUV420P);
static_assert(VORN_PIX_FMT_YUVJ420P == AV_PIX_FMT_YUVJ420P);
static_assert(VORN_PIX_FMT_NV12 == AV_PIX_FMT_NV12);
static_assert(VORN_PIX_FMT_BGRA == AV_PIX_FMT_BGRA);
static_assert(VORN_PIX_FMT_RGB24 == AV_PIX_FMT_RGB24);
static_assert(VORN_PIX_FMT_P010 == AV_PIX_FMT_P010LE);
static_assert(VORN_PIX_FMT_D3D11 == AV_PIX_FMT_D3D11);
static_assert(VORN_SAMPLE_FMT_S16 == AV_SAMPLE_FMT_S16);

namespace {

// A time of the stream as ticks on the host's timeline; with no time, or a
// time base that converts nothing, the stream's start itself.
int64_t sample_ticks(const vorn_stream* s, int64_t t) {
    // A cover picture stands for the whole input and is shown from its zero,
    // whatever time the container gives it: an MP3's carries the sound's
    // start rounded in another time base, a few ticks before that zero.
    if (vorn_stream_is_cover(s)) return 0;
    int64_t ticks = 0;
    if (t != AV_NOPTS_VALUE) vorn_ticks(t, vorn_time_base(s), &ticks);
    return ticks - s->start_ticks;
}

int64_t duration_ticks(const vorn_stream* s, int64_t d) {
    int64_t ticks = 0;
    if (d > 0) vorn_ticks(d, vorn_time_base(s), &ticks);
    return ticks;
}

int deliver_frame(vorn_engine* e, vorn_stream* s, vorn_sample* sample) {
    AVFrame* frame = nullptr;
    const int rc = vorn_pull_frame(e, s, &frame);
    if (rc != 0) return rc;  // the sample handed out before stays valid

    const int64_t t = vorn_frame_time(frame);
    sample->pts_ticks = sample_ticks(s, t);
    sample->duration_ticks = duration_ticks(s, frame_duration(frame));
    sample->keyframe = frame_is_key(frame) ? 1 : 0;
    sample->discard = 0;
    sample->stream_index = s->index;

    if (s->kind == VORN_KIND_VIDEO) {
        if (frame->format == AV_PIX_FMT_D3D11) {
            if (vorn_d3d11_wrap(e, s, frame, sample) < 0) {
                sample->pix_fmt = -1;
                sample->width = frame->width;
                sample->height = frame->height;
            }
        } else {
            sample->width = frame->width;
            sample->height = frame->height;
            sample->pix_fmt = frame->format;
            sample->planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
            for (int i = 0; i < 4; ++i) {
                sample->linesize[i] = frame->linesize[i];
                sample->plane[i] = frame->data[i];
            }
            sample->data = frame->data[0];
            sample->size = 0;
        }
        e->position_ticks = sample->pts_ticks;
    } else {
        const auto fmt = static_cast<AVSampleFormat>(frame->format);
        sample->sample_fmt = frame->format;
        sample->channels = frame->ch_layout.nb_channels;
        sample->sample_rate = frame->sample_rate;
        sample->nb_samples = frame->nb_samples;
        if (sample->duration_ticks == 0 && frame->sample_rate > 0) {
            sample->duration_ticks = vorn_trunc_ticks(static_cast<double>(frame->nb_samples) * 10000000.0 /
                                                      static_cast<double>(frame->sample_rate));
        }
        sample->data = frame->data[0];
        const int bytes = av_get_bytes_per_sample(fmt);
        // Planar samples (a frame that could not be converted) point at the
        // first plane only: its size is that plane's samples, not all of them.
        const int64_t per_frame = av_sample_fmt_is_planar(fmt) ? 1 : sample->channels;
        sample->size = static_cast<int64_t>(frame->nb_samples) * per_frame * bytes;
    }
    av_frame_free(&s->last_frame);
    s->last_frame = frame;
    return VORN_OK;
}

int deliver_packet(vorn_engine* e, vorn_stream* s, vorn_sample* sample) {
    AVPacket* pkt = nullptr;
    const int rc = vorn_pull_packet(e, s, &pkt);
    if (rc != 0) return rc;
    // The samples handed out before from this stream end here.
    av_frame_free(&s->last_frame);
    vorn_packet_recycle(e, &s->last_pkt);

    const AVCodecID id = vorn_par(s)->codec_id;
    if (s->dec && (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC)) {
        const AVCodecParameters* par = vorn_par(s);
        vorn_annexb_pack(&s->annexb, id == AV_CODEC_ID_HEVC, par->extradata,
                         par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0, pkt->data, pkt->size,
                         &sample->data, &sample->size);
    } else {
        sample->data = pkt->data;
        sample->size = pkt->size;
    }
    sample->stream_index = s->index;
    sample->is_packet = 1;
    sample->pts_ticks = sample_ticks(s, vorn_packet_time(pkt));
    sample->duration_ticks = pkt->duration != AV_NOPTS_VALUE ? duration_ticks(s, pkt->duration) : 0;
    sample->keyframe = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    sample->discard = (pkt->flags & AV_PKT_FLAG_DISCARD) ? 1 : 0;
    s->last_pkt = pkt;
    e->position_ticks = sample->pts_ticks;
    return VORN_OK;
}

}  // namespace

VORN_API int vorn_next_sample(vorn_engine* e, int stream_index, vorn_sample* sample) {
    if (!e || !sample) return VORN_E_INVALID;
    vorn_arm_deadline(e);  // every call gets a full deadline of its own
    if (e->closed) return VORN_E_CLOSED;
    vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s) {
        vorn_set_err(e, VORN_E_NOT_FOUND, "stream %d", stream_index);
        return VORN_E_NOT_FOUND;
    }
    memset(sample, 0, sizeof *sample);
    if (!s->selected) {
        vorn_set_err(e, VORN_E_STATE, "stream %d not selected", stream_index);
        return VORN_E_STATE;
    }
    if (s->kind == VORN_KIND_SUBTITLE) return VORN_E_UNSUPPORTED;
    e->calls.pulls_samples = 1;
    s->last_sample_call = ++e->calls.sample_calls;
    e->calls.in_sample_pull = 1;
    const int rc = s->sample_mode ? deliver_frame(e, s, sample) : deliver_packet(e, s, sample);
    e->calls.in_sample_pull = 0;
    return rc;
}
