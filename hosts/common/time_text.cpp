/*
 * Turns command line times into ticks with integers alone. parse_time_ticks strips the sign,
 * splits at the colons, reads the decimals as ticks, then adds the fields up from the right, with
 * parse_digits checking each whole number.
 */
#include "common/time_text.h"

#include <vector>

namespace hosts {
namespace {

constexpr int kTickDecimals = 7;

}  // namespace

std::optional<int64_t> parse_digits(std::string_view digits) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow int64_t.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

std::optional<int64_t> parse_time_ticks(std::string_view text) {
    const bool is_negative = !text.empty() && text.front() == '-';
    if (is_negative) text.remove_prefix(1);

    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        const size_t colon = text.find(':', at);
        fields.push_back(
            text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (fields.size() > 3) return std::nullopt;

    // The last field holds the seconds and their decimals.
    const std::string_view last = fields.back();
    const size_t dot = last.find('.');
    const std::string_view whole = last.substr(0, dot);
    const std::string_view decimals =
        dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);
    if (dot != std::string_view::npos && decimals.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (whole.empty() && decimals.empty()) return std::nullopt;
    int64_t fraction_ticks = 0;
    // Short decimals are padded with zeros and long ones cut: ".5" gives 5000000 ticks.
    for (size_t i = 0; i < static_cast<size_t>(kTickDecimals); ++i)
        fraction_ticks = fraction_ticks * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);

    const bool has_colon = fields.size() > 1;
    // ".5" counts as 0 whole seconds, but "1:.5" is refused because parse_digits rejects the empty
    // field.
    std::optional<int64_t> seconds = whole.empty() && !has_colon ? 0 : parse_digits(whole);
    if (!seconds || (has_colon && (whole.size() > 2 || *seconds >= 60))) return std::nullopt;
    int64_t total_s = *seconds;
    int64_t unit_s = 60;
    // Runs from the field left of the seconds to the first: "1:02:03" adds 2 * 60, then 1 * 3600,
    // to 3 and gives 3723.
    for (size_t i = fields.size() - 1; i-- > 0; unit_s *= 60) {
        const std::optional<int64_t> value = parse_digits(fields[i]);
        const bool is_minutes_under_hours = fields.size() == 3 && i == 1;
        if (!value || (is_minutes_under_hours && (fields[i].size() > 2 || *value >= 60))) return std::nullopt;
        // Dividing the room that is left, instead of multiplying first, keeps the check itself
        // from overflowing.
        if (*value > (INT64_MAX / kTicksPerSecond - total_s) / unit_s) return std::nullopt;
        total_s += *value * unit_s;
    }
    // Plain seconds skip the loop, so this is their only range check.
    if (total_s > (INT64_MAX - fraction_ticks) / kTicksPerSecond) return std::nullopt;
    const int64_t ticks = total_s * kTicksPerSecond + fraction_ticks;
    return is_negative ? -ticks : ticks;
}

}  // namespace hosts
