// pipeline, decoder set-up: a decoder for every playable stream at open (software,
// or the Direct3D 11 path where it exists), and the one start offset of an
// input's streams. Uses the records, base's ticks, the stream
// accessors and the platform's Direct3D 11 hooks.
#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/cpu.h>
}

#include "base/av_ptr.h"
#include "base/ticks.h"
#include "engine/streams.h"
#include "pipeline/decoder_setup.h"
#include "platform/d3d11_hooks.h"

namespace {

// A limit of 0 or more excludes streams above it; a stream value that is
// unknown (negative) passes.
bool exceeds(int value, int limit) { return limit >= 0 && value >= 0 && value > limit; }

bool within_limits(const vorn_cfg& c, const AVCodecParameters* par) {
    if (par->codec_id == AV_CODEC_ID_H264) {
        return !exceeds(par->profile, c.system_decoder_h264_max_profile) &&
               !exceeds(par->level, c.system_decoder_h264_max_level);
    }
    if (par->codec_id == AV_CODEC_ID_HEVC) {
        return !exceeds(par->profile, c.system_decoder_hevc_max_profile) &&
               !exceeds(par->level, c.system_decoder_hevc_max_level);
    }
    return true;
}

// A decoder context with the stream's parameters and time base (and the
// thread count, unless `threads` is negative); null when the parameters do
// not copy. *nomem tells an allocation failure apart.
AVCodecContext* new_decoder(const vorn_engine* e, const vorn_stream* s, const AVCodec* codec, int threads, bool* nomem) {
    *nomem = false;
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *nomem = true;
        return nullptr;
    }
    const int rc = avcodec_parameters_to_context(ctx.get(), vorn_par(s));
    if (rc < 0) {
        *nomem = rc == AVERROR(ENOMEM);
        return nullptr;
    }
    ctx->pkt_timebase = vorn_time_base(s);
    if (threads >= 0) ctx->thread_count = threads;
    if (e->cfg.max_pixels > 0) ctx->max_pixels = e->cfg.max_pixels;  // the host's bound on a picture's size
    return ctx.release();
}

// FFmpeg's own choice for a thread count of 0: one per core and one more,
// at most 16.
int automatic_threads() { return std::min(av_cpu_count() + 1, 16); }

// The thread count a selected stream's decoder is given: what the
// configuration asks (0: FFmpeg's choice), cut to what the engine's cap
// leaves, and never below one.
int threads_within_cap(const vorn_engine* e, int wanted) {
    if (wanted < 0) return wanted;  // handed to FFmpeg as configured
    const int left = vorn_decoder_thread_cap() - e->decoder_threads;
    const int asked = wanted == 0 ? automatic_threads() : wanted;
    if (asked <= left) return wanted;
    return std::max(1, left);
}

// Counts the threads an opened decoder started against the engine's cap.
void count_threads(vorn_engine* e, const AVCodecContext* dec) {
    if (dec->thread_count > 1) e->decoder_threads += dec->thread_count;
}

}  // namespace

int vorn_decoder_thread_cap() { return std::max(32, 2 * av_cpu_count()); }

namespace {

// A stream's own start in ticks; false when it has none (or a time base
// that converts nothing).
bool stream_start(const AVFormatContext* fmt, int index, int64_t* ticks) {
    if (index < 0 || index >= static_cast<int>(fmt->nb_streams)) return false;
    const AVStream* st = fmt->streams[index];
    return st->start_time != AV_NOPTS_VALUE && vorn_ticks(st->start_time, st->time_base, ticks);
}

}  // namespace

int64_t vorn_input_offset(AVFormatContext* fmt, int video, int audio) {
    // One zero for every stream of an input, so that streams which start
    // apart stay apart: where the picture starts (a cover picture has no
    // timeline of its own), else the sound, else the container. A subtitle
    // file alone starts at its own zero: its cue times are the times.
    if (!fmt) return 0;
    int64_t ticks = 0;
    if (video >= 0 && !vorn_is_attached_picture(fmt->streams[video]) && stream_start(fmt, video, &ticks))
        return ticks;
    if (stream_start(fmt, audio, &ticks)) return ticks;
    bool has_picture_or_sound = false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
        has_picture_or_sound = has_picture_or_sound || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    }
    if (!has_picture_or_sound) return 0;
    return fmt->start_time != AV_NOPTS_VALUE ? vorn_us_to_ticks(fmt->start_time) : 0;
}

int64_t vorn_subtitle_offset(AVFormatContext* fmt) {
    if (!fmt) return 0;
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams && video < 0; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !vorn_is_attached_picture(st)) video = static_cast<int>(i);
    }
    const int best = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0 && !vorn_is_attached_picture(fmt->streams[best])) video = best;
    return vorn_input_offset(fmt, video, av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0));
}

int vorn_sub_init(vorn_engine* e, vorn_stream* s) {
    const AVCodec* codec = avcodec_find_decoder(vorn_par(s)->codec_id);
    if (!codec) return VORN_E_DECODER;
    bool nomem = false;
    s->dec = new_decoder(e, s, codec, -1, &nomem);
    if (!s->dec) return nomem ? VORN_E_NOMEM : VORN_E_DECODER;
    const int rc = avcodec_open2(s->dec, codec, nullptr);
    if (rc < 0) {
        avcodec_free_context(&s->dec);
        return rc == AVERROR(ENOMEM) ? VORN_E_NOMEM : VORN_E_DECODER;
    }
    return VORN_OK;
}

