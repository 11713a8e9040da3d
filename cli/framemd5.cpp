// vorn framemd5: the engine's per-frame checksum report of a video stream,
// on stdout.
#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "engines.h"
#include "times.h"

#include "common/ffmpeg_log.h"

namespace {

// Checks the command line, opens the media, settles on one video stream and has the engine push
// its checksum report to stdout piece by piece. The stream index comes either from --stream,
// confirmed by selecting it, or from the engine's own selection at open. ReportSink is the state
// shared between run_framemd5() and the callback write_piece(): the callback records a failed
// write there, and the command reads it once the report call has returned. Text goes out as it
// arrives, so a run that fails midway can leave a partial report on stdout beside a non-zero exit
// status.
constexpr const char kUsage[] =
    "usage: vorn framemd5 FILE [--stream N] [--pix-fmt NAME] [--config JSON]\n"
    "\n"
    "Decodes a video stream of FILE from its start to its end and prints the\n"
    "engine's framemd5 report (version 2) on stdout: a few '#' header lines,\n"
    "then one line per frame\n"
    "  STREAM, DTS, PTS, DURATION, SIZE, MD5\n"
    "with SIZE the bytes of the decoded picture and MD5 their checksum. The\n"
    "SIZE and MD5 columns are those of\n"
    "  ffmpeg -i FILE -map 0:v:0 -f framemd5 -\n"
    "and, with --pix-fmt NAME, of the same with -pix_fmt NAME -sws_flags\n"
    "bilinear.\n"
    "\n"
    "options:\n"
    "  --stream N      the video stream with index N (as 'vorn open' lists it)\n"
    "                  instead of the one the engine chose at open\n"
    "  --pix-fmt NAME  convert every frame to the FFmpeg pixel format NAME\n"
    "                  (gray, rgb24, yuv444p, ...) before hashing it\n"
    "  --config JSON   configuration text applied at open; JSON that does\n"
    "                  not parse is an error (exit 2)\n"
    VORN_HOSTS_VERBOSE_HELP("       ")
    "\n"
    "Exit status: 0 success, 1 the file does not open, has no video stream,\n"
    "stream N is not a video stream, decoding or writing the report fails,\n"
    "2 a bad command line (a bad N, a pixel format FFmpeg does not know).\n";

constexpr OptionDef kOptions[] = {{"--stream", true}, {"--pix-fmt", true}, {"--config", true}};

struct ReportSink {
    bool is_failed = false;
};

// The callback returns nothing, so a short write is remembered in the sink instead. After the
// first one every later piece is dropped, which keeps text from resuming after a gap.
void write_piece(void* user, const char* text, int64_t length) {
    auto* sink = static_cast<ReportSink*>(user);
    if (sink->is_failed || length <= 0) return;
    const auto size = static_cast<size_t>(length);
    if (std::fwrite(text, 1, size, stdout) != size) sink->is_failed = true;
}

int run_framemd5(const Args& args) {
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    const char* path = args.positional[0];
    std::optional<int> stream;
    if (const char* text = args.value("--stream")) {
        const std::optional<int64_t> n = parse_digits(text);
        // The bound is checked before the cast to int: 2147483647 passes, while 2147483648 is a
        // usage error rather than a changed index.
        if (!n || *n > INT32_MAX) return usage_error(*args.command, "bad stream index '%s'", text);
        stream = static_cast<int>(*n);
    }
    // The name itself is the engine's to check (it knows FFmpeg's names), in
    // the report call; an empty one would mean the decoder's format there.
    const char* pixel_format = args.value("--pix-fmt");
    if (pixel_format && !*pixel_format) return usage_error(*args.command, "--pix-fmt needs a name");

    const char* user_json = args.value("--config");
    EnginePtr engine = open_media(path, user_json);
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, user_json)) return kExitUsage;

    int index = -1;
    if (stream) {
        index = vorn_select_stream(e, "video", *stream);
        // Compared with the requested index, not just with zero, so that no answer other than
        // stream N itself leads to a report.
        if (index != *stream) {
            print_error("framemd5: stream %d is not a video stream", *stream);
            return kExitFailure;
        }
    } else {
        index = vorn_stream_selected(e, "video");
        if (index < 0) {
            print_error("framemd5: %s has no video stream", path);
            return kExitFailure;
        }
    }

    ReportSink sink;
    const int rc = vorn_framemd5(e, index, pixel_format, write_piece, &sink);
    // stdout may be buffered, so fwrite() can accept bytes whose write fails only here. Flushing
    // before the exit status is chosen lets such a failure still change it.
    const bool is_flushed = std::fflush(stdout) == 0;
    // The stream is a video stream and the sink is set, so the engine
    // refuses nothing else as invalid; it emits nothing when it refuses.
    if (rc == VORN_E_INVALID && pixel_format)
        return usage_error(*args.command, "unknown pixel format '%s'", pixel_format);
    if (rc < 0) {
        print_error("framemd5: stream %d: %s", index, pull_failure(e, rc).c_str());
        return kExitFailure;
    }
    // Reached only when the engine succeeded: if decoding and writing both fail, the decoding
    // failure is the one printed.
    if (sink.is_failed || !is_flushed) {
        print_error("framemd5: cannot write the report");
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

const Command kFramemd5Command = {
    .name = "framemd5",
    .summary = "print the per-frame checksum report of a video stream",
    .usage = kUsage,
    .options = kOptions,
    .run = run_framemd5,
};
