// api, seeking: the accurate and the fast seek, and the position. A seek
// records why it failed, its closed check too. Uses the records, the
// operation deadline of input and the pipeline's seek.
#include "pipeline/seek.h"
#include "engine/errors.h"
#include "input/host_io.h"

namespace {

// The host's seek, accurate (fast 0) or to a key frame near the target.
int host_seek(vorn_engine* e, int64_t ticks, int fast, int64_t* position) {
    if (!e) return VORN_E_INVALID;
    vorn_arm_deadline(e);
    if (e->closed) {
        // Recorded: the last error would otherwise tell of something older.
        vorn_set_err(e, VORN_E_CLOSED, nullptr);
        return VORN_E_CLOSED;
    }
    e->calls.in_seek = 1;
    const int rc = vorn_seek_to(e, ticks, fast, position);
    e->calls.in_seek = 0;
    return rc;
}

}  // namespace

VORN_API int vorn_seek(vorn_engine* e, int64_t ticks, int64_t* position) {
    return host_seek(e, ticks, 0, position);
}

VORN_API int vorn_seek_fast(vorn_engine* e, int64_t ticks, int64_t* position) {
    return host_seek(e, ticks, 1, position);
}

VORN_API int64_t vorn_position_ticks(vorn_engine* e) { return e ? e->position_ticks : 0; }
