// vorn_subs: subtitle cues. Turning one subtitle packet into a cue, handing
// cues of the selected (or one named) subtitle stream to the host, and
// subtitle tracks that come from outside the main input (a file, or the
// host's own callbacks), each with a demuxer of its own.
// Calls vorn_util (records, errors), vorn_core (packet pulls, demux steps,
// subtitle decoder set-up) and vorn_api (the host I/O helpers).
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "vorn_internal.h"

namespace {

// ---- cue buffers ------------------------------------------------------------------

// Makes room for `need` bytes: from 256 (or the current capacity) doubling
// until it covers the need. A need the capacity covers changes nothing, so an
// empty buffer asked for 0 bytes stays null. On failure the old buffer stays.
template <typename T>
bool grow_buffer(T*& data, size_t& cap, uint64_t need) {
    if (need <= cap) return true;
    uint64_t want = cap == 0 ? 256 : cap;
    while (want < need) {
        if (want > (UINT64_MAX >> 1)) return false;
        want <<= 1;
    }
    if (want > SIZE_MAX) return false;
    auto* grown = static_cast<T*>(realloc(data, static_cast<size_t>(want)));
    if (!grown) return false;
    data = grown;
    cap = static_cast<size_t>(want);
    return true;
}

// Keeps the stream's own copy of a string of the decoded subtitle, which is
// released before the cue reaches the host. Null in, null out.
bool keep_string(char*& copy, size_t& cap, const char* text, const char** out) {
    *out = nullptr;
    if (!text) return true;
    const size_t n = strlen(text);
    if (!grow_buffer(copy, cap, static_cast<uint64_t>(n) + 1)) return false;
    memcpy(copy, text, n + 1);
    *out = copy;
    return true;
}

// Start of display: the packet's pts in the stream's time base, else the
// decoded subtitle's pts (microseconds); both need a usable time base.
int64_t cue_start(const vorn_stream* s, const AVPacket* pkt, const AVSubtitle& sub) {
    const AVRational tb = s->st->time_base;
    const bool tb_valid = tb.num > 0 && tb.den > 0;
    int64_t ticks = 0;
    if (tb_valid && pkt->pts != AV_NOPTS_VALUE) {
        vorn_ticks(pkt->pts, tb, &ticks);
        return vorn_sat_sub(ticks, s->start_ticks);
    }
    if (tb_valid && sub.pts != AV_NOPTS_VALUE) return vorn_sat_sub(vorn_trunc_ticks(static_cast<double>(sub.pts) * 10.0), s->start_ticks);
    return vorn_sat_sub(0, s->start_ticks);
}

// Display time: the packet's duration, else the subtitle's display window
// (milliseconds); a packet duration of 0 is the common case.
int64_t cue_duration(const vorn_stream* s, const AVPacket* pkt, const AVSubtitle& sub) {
    int64_t ticks = 0;
    if (pkt->duration != AV_NOPTS_VALUE) vorn_ticks(pkt->duration, s->st->time_base, &ticks);
    if (ticks <= 0 && sub.end_display_time > sub.start_display_time)
        return static_cast<int64_t>(sub.end_display_time - sub.start_display_time) * 10000;
    return ticks;
}

int fill_text(vorn_stream* s, const AVPacket* pkt, const AVSubtitle& sub, vorn_sub_cue* cue) {
    const size_t n = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
    if (!grow_buffer(s->sub_text, s->sub_text_cap, static_cast<uint64_t>(n) + 1)) return VORN_E_NOMEM;
    if (n > 0) memcpy(s->sub_text, pkt->data, n);
    s->sub_text[n] = '\0';
    cue->type = VORN_CUE_TEXT;
    cue->data = reinterpret_cast<const uint8_t*>(s->sub_text);
    cue->size = static_cast<int64_t>(n);
    if (sub.num_rects > 0 && sub.rects[0]) {
        if (!keep_string(s->sub_plain, s->sub_plain_cap, sub.rects[0]->text, &cue->text) ||
            !keep_string(s->sub_ass, s->sub_ass_cap, sub.rects[0]->ass, &cue->ass))
            return VORN_E_NOMEM;
    }
    return VORN_OK;
}

}  // namespace

