// FFmpeg's log level as the library reads it from text: the one rule behind
// VORN_FFMPEG_LOG and vorn_set_log_level. The level and the route of lines
// to the host live in vorn_api/log.cpp; the environment is applied there too
// (vorn_apply_ffmpeg_log_env, declared with the engine's life in engine.h).
#pragma once

#include "vorn_util/visibility.h"

// FFmpeg's level for `text`: one of FFmpeg's names ("quiet", "panic",
// "fatal", "error", "warning", "info", "verbose", "debug", "trace"), as
// ffmpeg's -loglevel takes them, or a decimal number from -8 (quiet) to 56
// (trace) with no blanks around it. False, and `*level` untouched, for
// anything else.
VORN_INTERNAL bool vorn_log_level_from_text(const char* text, int* level);
