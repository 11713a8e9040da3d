// Time printing for the tool's output.
#include "times.h"

#include <cstdio>

double ticks_to_seconds(int64_t ticks) {
    // Both operands become doubles before the division, so fractions of a second survive: 15000000
    // ticks give 1.5.
    return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
}

std::string seconds_text(int64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ticks_to_seconds(ticks));
    return text;
}