int vorn_cue_fill_bitmap(vorn_stream* s, const AVSubtitleRect* rect, vorn_sub_cue* cue) {
    cue->type = VORN_CUE_BITMAP;
    // A rectangle with nothing to copy (a display set that clears the
    // screen) still makes a cue; so does one whose rows could not be read
    // whole, rather than reading past them.
    if (!rect || !rect->data[0] || rect->w < 0 || rect->h < 0 || (rect->h > 0 && rect->linesize[0] < rect->w))
        return VORN_OK;
    const uint64_t w = static_cast<uint64_t>(rect->w), h = static_cast<uint64_t>(rect->h);
    const int colors = rect->nb_colors > 0 ? rect->nb_colors : 0;
    if (!grow_buffer(s->sub_text, s->sub_text_cap, w * h)) return VORN_E_NOMEM;
    if (!grow_buffer(s->sub_pal, s->sub_pal_cap, static_cast<uint64_t>(colors) * 4)) return VORN_E_NOMEM;
    auto* dst = reinterpret_cast<uint8_t*>(s->sub_text);
    for (uint64_t y = 0; y < h; ++y)
        memcpy(dst + y * w, rect->data[0] + y * static_cast<uint64_t>(rect->linesize[0]), static_cast<size_t>(w));
    if (colors > 0) {
        // Without a palette from the decoder the entries are transparent
        // black rather than whatever an earlier cue left.
        if (rect->data[1]) memcpy(s->sub_pal, rect->data[1], static_cast<size_t>(colors) * 4);
        else memset(s->sub_pal, 0, static_cast<size_t>(colors) * 4);
    }
    cue->data = dst;
    cue->size = static_cast<int64_t>(w * h);
    cue->palette = s->sub_pal;
    cue->palette_size = static_cast<int64_t>(colors) * 4;
    cue->width = rect->w;
    cue->height = rect->h;
    cue->palette_count = colors;
    if (!keep_string(s->sub_plain, s->sub_plain_cap, rect->text, &cue->text) ||
        !keep_string(s->sub_ass, s->sub_ass_cap, rect->ass, &cue->ass))
        return VORN_E_NOMEM;
    return VORN_OK;
}

int vorn_cue_build(vorn_engine* e, vorn_stream* s, const AVPacket* packet, vorn_sub_cue* cue) {
    *cue = vorn_sub_cue{};
    if (!s->dec) return 0;
    AVSubtitle sub{};
    int got = 0;
    // The decoder does not change the packet; FFmpeg 5.1 just does not say so.
    const int rc = avcodec_decode_subtitle2(s->dec, &sub, &got, const_cast<AVPacket*>(packet));
    if (rc < 0) {
        if (got) avsubtitle_free(&sub);
        return 0;
    }
    if (!got) return 0;

    const int64_t start = cue_start(s, packet, sub);
    const int64_t duration = cue_duration(s, packet, sub);
    int result;
    if (vorn_is_bitmap_subtitle(s->st->codecpar->codec_id))
        result = vorn_cue_fill_bitmap(s, sub.num_rects > 0 ? sub.rects[0] : nullptr, cue);
    else
        result = fill_text(s, packet, sub, cue);
    avsubtitle_free(&sub);
    if (result < 0) {
        *cue = vorn_sub_cue{};
        return result;
    }

    cue->stream_index = s->index;
    cue->start_ticks = start;
    cue->duration_ticks = duration;
    if (e->sub_delay_ticks != 0) {
        // A cue pushed before zero starts at zero and keeps its whole duration.
        cue->start_ticks = vorn_sat_add(cue->start_ticks, e->sub_delay_ticks);
        if (cue->start_ticks < 0) cue->start_ticks = 0;
    }
    if (e->cfg.minimum_duration_ticks > cue->duration_ticks) cue->duration_ticks = e->cfg.minimum_duration_ticks;
    return 1;
}

