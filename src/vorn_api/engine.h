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
// The code and message of the calling thread's last open that answered null
// (0 and "" before any). The host sees only null; this copy outlives the
// released engine, so the library's own tests can tell the failures apart
// (timeout, refusal, damage).
struct vorn_open_failure_record {
    int code;
    char text[512];
};
extern thread_local vorn_open_failure_record vorn_open_failure;

// Sets FFmpeg's log level from VORN_FFMPEG_LOG, the first time it is called
// in the process; later calls do nothing. Every entry point that opens
// inputs calls it before FFmpeg is asked to.
VORN_INTERNAL void vorn_apply_ffmpeg_log_env();
