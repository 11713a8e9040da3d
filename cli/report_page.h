// The report page: one self-contained HTML page about a media file, built on
// the engine alone. The vorn tool's `report` writes it to a file; the Python
// package compiles the same code into its extension for vorn.report().
#pragma once

#include <cstddef>
#include <string>

constexpr int kReportMaxThumbs = 64;
constexpr int kReportDefaultThumbs = 8;

struct ReportRequest {
    const char* path = nullptr;
    int thumbs = kReportDefaultThumbs;  // 0 to kReportMaxThumbs
    bool is_audio_left_out = false;     // no audio packets, no envelope
    const char* config_json = nullptr;  // the user's configuration text, or null
};

struct ReportPage {
    std::string html;
    size_t packets = 0;  // read in the packet pass
    size_t streams = 0;  // video and audio streams read
};

// Builds the page of request.path. Answers 0 with *page filled, 1 when the
// file does not open, has no video or audio stream or a read fails, 2 for a
// configuration text that does not parse; the reason is printed to stderr
// under "report:". A progress line shows on a terminal while it reads.
int build_report(const ReportRequest& request, ReportPage* page);