// ---- delivery ----------------------------------------------------------------------

namespace {

constexpr int kSubtitlePasses = 8193;

bool is_candidate(vorn_engine* e, int index) {
    const vorn_stream* s = vorn_stream_at(e, index);
    return s && s->kind == VORN_KIND_SUBTITLE && s->selected;
}

}  // namespace

VORN_API int vorn_next_subtitle(vorn_engine* e, int index, vorn_sub_cue* cue) {
    if (!e || !cue) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    *cue = vorn_sub_cue{};
    int candidates[2] = {e->sel_sub, e->sel_sub2};
    if (index >= 0) {
        const vorn_stream* named = vorn_stream_at(e, index);
        if (!named || named->kind != VORN_KIND_SUBTITLE) return VORN_E_NOT_FOUND;
        candidates[0] = index;
        candidates[1] = -1;
    }
    // Nothing to serve: reading the input for it would only lose the video
    // and audio packets that meet full queues on the way.
    if (!is_candidate(e, candidates[0]) && !is_candidate(e, candidates[1])) return VORN_EOF;
    for (int pass = 0; pass < kSubtitlePasses; ++pass) {
        bool had_data = false;
        bool tried_any = false, tried_container = false;
        for (const int c : candidates) {
            if (!is_candidate(e, c)) continue;
            vorn_stream* s = &e->streams[c];
            tried_any = true;
            tried_container = tried_container || !s->external;
            AVPacket* pkt = nullptr;
            const int rc = vorn_pull_packet_guarded(e, s, &pkt);
            if (rc < 0) return rc;
            if (rc == 1) continue;
            int built = vorn_cue_build(e, s, pkt, cue);
            vorn_packet_recycle(e, &pkt);
            if (built == 1 && s->dropping && vorn_sat_add(cue->start_ticks, cue->duration_ticks) <= s->drop_target_ticks) {
                *cue = vorn_sub_cue{};  // over before the seek's target
                built = 0;
            }
            if (built == 1) return VORN_OK;
            if (built < 0) return built;
            had_data = true;
        }
        if (had_data) continue;
        if (e->nb_streams > 0 && e->streams[0].eof) return VORN_EOF;
        // An external track is read from its own demuxer: once it has nothing
        // more, reading the main input on would only drop the video and audio
        // packets that meet full queues, and bring the track nothing.
        if (tried_any && !tried_container) return VORN_EOF;
        // A cue is never worth a lost picture or sound: once a video or audio
        // queue is full the cue waits until the host's own pulls have read
        // its packet into the track's queue.
        if (vorn_queues_would_drop(e)) return VORN_EOF;
        const int rc = vorn_demux_one(e);
        if (rc < 0) return rc;
    }
    return VORN_EOF;
}

// ---- external tracks -------------------------------------------------------------

