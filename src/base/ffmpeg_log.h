// FFmpeg's process-wide log: the level as the library reads it from text
// (the one rule behind VORN_FFMPEG_LOG and vorn_set_log_level), the level
// taken from the environment, and the route of FFmpeg's lines to a host.
#pragma once

#include "vorn.h"
#include "base/visibility.h"

// FFmpeg's level for `text`: one of FFmpeg's names ("quiet", "panic",
// "fatal", "error", "warning", "info", "verbose", "debug", "trace"), as
// ffmpeg's -loglevel takes them, or a decimal number from -8 (quiet) to 56
// (trace) with no blanks around it. False, and `*level` untouched, for
// anything else.
VORN_INTERNAL bool vorn_log_level_from_text(const char* text, int* level);

// Sets FFmpeg's log level from VORN_FFMPEG_LOG, the first time it is called
// in the process; later calls do nothing. Every entry point that opens
// inputs calls it before FFmpeg is asked to.
VORN_INTERNAL void vorn_apply_ffmpeg_log_env();
// The host's level (text as vorn_log_level_from_text reads it): VORN_OK, or
// VORN_E_INVALID with the level unchanged. The variable is not read after
// this, so a later first open does not undo the host's choice.
VORN_INTERNAL int vorn_log_take_level(const char* name_or_number);
// Routes FFmpeg's lines to `callback` (null: back to FFmpeg's own printing).
// VORN_OK, VORN_E_NOMEM.
VORN_INTERNAL int vorn_log_route_to(vorn_log_fn callback, void* opaque);
