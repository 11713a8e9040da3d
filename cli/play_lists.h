// The lists of `vorn play`'s command line: --streams and --select.
#pragma once

#include <string>
#include <vector>

// "0,3" -> {0, 3}. Answers an empty text when the list reads, else why not.
std::string parse_stream_list(const char* text, std::vector<int>& indices);

// --select video=N,audio=M,subtitle=K,subtitle2=L: the selections to make,
// in the order given.
struct Selection {
    std::string kind;
    int index;
};

// Answers an empty text when the list reads, else why not.
std::string parse_select_list(const char* text, std::vector<Selection>& selections);
