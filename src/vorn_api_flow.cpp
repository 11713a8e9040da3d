// vorn_api, stream flow controls: packet or frame mode, flushing, end of
// input and queue fill. None of them records an error; after close there
// are no streams, so index-based calls answer as for an index out of range.
// Calls vorn_core (queues).
#include "vorn_internal.h"

// Empties a stream's queues, the frames and packets it holds and its
// decoder's buffered data. The demuxer stays where it is and an armed drop
// rule stays armed.
int vorn_flush_stream(vorn_engine*, vorn_stream* s) {
    pq_clear(s);
    frm_clear(s);
    av_frame_free(&s->held_frame);
    av_frame_free(&s->last_frame);
    av_packet_free(&s->last_pkt);
    av_packet_free(&s->pending_pkt);
    if (s->dec) avcodec_flush_buffers(s->dec);
    s->eof = 0;
    s->ps_sent = 0;
    s->has_next_time = 0;
    return 0;
}

VORN_API int vorn_sample_mode(vorn_engine* e, int stream_index, int mode) {
    if (!e) return VORN_E_INVALID;
    vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s) return VORN_E_NOT_FOUND;
    if (mode != 0 && mode != 1) return VORN_E_INVALID;
    if (s->kind == VORN_KIND_SUBTITLE) return VORN_E_UNSUPPORTED;
    s->sample_mode = mode;
    vorn_flush_stream(e, s);  // also when the mode stays: the host asked for a fresh start
    return VORN_OK;
}

VORN_API int vorn_sample_mode_get(vorn_engine* e, int stream_index) {
    const vorn_stream* s = vorn_stream_at(e, stream_index);
    return s ? s->sample_mode : VORN_E_INVALID;
}

VORN_API int vorn_flush(vorn_engine* e, int stream_index) {
    if (!e) return VORN_E_INVALID;
    if (stream_index < 0) {
        for (int i = 0; i < e->nb_streams; ++i) vorn_flush_stream(e, &e->streams[i]);
        return VORN_OK;
    }
    vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s) return VORN_E_NOT_FOUND;
    vorn_flush_stream(e, s);
    return VORN_OK;
}

VORN_API int vorn_is_eof(vorn_engine* e) { return e ? e->eof : 1; }

VORN_API int vorn_buffer_status(vorn_engine* e, int stream_index, int32_t* counts) {
    const vorn_stream* s = vorn_stream_at(e, stream_index);
    if (!s || !counts) return VORN_E_INVALID;
    counts[0] = s->nb_pkts;
    counts[1] = s->nb_frames;
    return VORN_OK;
}

// ---- seeking ---------------------------------------------------------------------

VORN_API int vorn_seek(vorn_engine* e, int64_t ticks, int64_t* position) {
    if (!e) return VORN_E_INVALID;
    vorn_arm_deadline(e);
    if (e->closed) return VORN_E_CLOSED;
    return vorn_seek_common(e, ticks, 0, position);
}

VORN_API int vorn_seek_fast(vorn_engine* e, int64_t ticks, int64_t* position) {
    if (!e) return VORN_E_INVALID;
    vorn_arm_deadline(e);
    if (e->closed) return VORN_E_CLOSED;
    return vorn_seek_common(e, ticks, 1, position);
}

VORN_API int64_t vorn_position_ticks(vorn_engine* e) { return e ? e->position_ticks : 0; }

// ---- a source that grows while it plays --------------------------------------------

namespace {

// The host's callbacks for the measuring demuxer. Its reads are not the
// main source's playback, so they are not counted in bytes_read; the
// deadline still applies.
struct ProbeIo {
    vorn_engine* e;
};

int probe_read(void* opaque, uint8_t* buffer, int size) {
    vorn_engine* e = static_cast<ProbeIo*>(opaque)->e;
    if (vorn_deadline_hit(e)) return AVERROR(ETIMEDOUT);
    const int32_t r = e->io->read(e->io->user, buffer, size);
    if (r < 0 || r > size) return AVERROR(EIO);
    return r == 0 ? AVERROR_EOF : r;
}

int64_t probe_seek(void* opaque, int64_t offset, int whence) {
    vorn_engine* e = static_cast<ProbeIo*>(opaque)->e;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return e->io->size ? e->io->size(e->io->user) : AVERROR(ENOSYS);
    return e->io->seek(e->io->user, offset, whence);
}

// The source's duration in microseconds as a fresh demuxer sees it now, or
// AV_NOPTS_VALUE. The main demuxer is never probed a second time: FFmpeg's
// stream probing must run only once per demuxer.
int64_t measure_duration(vorn_engine* e) {
    AVFormatContext* fmt = nullptr;
    AVIOContext* avio = nullptr;
    ProbeIo probe{e};
    int64_t host_pos = -1;
    if (!e->source_path) {
        if (!e->io || !e->io->seek) return AV_NOPTS_VALUE;  // the host's position could not be put back
        host_pos = e->io->seek(e->io->user, 0, SEEK_CUR);
        if (host_pos < 0 || e->io->seek(e->io->user, 0, SEEK_SET) < 0) return AV_NOPTS_VALUE;
        avio = vorn_host_avio(e->cfg.file_stream_read_size, &probe, probe_read, probe_seek, e->io->seek != nullptr);
        fmt = avio ? avformat_alloc_context() : nullptr;
        if (fmt) {
            fmt->pb = avio;
            fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        }
    } else {
        // A path (a URL among them) is read by FFmpeg itself: only its
        // interrupt callback lets the deadline stop a read that stalls.
        fmt = avformat_alloc_context();
        if (!fmt) return AV_NOPTS_VALUE;
        fmt->interrupt_callback.callback = io_interrupt_shim;
        fmt->interrupt_callback.opaque = e;
    }
    int64_t duration = AV_NOPTS_VALUE;
    const bool can_open = e->source_path || (fmt && vorn_refuse_nested(fmt));
    const char* url = e->source_path ? e->source_path : (e->fmt->url ? e->fmt->url : "");
    if (can_open && avformat_open_input(&fmt, url, e->fmt->iformat, nullptr) >= 0) {
        if (avformat_find_stream_info(fmt, nullptr) >= 0) duration = fmt->duration;
    }
    avformat_close_input(&fmt);  // on a failed open FFmpeg already freed it
    vorn_host_avio_free(&avio);
    if (host_pos >= 0) e->io->seek(e->io->user, host_pos, SEEK_SET);
    return duration;
}

}  // namespace

VORN_API int vorn_auto_extend(vorn_engine* e) {
    if (!e || !e->fmt) return VORN_E_INVALID;
    if (!e->eof || !e->cfg.auto_extend_duration) return 0;
    const int64_t us = measure_duration(e);
    const int64_t ticks = us == AV_NOPTS_VALUE ? 0 : vorn_us_to_ticks(us);
    if (e->duration_ticks >= ticks) return 0;
    e->duration_ticks = ticks;
    e->eof = 0;
    e->read_failures = 0;
    for (int i = 0; i < e->nb_streams; ++i) e->streams[i].eof = 0;
    // The main demuxer reads on from where it stopped; its I/O context must
    // forget that it met the end.
    if (e->fmt->pb) {
        e->fmt->pb->eof_reached = 0;
        e->fmt->pb->error = 0;
    }
    return 1;
}