int vorn_stream_init(vorn_engine* e, vorn_stream* s) {
    if (!e || !s || !s->st) return VORN_E_INVALID;
    s->start_ticks = e->start_offset_ticks;
    const AVCodecParameters* par = vorn_par(s);

    if (s->kind == VORN_KIND_SUBTITLE) {
        s->sample_mode = 1;
        s->bitmap = vorn_is_bitmap_subtitle(par->codec_id) ? 1 : 0;
        // A stream without a decoder still opens; it yields no cues.
        return vorn_sub_init(e, s) == VORN_E_NOMEM ? VORN_E_NOMEM : VORN_OK;
    }
    if (s->kind != VORN_KIND_VIDEO && s->kind != VORN_KIND_AUDIO) return VORN_OK;

    const bool video = s->kind == VORN_KIND_VIDEO;
    s->sample_mode = 1;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        s->sample_mode = 0;
        s->decoder_path = VORN_DECODER_NONE;
        return VORN_OK;
    }
    const bool limits_ok = within_limits(e->cfg, par);
    // A cover picture is one frame: frame threads would only hold it back
    // until the decoder is drained. A stream not selected decodes nothing
    // until it is, and a file of many streams would start threads for
    // every one: it waits on one thread.
    const int configured = video ? e->cfg.video_max_decoder_threads : e->cfg.audio_max_decoder_threads;
    s->threads_deferred = !vorn_stream_is_cover(s) && !s->selected && configured != 1;
    const int threads = vorn_stream_is_cover(s) || s->threads_deferred ? 1 : threads_within_cap(e, configured);
    bool nomem = false;
    s->dec = new_decoder(e, s, codec, threads, &nomem);
    if (!s->dec) {
        if (nomem) return VORN_E_NOMEM;
        s->sample_mode = 0;
        return VORN_OK;
    }
    s->decoder_path = VORN_DECODER_SOFTWARE;
    s->hw_state = VORN_HW_UNKNOWN;
    if (video && e->cfg.decoder_mode != 2 && e->cfg.decoder_mode != 3 && e->d3d11.device && limits_ok) {
        if (vorn_d3d11_open_pool(e, s) == 0) {
            s->decoder_path = VORN_DECODER_D3D11;
            s->hw_state = VORN_HW_OK;
        } else {
            s->hw_state = VORN_HW_UNAVAILABLE;
        }
    }

    const int opened = avcodec_open2(s->dec, codec, nullptr);
    if (opened == AVERROR(ENOMEM)) return VORN_E_NOMEM;
    if (opened < 0) {
        avcodec_free_context(&s->dec);
        if (s->decoder_path != VORN_DECODER_D3D11) {
            s->sample_mode = 0;
            if (!video) return VORN_OK;
        } else {
            // The hardware path failed to open: the same stream in software.
            s->dec = new_decoder(e, s, codec, threads, &nomem);
            if (!s->dec) {
                if (nomem) return VORN_E_NOMEM;
                s->sample_mode = 0;
                return VORN_OK;
            }
            vorn_d3d11_release_pool_for_stream(e, s);
            s->decoder_path = VORN_DECODER_SOFTWARE;
            s->hw_state = VORN_HW_UNAVAILABLE;
            const int again = avcodec_open2(s->dec, codec, nullptr);
            if (again == AVERROR(ENOMEM)) return VORN_E_NOMEM;
            if (again < 0) {
                avcodec_free_context(&s->dec);
                s->sample_mode = 0;
            }
        }
    }
    if (s->dec) count_threads(e, s->dec);
    if (video && e->cfg.frames_per_second_override > 0.0) {
        s->fps_override_set = 1;
        s->fps_override = e->cfg.frames_per_second_override;
    }
    return VORN_OK;
}

int vorn_stream_take_threads(vorn_engine* e, vorn_stream* s) {
    if (!s->threads_deferred) return VORN_OK;
    s->threads_deferred = 0;
    // Only a software decoder that never saw a packet is replaced: the
    // stream was discarded until now, so nothing it decoded is lost.
    if (!s->dec || s->decoder_path != VORN_DECODER_SOFTWARE) return VORN_OK;
    const int configured =
        s->kind == VORN_KIND_VIDEO ? e->cfg.video_max_decoder_threads : e->cfg.audio_max_decoder_threads;
    const int threads = threads_within_cap(e, configured);
    if (threads == 1) return VORN_OK;
    const AVCodec* codec = s->dec->codec;
    bool nomem = false;
    AVCodecContext* wider = new_decoder(e, s, codec, threads, &nomem);
    if (!wider) return nomem ? VORN_E_NOMEM : VORN_OK;
    const int rc = avcodec_open2(wider, codec, nullptr);
    if (rc < 0) {
        // The one-thread decoder stays: slower, the same frames.
        avcodec_free_context(&wider);
        return rc == AVERROR(ENOMEM) ? VORN_E_NOMEM : VORN_OK;
    }
    avcodec_free_context(&s->dec);
    s->dec = wider;
    count_threads(e, s->dec);
    return VORN_OK;
}
