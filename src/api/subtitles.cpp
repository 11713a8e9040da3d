// api, subtitles: cue delivery and external subtitle tracks (the pipeline's
// cues and external-track areas do the work).
#include "pipeline/cues.h"
#include "pipeline/external_track.h"

VORN_API int vorn_next_subtitle(vorn_engine* e, int index, vorn_sub_cue* cue) {
    if (!e || !cue) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    return vorn_cue_next(e, index, cue);
}

VORN_API int vorn_add_external_subtitle_io(vorn_engine* e, const vorn_io* io, const char* name, const char* language) {
    if (!e || !io || !io->read) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    return vorn_track_add_io(e, io, name, language);
}

VORN_API int vorn_add_external_subtitle(vorn_engine* e, const char* path, const char* language) {
    if (!e || !path) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    return vorn_track_add_path(e, path, language);
}
