// vorn_tools: operations beside playback, and the host's filter chains.
#include "vorn_internal.h"

int vorn_filter_set(vorn_engine* e, int, const char*) { return e ? VORN_OK : VORN_E_INVALID; }
int vorn_filter_apply(vorn_engine*, int, AVFrame**) { return VORN_OK; }
void vorn_filter_free(vorn_filter** slot) { *slot = nullptr; }
