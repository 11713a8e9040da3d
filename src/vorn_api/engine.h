// The engine's life: its release, and FFmpeg's log level from the
// environment, which every entry point that opens inputs sets first.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Releases an engine and everything it owns. Runs when an open fails after
// the record was made; no exported call frees an engine that opened (its
// record stays readable for the life of the process), so only tests and
// fuzzers call it on a closed engine.
VORN_INTERNAL void vorn_free_instance(vorn_engine* e);
// The code and message recorded by the calling thread's last open that
// answered null (0 and "" before any); the text lives until that thread's
// next failed open. For the library's tests: a failed open frees its record.
VORN_INTERNAL const char* vorn_last_open_failure(int* code);

// Sets FFmpeg's log level from VORN_FFMPEG_LOG, the first time it is called
// in the process; later calls do nothing. Every entry point that opens
// inputs calls it before FFmpeg is asked to.
VORN_INTERNAL void vorn_apply_ffmpeg_log_env();
