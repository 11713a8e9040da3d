// The library's internal headers, for the tests, fuzzers and benchmarks
// that look inside it; they link the library's objects, not libvorn.so.
#pragma once

#include "vorn_api/annexb.h"
#include "vorn_api/engine.h"
#include "vorn_api/host_io.h"
#include "vorn_core/convert.h"
#include "vorn_core/decode.h"
#include "vorn_core/queues.h"
#include "vorn_core/seek.h"
#include "vorn_core/setup.h"
#include "vorn_d3d11/hooks.h"
#include "vorn_records.h"
#include "vorn_subs/cues.h"
#include "vorn_subs/external.h"
#include "vorn_tools/filters.h"
#include "vorn_tools/image.h"
#include "vorn_util/answers.h"
#include "vorn_util/config.h"
#include "vorn_util/errors.h"
#include "vorn_util/streams.h"
#include "vorn_util/text.h"
#include "vorn_util/ticks.h"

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
