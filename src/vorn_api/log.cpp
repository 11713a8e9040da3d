// vorn_api, log: FFmpeg's process-wide log routed to the host.
#include "vorn.h"

VORN_API int vorn_set_log_level(const char*) { return VORN_E_UNSUPPORTED; }

VORN_API int vorn_set_log_callback(vorn_log_fn, void*) { return VORN_E_UNSUPPORTED; }
