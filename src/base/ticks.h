// Times: ticks of 100 ns, the monotonic clock, and arithmetic held inside
// the int64 range. A leaf: it knows FFmpeg's rational type, no engine record.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "base/visibility.h"

VORN_INTERNAL int64_t vorn_now_ms();

// A tick value computed in double precision, truncated toward zero and held
// inside the int64 range (a damaged timestamp must not overflow the cast).
VORN_INTERNAL int64_t vorn_trunc_ticks(double ticks);
// Microseconds (the source's start time and duration) as ticks.
VORN_INTERNAL int64_t vorn_us_to_ticks(int64_t us);

// A time in time base `tb` as ticks: (num / den) * t * 10,000,000 in double
// precision, truncated toward zero. False (and 0) when num or den is not
// positive, so callers can put their own value in its place.
VORN_INTERNAL bool vorn_ticks(int64_t t, AVRational tb, int64_t* ticks);

// Sums and differences held inside the int64 range: damaged timestamps must
// not overflow, and sound times never come near the limits.
inline int64_t vorn_sat_add(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? (b < 0 ? INT64_MIN : INT64_MAX) : r;
}
inline int64_t vorn_sat_sub(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}
