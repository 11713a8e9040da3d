// api, stream selection and per-stream settings. Selecting marks a
// stream selected and lets the demuxer deliver its packets again, but never
// deselects or sets up a decoder (every playable stream got its decoder at
// open); a stream first selected now trades its one-thread decoder for one
// with the configured threads. Before the host has pulled a sample it is bookkeeping alone; once
// the host plays, a video or audio stream that becomes the selection joins
// at the position (the seek area reads its packets again from there, and
// the streams that stay lose and repeat nothing). None of these calls
// records an error message; the return value is the whole answer, and none
// checks for a closed engine: after close the stream table is empty, so every
// non-negative index is simply not found.
// Uses the records, the engine (stream lookup, kind names), and the
// pipeline's seek area and decoder set-up.
#include "engine/streams.h"
#include "pipeline/decoder_setup.h"
#include "pipeline/seek.h"

namespace {

// The engine's selection slot for a kind text, or null for a text that is not
// one of the three kinds (compared byte for byte: "Video" is not a kind).
int32_t* selection_slot(vorn_engine* e, const char* kind, int* kind_code) {
    *kind_code = vorn_kind_parse(kind);
    switch (*kind_code) {
        case VORN_KIND_VIDEO: return &e->sel_video;
        case VORN_KIND_AUDIO: return &e->sel_audio;
        case VORN_KIND_SUBTITLE: return &e->sel_sub;
        default: return nullptr;
    }
}

// Stores `index` in `*slot`. A negative index means "none" and is stored and
// returned as given, leaving every stream flag alone. A non-negative index
// must name a stream of `kind`, which becomes selected; the stream chosen
// before stays selected, so its queue keeps filling and it can still be read.
int apply_selection(vorn_engine* e, int32_t* slot, int kind, int index) {
    if (index < 0) {
        *slot = index;
        return index;
    }
    vorn_stream* s = vorn_stream_at(e, index);
    if (!s || s->kind != kind) return VORN_E_NOT_FOUND;
    s->selected = 1;
    if (vorn_stream_take_threads(e, s) == VORN_E_NOMEM) return VORN_E_NOMEM;
    // The demuxer skips AVDISCARD_ALL streams outright; without this the
    // stream's packets would never reach its queue.
    vorn_set_discard(s, AVDISCARD_DEFAULT);
    const bool joins = e->calls.pulls_samples && !e->closed && *slot != index && kind != VORN_KIND_SUBTITLE;
    const vorn_stream* replaced = vorn_stream_at(e, *slot);
    if (*slot != index) vorn_play_forget(s);  // the play loop takes it up afresh
    *slot = index;
    // A switch while playing: without this the stream would start at the
    // demuxer's read point, past the position by what the queues hold.
    if (joins && vorn_seek_join(e, s, replaced) == VORN_E_NOMEM) return VORN_E_NOMEM;
    return index;
}

}  // namespace

VORN_API int vorn_select_stream(vorn_engine* e, const char* kind, int index) {
    if (!e) return VORN_E_INVALID;
    if (!kind) return VORN_E_INVALID;
    int kind_code = 0;
    int32_t* slot = selection_slot(e, kind, &kind_code);
    if (!slot) return VORN_E_INVALID;
    return apply_selection(e, slot, kind_code, index);
}

VORN_API int vorn_stream_selected(vorn_engine* e, const char* kind) {
    if (!e) return VORN_E_INVALID;
    if (!kind) return VORN_E_INVALID;
    int kind_code = 0;
    const int32_t* slot = selection_slot(e, kind, &kind_code);
    if (!slot) return VORN_E_INVALID;
    return *slot;
}

VORN_API int vorn_set_subtitle_index(vorn_engine* e, int which, int index) {
    if (!e) return VORN_E_INVALID;
    int32_t* slot = which ? &e->sel_sub2 : &e->sel_sub;
    return apply_selection(e, slot, VORN_KIND_SUBTITLE, index);
}

VORN_API int vorn_set_subtitle_delay(vorn_engine* e, int64_t ticks) {
    if (!e) return VORN_E_INVALID;
    e->sub_delay_ticks = ticks;  // the configured default_delay_ticks stays as it was
    return VORN_OK;
}

VORN_API int64_t vorn_subtitle_delay(vorn_engine* e) { return e ? e->sub_delay_ticks : 0; }

// The override only changes the rate the information reports; timestamps and
// durations keep following the stream's own time base. Any kind and any
// value are taken as given: the reports decide what to show.
VORN_API int vorn_set_fps_override(vorn_engine* e, int index, double fps) {
    if (!e) return VORN_E_INVALID;
    vorn_stream* s = vorn_stream_at(e, index);
    if (!s) return VORN_E_NOT_FOUND;
    s->fps_override_set = 1;
    s->fps_override = fps;
    return VORN_OK;
}