namespace {

constexpr int kMaxStreams = 64;
constexpr const char* kDefaultTrackName = "vorn://subtitle";

// A file opened by path for a track, kept open for as long as the track
// reads it: demuxers that read lazily go back to it long after the add.
struct PathCell {
    FILE* file;
};

// What the track's I/O context reads through. The callback table lives in
// the cell itself, not in the stream record: adding a further track grows
// the stream table and may move every record.
struct ExtCell {
    vorn_io io;
    int64_t bytes;
    PathCell* owned_file;  // the path form's file, closed with the track
};

void close_path_cell(PathCell* cell) {
    if (!cell) return;
    if (cell->file) fclose(cell->file);
    free(cell);
}

int ext_read(void* opaque, uint8_t* buffer, int size) {
    auto* cell = static_cast<ExtCell*>(opaque);
    if (!cell || !cell->io.read) return AVERROR(EIO);
    const int32_t r = cell->io.read(cell->io.user, buffer, size);
    // As for the main input: more than was asked cannot be in the buffer,
    // and FFmpeg wants the end of data as AVERROR_EOF, never 0.
    if (r < 0 || r > size) return AVERROR(EIO);
    if (r == 0) return AVERROR_EOF;
    cell->bytes += r;
    return r;
}

int64_t ext_seek(void* opaque, int64_t offset, int whence) {
    auto* cell = static_cast<ExtCell*>(opaque);
    if (!cell) return AVERROR(EIO);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return cell->io.size ? cell->io.size(cell->io.user) : AVERROR(ENOSYS);
    return cell->io.seek ? cell->io.seek(cell->io.user, offset, whence) : AVERROR(ENOSYS);
}

int32_t path_read(void* user, uint8_t* buffer, int32_t size) {
    auto* cell = static_cast<PathCell*>(user);
    if (size <= 0) return 0;
    return static_cast<int32_t>(fread(buffer, 1, static_cast<size_t>(size), cell->file));
}

int64_t path_seek(void* user, int64_t offset, int32_t whence) {
    auto* cell = static_cast<PathCell*>(user);
    const int how = whence & 0xFFFF;
    const int origin = how == 2 ? SEEK_END : how == 1 ? SEEK_CUR : SEEK_SET;
    if (fseeko(cell->file, static_cast<off_t>(offset), origin) != 0) return -1;
    return static_cast<int64_t>(ftello(cell->file));
}

int64_t path_size(void* user) {
    auto* cell = static_cast<PathCell*>(user);
    const off_t here = ftello(cell->file);
    if (here < 0 || fseeko(cell->file, 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(cell->file);
    if (fseeko(cell->file, here, SEEK_SET) != 0) return -1;
    return static_cast<int64_t>(size);
}

// Everything a track owns besides its stream record's own buffers.
void release_track_io(AVFormatContext** fmt, AVIOContext** avio, ExtCell** cell) {
    avformat_close_input(fmt);
    vorn_host_avio_free(avio);
    if (*cell) close_path_cell((*cell)->owned_file);
    free(*cell);
    *cell = nullptr;
}

void release_descriptor(AVStream** st) {
    if (!*st) return;
    avcodec_parameters_free(&(*st)->codecpar);
    av_dict_free(&(*st)->metadata);
    av_freep(st);
}

// The private descriptor that stands where a container's stream stands, so
// that everything reading codec parameters, time base, start time, discard
// or metadata through a stream works unchanged.
AVStream* new_descriptor(const AVStream* chosen) {
    auto* st = static_cast<AVStream*>(av_mallocz(sizeof(AVStream)));
    if (!st) return nullptr;
    st->codecpar = avcodec_parameters_alloc();
    if (!st->codecpar || avcodec_parameters_copy(st->codecpar, chosen->codecpar) < 0) {
        release_descriptor(&st);
        return nullptr;
    }
    st->time_base = chosen->time_base;
    st->start_time = chosen->start_time;
    st->discard = AVDISCARD_DEFAULT;
    return st;
}

int add_track(vorn_engine* e, const vorn_io* io, const char* name, const char* language, PathCell* file) {
    if (e->nb_streams >= kMaxStreams) return VORN_E_NOMEM;
    auto* grown = static_cast<vorn_stream*>(
        realloc(e->streams, static_cast<size_t>(e->nb_streams + 1) * sizeof(vorn_stream)));
    if (!grown) {
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    e->streams = grown;
    vorn_stream& s = e->streams[e->nb_streams];
    s = vorn_stream{};
    s.index = e->nb_streams;
    s.kind = VORN_KIND_SUBTITLE;
    s.selected = 1;
    s.sample_mode = 1;
    s.external = 1;
    s.ext_io = *io;

    auto* cell = static_cast<ExtCell*>(calloc(1, sizeof(ExtCell)));
    if (!cell) return VORN_E_NOMEM;
    cell->io = *io;
    AVFormatContext* fmt = nullptr;
    AVIOContext* avio = nullptr;
    AVStream* st = nullptr;
    int rc = VORN_E_NOMEM;
    const int bufsize = e->cfg.file_stream_read_size > 0 ? e->cfg.file_stream_read_size : 16384;
    const bool named = name && *name;
    char url[512];
    vorn_copy_text(url, sizeof url, named ? name : kDefaultTrackName);
    int chosen = -1;

    avio = vorn_host_avio(bufsize, cell, ext_read, ext_seek, io->seek != nullptr);
    if (!avio) goto fail;
    fmt = avformat_alloc_context();
    if (!fmt) goto fail;
    // No interrupt callback: a track read through its own callbacks is the
    // host's to keep responsive, and the engine's deadline does not apply.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->pb = avio;
    if (!vorn_refuse_nested(fmt)) goto fail;
    // avformat_open_input frees the context on failure; the I/O context stays ours.
    if (avformat_open_input(&fmt, url, nullptr, nullptr) < 0) {
        rc = VORN_E_CONTAINER;
        vorn_set_err(e, rc, "external subtitle: open failed");
        goto fail;
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        rc = VORN_E_CONTAINER;
        vorn_set_err(e, rc, "external subtitle: probe failed");
        goto fail;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            chosen = static_cast<int>(i);
            break;
        }
    }
    if (chosen < 0) {
        rc = VORN_E_CONTAINER;
        vorn_set_err(e, rc, "no subtitle stream");
        goto fail;
    }
    // The other streams of the track's input are never delivered.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != chosen) fmt->streams[i]->discard = AVDISCARD_ALL;
    st = new_descriptor(fmt->streams[chosen]);
    if (!st) goto fail;
    vorn_copy_text(s.language, sizeof s.language, language ? language : "");
    if ((s.language[0] && av_dict_set(&st->metadata, "language", s.language, 0) < 0) ||
        av_dict_set(&st->metadata, "title", named ? name : "external", 0) < 0)
        goto fail;

    s.st = st;
    s.ext_fmt = fmt;
    s.ext_avio = avio;
    s.ext_avio_buf = avio->buffer;
    s.ext_opaque = cell;
    s.ext_stream_index = chosen;
    s.start_ticks = vorn_subtitle_offset(fmt);
    s.bitmap = vorn_is_bitmap_subtitle(st->codecpar->codec_id) ? 1 : 0;
    vorn_sub_init(e, &s);  // a track without decoder is kept; it yields no cues
    cell->owned_file = file;
    e->sel_sub = e->nb_streams;
    return e->nb_streams++;

fail:
    release_descriptor(&st);
    release_track_io(&fmt, &avio, &cell);
    s = vorn_stream{};
    return rc;
}

}  // namespace

void vorn_ext_release(vorn_stream* s) {
    if (!s || !s->external) return;
    auto* cell = static_cast<ExtCell*>(s->ext_opaque);
    release_track_io(&s->ext_fmt, &s->ext_avio, &cell);
    s->ext_opaque = nullptr;
    s->ext_avio_buf = nullptr;
}

VORN_API int vorn_add_external_subtitle_io(vorn_engine* e, const vorn_io* io, const char* name, const char* language) {
    if (!e || !io || !io->read) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    return add_track(e, io, name, language, nullptr);
}

VORN_API int vorn_add_external_subtitle(vorn_engine* e, const char* path, const char* language) {
    if (!e || !path) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    FILE* file = fopen(path, "rb");
    if (!file) {
        vorn_set_err(e, VORN_E_NOT_FOUND, "cannot open %s", path);
        return VORN_E_NOT_FOUND;
    }
    auto* cell = static_cast<PathCell*>(calloc(1, sizeof(PathCell)));
    if (!cell) {
        fclose(file);
        return VORN_E_NOMEM;
    }
    cell->file = file;
    vorn_io io{};
    io.user = cell;
    io.read = path_read;
    io.seek = path_seek;
    io.size = path_size;
    const int rc = add_track(e, &io, path, language, cell);
    if (rc < 0) close_path_cell(cell);
    return rc;
}
