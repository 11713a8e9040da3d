// input, a growing source: a source that grows while it plays. When the
// input ended, a short-lived second demuxer measures how long the source is
// now; when it grew, the engine's end is lifted and its own demuxer reads on.
// Uses the records, base's ticks and the host I/O of input.
#include <cstdio>

#include "base/ticks.h"
#include "input/growing_source.h"
#include "input/host_io.h"

namespace {

// The source's duration in microseconds as a fresh demuxer sees it now, or
// AV_NOPTS_VALUE. The main demuxer is never probed a second time: FFmpeg's
// stream probing must run only once per demuxer.
int64_t measure_duration(vorn_engine* e) {
    AVFormatContext* fmt = nullptr;
    AVIOContext* avio = nullptr;
    // Its reads are not the main source's playback, so they are not counted
    // in bytes_read; the deadline still applies.
    vorn_host_source probe{e->io, e, nullptr};
    int64_t host_pos = -1;
    if (!e->source_path) {
        if (!e->io || !e->io->seek) return AV_NOPTS_VALUE;  // the host's position could not be put back
        host_pos = e->io->seek(e->io->user, 0, SEEK_CUR);
        if (host_pos < 0 || e->io->seek(e->io->user, 0, SEEK_SET) < 0) return AV_NOPTS_VALUE;
        avio = vorn_host_avio(e->cfg.file_stream_read_size, &probe);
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
        // A playlist measured again may open no more than it could at open.
        vorn_guard_nested(e, fmt, e->source_path);
    }
    int64_t duration = AV_NOPTS_VALUE;
    AVDictionary* options = nullptr;
    const bool can_open = fmt && (e->source_path || vorn_refuse_nested(fmt)) &&
                          vorn_source_options(e, e->source_path, &options);
    const char* url = e->source_path ? e->source_path : (e->fmt->url ? e->fmt->url : "");
    if (can_open && avformat_open_input(&fmt, url, e->fmt->iformat, &options) >= 0) {
        if (avformat_find_stream_info(fmt, nullptr) >= 0) duration = fmt->duration;
    }
    av_dict_free(&options);
    avformat_close_input(&fmt);  // on a failed open FFmpeg already freed it
    vorn_host_avio_free(&avio);
    if (host_pos >= 0) e->io->seek(e->io->user, host_pos, SEEK_SET);
    return duration;
}

}  // namespace

int vorn_source_extend(vorn_engine* e) {
    if (!e->eof || !e->cfg.auto_extend_duration) return 0;
    const int64_t us = measure_duration(e);
    const int64_t ticks = us == AV_NOPTS_VALUE ? 0 : vorn_us_to_ticks(us);
    if (e->duration_ticks >= ticks) return 0;
    e->duration_ticks = ticks;
    e->eof = 0;
    e->demux.read_failures = 0;
    for (int i = 0; i < e->nb_streams; ++i) e->streams[i]->eof = 0;
    // The main demuxer reads on from where it stopped; its I/O context must
    // forget that it met the end.
    if (e->fmt->pb) {
        e->fmt->pb->eof_reached = 0;
        e->fmt->pb->error = 0;
    }
    return 1;
}
