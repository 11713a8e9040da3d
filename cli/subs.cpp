// vorn subs: one subtitle track's cues in order, as SRT text on stdout, and
// the pictures of bitmap cues as PNG files beside it.
#include <vorn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "times.h"

#include "common/config_json.h"
#include "common/files.h"
#include "common/png_writer.h"
#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn subs FILE [--stream N | --external PATH [--lang L]]\n"
    "                 [--delay TIME] [--min-duration TIME] [--config JSON]\n"
    "                 [--images DIR] [--quiet]\n"
    "\n"
    "Reads one subtitle track of FILE and prints its cues in order as SRT on\n"
    "stdout, so that 'vorn subs FILE > out.srt' makes a subtitle file. Each\n"
    "cue is a numbered block\n"
    "  N\n"
    "  HH:MM:SS,mmm --> HH:MM:SS,mmm\n"
    "  TEXT\n"
    "followed by an empty line. The times are the cue's start and its start\n"
    "plus its display duration, on the engine's timeline (the source's start\n"
    "time taken off, the delay added). TEXT is the cue's plain text (for ASS\n"
    "events the Text field with its override tags ({\\i1} and the like) removed\n"
    "and \\N made a line break), else the packet's bytes. A bitmap cue (DVB,\n"
    "PGS) shows as one line,\n"
    "  [bitmap WxH, P palette entries]\n"
    "or [bitmap: nothing to show] for a display set that clears the screen.\n"
    "With --images DIR the picture of each bitmap cue that shows something is\n"
    "written to DIR/cue-NNNN.png, NNNN the cue's number (0001, 0002, ...), as\n"
    "a paletted PNG with the cue's colours and transparency, and the line\n"
    "names the file: [bitmap WxH, P palette entries: DIR/cue-NNNN.png].\n"
    "A PGS cue has no end of its own: its end is the decoder's display\n"
    "window, shown until the next cue replaces it, which can be very long.\n"
    "Only the track read is decoded, never the video and audio packets the\n"
    "demuxer meets on the way. At the end one line goes to stderr:\n"
    "  stream N subtitle: cues=COUNT first=S last=S\n"
    "(first and last cue start in seconds, \"none\" without cues).\n"
    "\n"
    "options:\n"
    "  --stream N         read subtitle stream N (a stream index as 'vorn open'\n"
    "                     lists it) instead of the one the engine chose at\n"
    "                     open\n"
    "  --external PATH    read the subtitle file PATH (SRT, ASS, WebVTT, PGS\n"
    "                     .sup, ...) as an extra track beside FILE, and only it\n"
    "  --lang L           with --external, the track's language\n"
    "  --delay TIME       add TIME to every cue (seconds, MM:SS.mmm or\n"
    "                     HH:MM:SS.mmm; may be negative: a cue pushed before 0\n"
    "                     starts at 0 and keeps its duration). Replaces the\n"
    "                     configuration's default_delay_ticks.\n"
    "  --min-duration TIME\n"
    "                     show every cue for at least TIME: the\n"
    "                     configuration's \"subtitles\":{\"minimum_duration_ticks\"},\n"
    "                     set after --config and winning over it\n"
    "  --config JSON      configuration text applied at open; JSON that does\n"
    "                     not parse is an error (exit 2)\n"
    "  --images DIR       write the pictures of bitmap cues to DIR (made when\n"
    "                     missing, its parent must exist); files of the same\n"
    "                     names are replaced\n"
    "  --quiet            no summary line on stderr\n"
    VORN_HOSTS_VERBOSE_HELP("          ")
    "\n"
    "Without --stream or --external the engine's primary subtitle choice is\n"
    "read: the default track, or a forced one when the configuration's\n"
    "auto_select_forced is on (the default).\n"
    "\n"
    "Exit status: 0 success, 1 the file does not open, has no stream N or\n"
    "stream N is not a subtitle stream, the external file cannot be read,\n"
    "FILE has no subtitle stream, reading fails or a picture cannot be\n"
    "written, 2 a bad command line (a bad N or TIME, options that do not mix,\n"
    "JSON that does not parse).\n";

constexpr OptionDef kOptions[] = {{"--stream", true}, {"--external", true},     {"--lang", true},
                                  {"--delay", true},  {"--min-duration", true}, {"--config", true},
                                  {"--images", true}, {"--quiet", false}};

constexpr int64_t kTicksPerMillisecond = 10000;

// An SRT time. SRT has no negative times: a cue the source puts before its
// own start shows at 0.
std::string srt_time(int64_t ticks) {
    const int64_t ms = ticks > 0 ? ticks / kTicksPerMillisecond : 0;
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return text;
}

