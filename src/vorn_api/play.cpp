// vorn_api, play: the furthest-behind pull of a player's loop in one call.
#include "vorn.h"

VORN_API int vorn_next_any(vorn_engine*, int* stream_index, vorn_sample*) {
    if (stream_index) *stream_index = -1;
    return VORN_E_UNSUPPORTED;
}
