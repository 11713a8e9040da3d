// api, log: the host's choices for FFmpeg's process-wide log, its level and
// the route of its lines (base/ffmpeg_log.cpp does the work).
#include "vorn.h"
#include "base/ffmpeg_log.h"

VORN_API int vorn_set_log_level(const char* name_or_number) {
    if (!name_or_number) return VORN_E_INVALID;
    return vorn_log_take_level(name_or_number);
}

VORN_API int vorn_set_log_callback(vorn_log_fn callback, void* opaque) { return vorn_log_route_to(callback, opaque); }
