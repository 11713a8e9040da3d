// Subtitle tracks read from outside the main input.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Releases an external track (its demuxer, I/O context, callback cell and,
// for a track added by path, its file) and its descriptor; *track becomes
// null. May run twice.
VORN_INTERNAL void vorn_track_release(vorn_track** track);
// Adds a subtitle track read through the host's callbacks (`name` the
// source name FFmpeg is given, null or "" for the default one), or from
// the file at `path`, as the engine's next stream, selected as the primary
// subtitle: its index, or a failure (recorded): VORN_E_NOT_FOUND (the file
// does not open), VORN_E_CONTAINER, VORN_E_NOMEM.
VORN_INTERNAL int vorn_track_add_io(vorn_engine* e, const vorn_io* io, const char* name, const char* language);
VORN_INTERNAL int vorn_track_add_path(vorn_engine* e, const char* path, const char* language);
