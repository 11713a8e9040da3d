// Times on the command line and in the tool's output. The engine counts in
// ticks of 100 ns; the command line's forms are the hosts' (common/).
#pragma once

#include <cstdint>
#include <string>

#include "common/time_text.h"

using hosts::kTicksPerSecond;
using hosts::kTimeForms;
using hosts::parse_digits;
using hosts::parse_time_ticks;

double ticks_to_seconds(int64_t ticks);

// Seconds with three decimals, "1.500".
std::string seconds_text(int64_t ticks);
