// engine, errors: the result texts and the engine's last-error slot.
// Uses the records only.
#include <cstdarg>
#include <cstdio>

#include "engine/engine_record.h"
#include "engine/errors.h"

// ---- result codes ------------------------------------------------------------

const char* vorn_err_str(int code) {
    switch (code) {
        case VORN_OK: return "ok";
        case VORN_EOF: return "end of stream";
        case VORN_E_TRANSPORT: return "transport failure";
        case VORN_E_CONTAINER: return "unrecognised or unopenable container";
        case VORN_E_DECODER: return "no usable decoder";
        case VORN_E_INVALID: return "invalid argument";
        case VORN_E_NOMEM: return "out of memory";
        case VORN_E_NOT_FOUND: return "not found";
        case VORN_E_SEEK: return "seek failed";
        case VORN_E_STATE: return "invalid state";
        case VORN_E_UNSUPPORTED: return "unsupported";
        case VORN_E_CLOSED: return "engine closed";
        case VORN_E_IO: return "io callback error";
        default: return "unknown error";
    }
}

void vorn_set_err(vorn_engine* e, int code, const char* format, ...) {
    if (!e) return;
    e->error.code = code;
    if (!format) {
        vorn_copy_text(e->error.msg, sizeof e->error.msg, vorn_err_str(code));
        return;
    }
    // Formatted a few bytes past the slot, so that the copy sees whether its
    // cut would split a character (a file name in the text, say).
    char text[sizeof e->error.msg + 4];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(text, sizeof text, format, ap) < 0) text[0] = '\0';
    va_end(ap);
    vorn_copy_text(e->error.msg, sizeof e->error.msg, text);
}