// A text cue's lines: the engine's plain text, else the packet. Line ends
// are LF and trailing ones go, so the text cannot end the block early or
// leave it without its empty line.
std::string cue_text(const vorn_sub_cue& cue) {
    std::string text;
    if (cue.text)
        text = cue.text;
    else if (cue.data && cue.size > 0)
        text.assign(reinterpret_cast<const char*>(cue.data), static_cast<size_t>(cue.size));
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines += text[i];
    }
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == '\r')) lines.pop_back();
    return lines;
}

bool is_shown_bitmap(const vorn_sub_cue& cue) {
    return cue.type == VORN_CUE_BITMAP && cue.width > 0 && cue.height > 0 && cue.data;
}

// `image_path`: the file the cue's picture went to, or empty.
std::string cue_body(const vorn_sub_cue& cue, const std::string& image_path) {
    if (cue.type != VORN_CUE_BITMAP) return cue_text(cue);
    if (!is_shown_bitmap(cue)) return "[bitmap: nothing to show]";
    return "[bitmap " + std::to_string(cue.width) + "x" + std::to_string(cue.height) + ", " +
           std::to_string(cue.palette_count) + " palette entries" +
           (image_path.empty() ? "" : ": " + image_path) + "]";
}

// A bitmap cue as a paletted PNG: its indices as rows and its palette
// (32-bit 0xAARRGGBB entries); an index past the cue's palette shows
// transparent black. Answers "" when written, else why not.
std::string write_cue_png(const vorn_sub_cue& cue, const std::string& path) {
    uint32_t palette[256] = {};
    // The entries the cue really holds: its count, bounded by its bytes.
    const int64_t count = std::clamp<int64_t>(
        std::min<int64_t>(cue.palette_count, cue.palette ? cue.palette_size / 4 : 0), 0, 256);
    if (count > 0) std::memcpy(palette, cue.palette, static_cast<size_t>(count) * 4);
    if (cue.size < static_cast<int64_t>(cue.width) * cue.height) return "the cue's picture is cut short";
    hosts::PngPicture picture;
    picture.layout = hosts::PngPicture::Layout::kPalette;
    picture.width = cue.width;
    picture.height = cue.height;
    picture.rows = cue.data;
    picture.stride = static_cast<size_t>(cue.width);
    picture.palette = palette;
    picture.palette_count = static_cast<int>(count);
    return hosts::write_png(picture, path.c_str());
}

int64_t cue_end(const vorn_sub_cue& cue) {
    int64_t end = 0;
    if (__builtin_add_overflow(cue.start_ticks, cue.duration_ticks, &end)) return INT64_MAX;
    return end;
}

// A TIME option: answers false (after the usage error) when it does not read.
bool time_option(const Args& args, const char* name, std::optional<int64_t>& ticks, int& rc) {
    const char* text = args.value(name);
    if (!text) return true;
    ticks = parse_time_ticks(text);
    if (ticks) return true;
    rc = usage_error(*args.command, "bad time '%s' for %s (%s)", text, name, kTimeForms);
    return false;
}

struct SubsOptions {
    const char* path = nullptr;
    const char* external = nullptr;
    const char* language = nullptr;
    std::optional<int> stream;
    std::optional<int64_t> delay_ticks;
    std::optional<int64_t> min_duration_ticks;
    const char* images_dir = nullptr;
    const char* user_json = nullptr;
};

// 0, or the exit status of a usage error.
int read_subs_options(const Args& args, SubsOptions& o) {
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    o.path = args.positional[0];
    o.external = args.value("--external");
    o.language = args.value("--lang");
    if (const char* text = args.value("--stream")) {
        const std::optional<int64_t> n = parse_digits(text);
        if (!n || *n > INT32_MAX) return usage_error(*args.command, "bad stream index '%s'", text);
        o.stream = static_cast<int>(*n);
    }
    if (o.stream && o.external) return usage_error(*args.command, "--stream and --external do not mix");
    if (o.language && !o.external) return usage_error(*args.command, "--lang needs --external");
    int rc = kExitOk;
    if (!time_option(args, "--delay", o.delay_ticks, rc) ||
        !time_option(args, "--min-duration", o.min_duration_ticks, rc))
        return rc;
    if (o.min_duration_ticks && *o.min_duration_ticks < 0)
        return usage_error(*args.command, "--min-duration must not be negative");
    o.images_dir = args.value("--images");
    if (o.images_dir && !*o.images_dir) return usage_error(*args.command, "--images needs a directory");
    o.user_json = args.value("--config");
    return 0;
}

