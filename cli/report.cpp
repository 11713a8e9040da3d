// vorn report: the page of report_page.cpp written to a file.
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "common/files.h"
#include "output.h"
#include "report_page.h"
#include "times.h"

namespace {

// The default name report.html and the closing status line are spelled out again in run_report, so
// a change to either belongs in both places.
constexpr const char kUsage[] =
    "usage: vorn report FILE [-o OUT.html] [--thumbs N] [--no-audio]\n"
    "                   [--config JSON]\n"
    "\n"
    "Writes one self-contained HTML page about FILE (to OUT, by default\n"
    "report.html): the information document as tables, a timeline per\n"
    "stream with every packet and key frame, the subtitle cues and the\n"
    "chapters as spans, the bit rate per second, the GOP lengths, the\n"
    "interleaving of the streams in the file (presentation time against\n"
    "demux order, with the largest lead of one stream over another), the\n"
    "audio envelope (RMS per 100 ms per channel) and a strip of N thumbnails\n"
    "at the chapter starts, or at even times without chapters. The packets\n"
    "are read once, in packet mode; only the envelope and the thumbnails are\n"
    "decoded. Bytes are the container's packet sizes. The page loads nothing\n"
    "from elsewhere; a small inline script shows values on hover. Prints one\n"
    "line when done:\n"
    "  report: PACKETS packets of STREAMS streams -> OUT (BYTES bytes)\n"
    "\n"
    "options:\n"
    "  -o OUT         the page to write (default report.html)\n"
    "  --thumbs N     thumbnails in the strip, 0 to 64 (default 8)\n"
    "  --no-audio     leave the audio out: no audio packets, no envelope\n"
    "  --config JSON  configuration text applied at open; JSON that does\n"
    "                 not parse is an error (exit 2)\n"
    "  --untrusted    for files from strangers (see vorn help)\n"
    "  --verbose      show FFmpeg's own warnings (by default only its errors)\n"
    "\n"
    "Exit status: 0 success, 1 the file does not open, has no video or audio\n"
    "stream, a read fails or OUT cannot be written, 2 a bad command line.\n";

// The flag tells whether an option takes a value: run_report reads the true ones with value() and
// asks has() for --no-audio.
constexpr OptionDef kOptions[] = {
    {"-o", true}, {"--thumbs", true}, {"--no-audio", false}, {"--config", true}};

// Has build_report make the whole page in memory before the output is opened, so a failed read
// leaves an existing report as it was. A nonzero status from the checks or from build_report is
// passed on unchanged.
int run_report(const Args& args) {
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    ReportRequest request;
    request.path = args.positional[0];
    const char* out_path = args.value("-o") ? args.value("-o") : "report.html";
    if (const char* text = args.value("--thumbs")) {
        const std::optional<int64_t> n = parse_digits(text);
        // The range is checked on the 64-bit number, before the cast to int could cut it. 0 is
        // accepted and gives a page without a thumbnail strip.
        if (!n || *n > kReportMaxThumbs)
            return usage_error(*args.command, "bad thumbnail count '%s' (0 to %d)", text, kReportMaxThumbs);
        request.thumbs = static_cast<int>(*n);
    }
    request.is_audio_left_out = args.has("--no-audio");
    request.config_json = args.value("--config");
    ReportPage page;
    if (const int rc = build_report(request, &page)) return rc;

    std::FILE* file = std::fopen(out_path, "wb");
    const bool is_written = file && std::fwrite(page.html.data(), 1, page.html.size(), file) == page.html.size();
    // The file is closed even after a short write, so the handle is not leaked. The result counts
    // because buffered bytes may reach the disk only here, and a full disk can first show at this
    // point.
    const bool is_closed = file && std::fclose(file) == 0;
    if (!is_written || !is_closed) {
        // Removes the partial page. When fopen itself failed, nothing was written and whatever
        // stands at out_path is left alone.
        if (file) std::remove(out_path);
        print_error("report: cannot write %s: %s", out_path, hosts::write_failure_reason(out_path).c_str());
        return kExitFailure;
    }
    // The counts cover the video and audio streams of the packet pass; subtitle streams and a
    // cover picture are not among them.
    std::printf("report: %zu packets of %zu streams -> %s (%zu bytes)\n", page.packets, page.streams, out_path,
                page.html.size());
    return kExitOk;
}

}  // namespace

const Command kReportCommand = {
    .name = "report",
    .summary = "write one self-contained HTML page about a file",
    .usage = kUsage,
    .options = kOptions,
    .run = run_report,
};
