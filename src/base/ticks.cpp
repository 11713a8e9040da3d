// base, ticks: the monotonic clock and times as ticks of 100 ns.
// Uses nothing of the other areas.
#include <cstdint>
#include <ctime>

#include "base/ticks.h"

int64_t vorn_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t vorn_trunc_ticks(double ticks) {
    // 2^63 is exactly representable; anything at or beyond it (or NaN) saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(ticks < kLimit)) return ticks != ticks ? 0 : INT64_MAX;
    if (!(ticks > -kLimit)) return INT64_MIN;
    return static_cast<int64_t>(ticks);
}

int64_t vorn_us_to_ticks(int64_t us) { return vorn_trunc_ticks(static_cast<double>(us) * 10000000.0 / 1000000.0); }


bool vorn_ticks(int64_t t, AVRational tb, int64_t* ticks) {
    if (tb.num <= 0 || tb.den <= 0) {
        *ticks = 0;
        return false;
    }
    *ticks = vorn_trunc_ticks(static_cast<double>(tb.num) / static_cast<double>(tb.den) * static_cast<double>(t) *
                              10000000.0);
    return true;
}