// The track to read, by its index, so that the engine reads for it alone:
// no other subtitle track's cues come in between. The video and audio
// streams chosen at open stay selected (the engine never deselects); their
// packets only fill their queues to the limit and are dropped after that,
// never decoded, as no sample is pulled. Prints the failure and answers -1.
int choose_track(vorn_engine* e, const SubsOptions& o) {
    if (o.stream) {
        if (const int count = vorn_stream_count(e, "all"); *o.stream >= count) {
            print_error("subs: no stream %d (the file has %d)", *o.stream, count);
            return -1;
        }
        if (vorn_select_stream(e, "subtitle", *o.stream) != *o.stream) {
            print_error("subs: stream %d is not a subtitle stream", *o.stream);
            return -1;
        }
        return *o.stream;
    }
    if (o.external) {
        const int index = vorn_add_external_subtitle(e, o.external, o.language);
        if (index < 0) print_error("subs: --external %s: %s", o.external, pull_failure(e, index).c_str());
        return index < 0 ? -1 : index;
    }
    const int index = vorn_stream_selected(e, "subtitle");
    if (index < 0) print_error("subs: %s has no subtitle stream", o.path);
    return index;
}

// "DIR/cue-" for the pictures of --images, the directory made when
// missing; "" without --images. Prints the failure and answers nothing.
std::optional<std::string> images_prefix(const char* images_dir) {
    if (!images_dir) return "";
    if (const std::string why = hosts::ensure_directory_exists(images_dir); !why.empty()) {
        print_error("subs: --images %s: %s", images_dir, why.c_str());
        return std::nullopt;
    }
    std::string prefix = images_dir;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return prefix + "/cue-";
}

// Prints every cue of track `index` as an SRT block, its picture written
// under `prefix` when there is one; the count line on stderr unless quiet.
// 0, or the exit status.
int print_cues(vorn_engine* e, int index, const std::string& prefix, bool is_quiet) {
    int64_t cues = 0;
    int64_t first_ticks = 0;
    int64_t last_ticks = 0;
    vorn_sub_cue cue{};
    while (true) {
        const int rc = vorn_next_subtitle(e, index, &cue);
        if (rc == VORN_EOF) break;
        if (rc < 0) {
            std::fflush(stdout);
            print_error("subs: stream %d: %s", index, pull_failure(e, rc).c_str());
            return kExitFailure;
        }
        if (cues == 0) first_ticks = cue.start_ticks;
        last_ticks = cue.start_ticks;
        ++cues;
        std::string image_path;
        if (!prefix.empty() && is_shown_bitmap(cue)) {
            char name[32];
            std::snprintf(name, sizeof name, "%04lld.png", static_cast<long long>(cues));
            image_path = prefix + name;
            if (const std::string why = write_cue_png(cue, image_path); !why.empty()) {
                std::fflush(stdout);
                print_error("subs: cannot write %s: %s", image_path.c_str(), why.c_str());
                return kExitFailure;
            }
        }
        std::printf("%lld\n%s --> %s\n%s\n\n", static_cast<long long>(cues), srt_time(cue.start_ticks).c_str(),
                    srt_time(cue_end(cue)).c_str(), cue_body(cue, image_path).c_str());
    }
    if (std::fflush(stdout) != 0) {
        print_error("subs: cannot write the cues");
        return kExitFailure;
    }
    if (!is_quiet)
        std::fprintf(stderr, "stream %d subtitle: cues=%lld first=%s last=%s\n", index,
                     static_cast<long long>(cues), cues ? seconds_text(first_ticks).c_str() : "none",
                     cues ? seconds_text(last_ticks).c_str() : "none");
    return kExitOk;
}

int run_subs(const Args& args) {
    SubsOptions o;
    if (const int rc = read_subs_options(args, o)) return rc;
    EnginePtr engine = open_media(o.path, subs_config(o.user_json).c_str());
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, o.user_json)) return kExitUsage;
    // Cue durations are set when each cue is built, so the key works after
    // the open; setting it last lets the option win over --config.
    if (o.min_duration_ticks) {
        hosts::ConfigText config;
        config.group("subtitles").set_int("minimum_duration_ticks", *o.min_duration_ticks);
        vorn_set_config(e, config.text().value_or("").c_str());
    }
    if (o.delay_ticks) vorn_set_subtitle_delay(e, *o.delay_ticks);
    const int index = choose_track(e, o);
    if (index < 0) return kExitFailure;
    const std::optional<std::string> prefix = images_prefix(o.images_dir);
    if (!prefix) return kExitFailure;
    return print_cues(e, index, *prefix, args.has("--quiet"));
}

}  // namespace

const Command kSubsCommand = {
    .name = "subs",
    .summary = "print one subtitle track's cues as SRT",
    .usage = kUsage,
    .options = kOptions,
    .run = run_subs,
};
