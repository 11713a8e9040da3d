/*
 * Turns the comma-separated text of --streams and --select into vectors, each in one scan from
 * left to right. An item is appended only once it has passed its checks. The first bad one ends
 * the scan with a message and leaves the earlier items in the vector, so the vector is complete
 * only when the answer is empty.
 */
#include "play_lists.h"

#include <algorithm>
#include <string_view>

std::string parse_stream_list(const char* text, std::vector<int>& indices) {
    const std::string_view list(text);
    size_t at = 0;
    while (true) {
        // The last item has no comma, so npos becomes the list's size: for "0,3" comma is 1, then
        // 3, which ends the scan.
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view item = list.substr(at, comma - at);
        // Six digits at most keep std::stoi in range. A trailing comma gives an empty item,
        // refused here.
        if (item.empty() || item.size() > 6 || item.find_first_not_of("0123456789") != std::string_view::npos)
            return "bad stream index '" + std::string(item) + "' in --streams";
        const int index = std::stoi(std::string(item));
        if (std::find(indices.begin(), indices.end(), index) != indices.end())
            return "stream " + std::to_string(index) + " given twice in --streams";
        indices.push_back(index);
        if (comma == list.size()) return "";
        at = comma + 1;
    }
}

std::string parse_select_list(const char* text, std::vector<Selection>& selections) {
    const std::string_view list(text);
    size_t at = 0;
    while (true) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view item = list.substr(at, comma - at);
        const size_t equals = item.find('=');
        // Without '=' the whole item is the kind, and the empty number fails the index check
        // below.
        const std::string_view kind = item.substr(0, equals);
        if (kind != "video" && kind != "audio" && kind != "subtitle" && kind != "subtitle2")
            return "unknown stream kind '" + std::string(kind) +
                   "' in --select (video, audio, subtitle or subtitle2)";
        const std::string_view number = equals == std::string_view::npos ? "" : item.substr(equals + 1);
        const bool is_negative = !number.empty() && number.front() == '-';
        const std::string_view digits = number.substr(is_negative ? 1 : 0);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return "bad index '" + std::string(number) + "' for " + std::string(kind) + " in --select";
        if (std::any_of(selections.begin(), selections.end(),
                        [&](const Selection& s) { return s.kind == kind; }))
            return std::string(kind) + " given twice in --select";
        const int index = std::stoi(std::string(digits));
        selections.push_back({std::string(kind), is_negative ? -index : index});
        if (comma == list.size()) return "";
        at = comma + 1;
    }
}
