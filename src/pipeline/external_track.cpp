// pipeline, external tracks: subtitle tracks from outside the main input (a file,
// or the host's own callbacks), each read by a demuxer of its own.
// Uses the records, base (text), the engine (errors, stream accessors),
// the host I/O of input and the subtitle decoder set-up and start offset.
#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/dict.h>
}

#include "base/av_ptr.h"
#include "base/text.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/decoder_setup.h"
#include "pipeline/external_track.h"
#include "pipeline/release.h"

namespace {

constexpr int kMaxStreams = 64;
constexpr const char* kDefaultTrackName = "vorn://subtitle";

// A file opened by path for a track, kept open for as long as the track
// reads it: demuxers that read lazily go back to it long after the add.
struct PathCell {
    FILE* file;
};

// What the track's I/O context reads through: a copy of the host's table
// (the host's own may be gone once the add returns), the count of bytes
// read, and the path form's file, closed with the track.
struct ExtCell {
    vorn_io io;
    int64_t bytes;
    vorn_host_source source;
    PathCell* owned_file;
};

void close_path_cell(PathCell* cell) {
    if (!cell) return;
    if (cell->file) fclose(cell->file);
    free(cell);
}

// A cell not yet handed to a track: its file (if any) is still the caller's.
struct CellFree {
    void operator()(ExtCell* cell) const noexcept { free(cell); }
};
using CellPtr = std::unique_ptr<ExtCell, CellFree>;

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

// The track's descriptor: what a container's stream would tell of it.
vorn_track* new_track(const AVStream* chosen) {
    auto* track = static_cast<vorn_track*>(calloc(1, sizeof(vorn_track)));
    if (!track) return nullptr;
    track->par = avcodec_parameters_alloc();
    if (!track->par || avcodec_parameters_copy(track->par, chosen->codecpar) < 0) {
        vorn_track_release(&track);
        return nullptr;
    }
    track->time_base = chosen->time_base;
    track->start_time = chosen->start_time;
    return track;
}

// The stream record of a new track, in the table's next place; the table of
// pointers grows, the records stay where they are.
vorn_stream* new_record(vorn_engine* e) {
    auto* grown = static_cast<vorn_stream**>(
        realloc(e->streams, static_cast<size_t>(e->nb_streams + 1) * sizeof(vorn_stream*)));
    if (!grown) return nullptr;
    e->streams = grown;
    return static_cast<vorn_stream*>(calloc(1, sizeof(vorn_stream)));
}

int fail_add(vorn_engine* e, int code, const char* message) {
    vorn_set_err(e, code, "%s", message);
    return code;
}

int add_track(vorn_engine* e, const vorn_io* io, const char* name, const char* language, PathCell* file) {
    if (e->nb_streams >= kMaxStreams) return fail_add(e, VORN_E_NOMEM, "no room for another stream");
    constexpr const char* kNoMemory = "out of memory";
    CellPtr cell(static_cast<ExtCell*>(calloc(1, sizeof(ExtCell))));
    if (!cell) return fail_add(e, VORN_E_NOMEM, kNoMemory);
    cell->io = *io;
    // No deadline: a track read through its own callbacks is the host's to
    // keep responsive, and the engine's deadline does not apply.
    cell->source = {&cell->io, nullptr, &cell->bytes};
    const int bufsize = e->cfg.file_stream_read_size > 0 ? e->cfg.file_stream_read_size : 16384;
    const bool named = name && *name;
    char url[512];
    vorn_copy_text(url, sizeof url, named ? name : kDefaultTrackName);
    char lang[32];
    vorn_copy_text(lang, sizeof lang, language ? language : "");

    // Declared before the demuxer, so that the demuxer goes first.
    AvioPtr avio(vorn_host_avio(bufsize, &cell->source));
    if (!avio) return fail_add(e, VORN_E_NOMEM, kNoMemory);
    InputPtr fmt(avformat_alloc_context());
    if (!fmt) return fail_add(e, VORN_E_NOMEM, kNoMemory);
    // No interrupt callback, for the same reason.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->pb = avio.get();
    if (!vorn_refuse_nested(fmt.get())) return fail_add(e, VORN_E_NOMEM, kNoMemory);
    // avformat_open_input frees the context on failure; the I/O context stays ours.
    // The engine's limits hold for its tracks too (the demuxers allowed, the
    // stream count); the bytes are data, as for a callback source.
    AVDictionary* options = nullptr;
    if (!vorn_source_options(e, nullptr, &options)) {
        av_dict_free(&options);
        return fail_add(e, VORN_E_NOMEM, kNoMemory);
    }
    AVFormatContext* opened = fmt.release();
    const int rc = avformat_open_input(&opened, url, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return fail_add(e, VORN_E_CONTAINER, "external subtitle: open failed");
    fmt.reset(opened);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return fail_add(e, VORN_E_CONTAINER, "external subtitle: probe failed");
    int chosen = -1;
    for (unsigned i = 0; i < fmt->nb_streams && chosen < 0; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) chosen = static_cast<int>(i);
    if (chosen < 0) return fail_add(e, VORN_E_CONTAINER, "no subtitle stream");
    // The other streams of the track's input are never delivered.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != chosen) fmt->streams[i]->discard = AVDISCARD_ALL;
    vorn_track* track = new_track(fmt->streams[chosen]);
    if (!track) return fail_add(e, VORN_E_NOMEM, kNoMemory);
    // From here the track owns the demuxer, its I/O context and the cell.
    track->fmt = fmt.release();
    track->avio = avio.release();
    track->cell = cell.release();
    track->stream_index = chosen;
    if ((lang[0] && av_dict_set(&track->metadata, "language", lang, 0) < 0) ||
        av_dict_set(&track->metadata, "title", named ? name : "external", 0) < 0) {
        vorn_track_release(&track);
        return fail_add(e, VORN_E_NOMEM, kNoMemory);
    }
    vorn_stream* s = new_record(e);
    if (!s) {
        vorn_track_release(&track);
        return fail_add(e, VORN_E_NOMEM, kNoMemory);
    }
    s->track = track;
    s->index = e->nb_streams;
    s->kind = VORN_KIND_SUBTITLE;
    s->selected = 1;
    s->sample_mode = 1;
    s->start_ticks = vorn_subtitle_offset(track->fmt);
    s->bitmap = vorn_is_bitmap_subtitle(track->par->codec_id) ? 1 : 0;
    // A track without decoder is kept; it yields no cues.
    if (vorn_sub_init(e, s) == VORN_E_NOMEM) {
        vorn_stream_release(&s);  // the track, its demuxer and its cell with it
        return fail_add(e, VORN_E_NOMEM, kNoMemory);
    }
    // From here the track closes the path form's file; before, a failed add
    // leaves it to the caller.
    static_cast<ExtCell*>(track->cell)->owned_file = file;
    e->streams[e->nb_streams] = s;
    e->sel_sub = e->nb_streams;
    return e->nb_streams++;
}

}  // namespace

void vorn_track_release(vorn_track** track) {
    vorn_track* t = *track;
    if (!t) return;
    // The demuxer goes before the I/O context it reads through, and that
    // before the cell it reads from.
    avformat_close_input(&t->fmt);
    vorn_host_avio_free(&t->avio);
    if (auto* cell = static_cast<ExtCell*>(t->cell)) {
        close_path_cell(cell->owned_file);
        free(cell);
    }
    avcodec_parameters_free(&t->par);
    av_dict_free(&t->metadata);
    free(t);
    *track = nullptr;
}

int vorn_track_add_io(vorn_engine* e, const vorn_io* io, const char* name, const char* language) {
    return add_track(e, io, name, language, nullptr);
}

int vorn_track_add_path(vorn_engine* e, const char* path, const char* language) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        vorn_set_err(e, VORN_E_NOT_FOUND, "cannot open %s", path);
        return VORN_E_NOT_FOUND;
    }
    auto* cell = static_cast<PathCell*>(calloc(1, sizeof(PathCell)));
    if (!cell) {
        fclose(file);
        return fail_add(e, VORN_E_NOMEM, "out of memory");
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
