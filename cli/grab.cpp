// vorn grab: one frame of a file at a time, written as a PNG or BMP picture
// by the engine.
#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "times.h"

#include "common/files.h"
#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn grab FILE TIME OUT.png|OUT.bmp [--fast] [--config JSON]\n"
    "\n"
    "Seeks FILE to TIME and writes the video frame shown there to OUT: a\n"
    "PNG picture, or a BMP one when OUT ends in .bmp. TIME is seconds (3.5,\n"
    ".5) or MM:SS.mmm or HH:MM:SS.mmm. The frame is the one a player shows\n"
    "at TIME: the last to start at or before it (its display reaching TIME),\n"
    "else the first after it. The picture is the decoder's, at the stream's\n"
    "own size, as FFmpeg converts it to RGB. Prints\n"
    "  grab T: OUT\n"
    "with T the TIME in seconds. OUT is replaced when it exists.\n"
    "\n"
    "options:\n"
    "  --fast          seek the engine's fast way, to a key frame near TIME,\n"
    "                  and take the frame at TIME from there: the first frame\n"
    "                  after TIME when that key frame lies after it (an\n"
    "                  accurate seek when the configuration's\n"
    "                  \"general\":{\"fast_seek\":false})\n"
    "  --config JSON   configuration text applied at open; JSON that does\n"
    "                  not parse is an error (exit 2)\n"
    VORN_HOSTS_VERBOSE_HELP("       ")
    "\n"
    "Exit status: 0 success, 1 the file does not open, has no video stream,\n"
    "no frame reaches TIME (vorn: grab: no frame at T; OUT is not written)\n"
    "or OUT cannot be written, 2 a bad command line (a bad TIME, an OUT that\n"
    "ends in neither .png nor .bmp).\n";

constexpr OptionDef kOptions[] = {{"--fast", false}, {"--config", true}};

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The engine writes BMP for a name ending in .bmp or .BMP and PNG for any
// other; the tool asks for one of the two endings, so a name such as out.jpg
// does not quietly become a PNG file under that name.
bool is_picture_name(std::string_view path) {
    return ends_with(path, ".png") || ends_with(path, ".PNG") || ends_with(path, ".bmp") ||
           ends_with(path, ".BMP");
}

int run_grab(const Args& args) {
    if (const int rc = expect_positionals(args, {"FILE", "TIME", "OUT"})) return rc;
    const char* path = args.positional[0];
    const char* time_text = args.positional[1];
    const char* out_path = args.positional[2];
    const std::optional<int64_t> target_ticks = parse_time_ticks(time_text);
    if (!target_ticks) return usage_error(*args.command, "bad time '%s' (%s)", time_text, kTimeForms);
    if (!is_picture_name(out_path))
        return usage_error(*args.command, "OUT must end in .png or .bmp: '%s'", out_path);

    const char* user_json = args.value("--config");
    // A grab decodes up to a GOP, so it keeps the library's decoder threads
    // (one per core) rather than the one thread of the commands that decode
    // nothing. Measured, grab at 7.3 s, max_decoder_threads 0 / 1 / 2:
    //   1080p H.264, GOP 250:  2 cores 566 / 813 / 518 ms, 15 cores 390 / 908 / 539 ms
    //   the 640x360 sample:    2 cores  85 /  87 /  97 ms, 15 cores  98 /  90 /  82 ms
    // One thread loses up to 2.3 times on large pictures and gains nothing
    // measurable on small ones, where the few milliseconds of setting up
    // threads are lost in the decoding.
    EnginePtr engine = open_media(path, user_json);
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, user_json)) return kExitUsage;
    if (vorn_stream_selected(e, "video") < 0) {
        print_error("grab: %s has no video stream", path);
        return kExitFailure;
    }

    const int is_accurate = args.has("--fast") ? 0 : 1;
    const int rc = vorn_grab_frame_to_file(e, *target_ticks, is_accurate, out_path);
    const std::string target = seconds_text(*target_ticks);
    switch (rc) {
        case VORN_OK:
            std::printf("grab %s: %s\n", target.c_str(), out_path);
            return kExitOk;
        case VORN_EOF:
            print_error("grab: no frame at %s", target.c_str());
            return kExitFailure;
        case VORN_E_NOT_FOUND:
        case VORN_E_IO:
            print_error("grab: cannot write %s: %s", out_path, hosts::write_failure_reason(out_path).c_str());
            return kExitFailure;
        default:
            print_error("grab: %s", pull_failure(e, rc).c_str());
            return kExitFailure;
    }
}

}  // namespace

const Command kGrabCommand = {
    .name = "grab",
    .summary = "write the frame at a time as a PNG or BMP picture",
    .usage = kUsage,
    .options = kOptions,
    .run = run_grab,
};
