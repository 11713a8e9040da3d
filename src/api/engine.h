// The engine's life: its release and the record of the calling thread's
// last failed open.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Releases an engine and everything it owns. Runs when an open fails after
// the record was made; no exported call frees an engine that opened (its
// record stays readable for the life of the process), so only tests and
// fuzzers call it on a closed engine.
VORN_INTERNAL void vorn_free_instance(vorn_engine* e);
// The calling thread's last open (0 and "" after one that succeeded, and
// before any). `code` and `text` are what the engine recorded as it failed:
// the released engine takes them with it, so the library's own tests read
// them here (timeout, refusal, damage). `host_code` and `host_text` are what
// vorn_open_error() tells the host: "cannot open NAME: REASON", the reason
// worked out once the open failed (a missing file, a directory, ...), with
// the code of that reason.
struct vorn_open_failure_record {
    int code;
    char text[512];
    int host_code;
    char host_text[4096 + 512];  // room for a path as long as the system allows
};
extern thread_local vorn_open_failure_record vorn_open_failure;

