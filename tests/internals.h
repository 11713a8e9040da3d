// The library's internal headers, for the tests, fuzzers and benchmarks
// that look inside it; they link the library's objects, not libvorn.so.
#pragma once

#include "api/engine.h"
#include "base/annexb.h"
#include "base/image.h"
#include "base/text.h"
#include "base/ticks.h"
#include "engine/answer_ring.h"
#include "engine/config.h"
#include "engine/engine_record.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/convert.h"
#include "pipeline/cues.h"
#include "pipeline/decode.h"
#include "pipeline/decoder_setup.h"
#include "pipeline/external_track.h"
#include "pipeline/filters.h"
#include "pipeline/queues.h"
#include "pipeline/release.h"
#include "pipeline/seek.h"
#include "platform/d3d11_hooks.h"

// The code and message of the calling thread's last failed open.
inline const char* vorn_last_open_failure(int* code) {
    if (code) *code = vorn_open_failure.code;
    return vorn_open_failure.text;
}

// How many times the kind's graph was built (attempts, failed ones included)
// since its chain was set; -1 with no chain or no engine.
inline int vorn_filter_builds(const vorn_engine* e, int video) {
    if (!e) return -1;
    const vorn_filter* f = video ? e->vfilter : e->afilter;
    return f ? f->builds : -1;
}
