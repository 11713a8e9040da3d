// Times as the hosts read them from a command line. The engine counts in
// ticks of 100 ns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hosts {

constexpr int64_t kTicksPerSecond = 10000000;

// The forms parse_time_ticks reads, for usage errors.
constexpr const char* kTimeForms = "seconds, MM:SS.mmm or HH:MM:SS.mmm";

// Digits only, at least one: the value, or nothing when it has more digits
// than any time the engine can express needs.
std::optional<int64_t> parse_digits(std::string_view digits);

// A time on the command line, to ticks: seconds ("3.5", ".5"), MM:SS.mmm or
// HH:MM:SS.mmm, each with an optional leading '-'. Integer arithmetic keeps
// every decimal up to the seventh exact (a tick is 100 ns); further decimals
// are cut, as the engine itself truncates. Seconds after a colon, and minutes
// after hours, stay below 60. Nothing for anything else, exponents and
// "inf" included, or a time beyond the range of ticks.
std::optional<int64_t> parse_time_ticks(std::string_view text);

}  // namespace hosts
