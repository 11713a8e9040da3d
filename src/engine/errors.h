// The result texts and the engine's last-error slot.
#pragma once

#include "base/visibility.h"

struct vorn_engine;

VORN_INTERNAL const char* vorn_err_str(int code);
// Records `code` and its message in the engine's slot: the formatted text,
// or the code's own text when `format` is null. Nothing with a null engine.
VORN_INTERNAL void vorn_set_err(vorn_engine* e, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
