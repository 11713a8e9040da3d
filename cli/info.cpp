// vorn info: the engine's media information document, one field of it, or
// the chapter and attachment tables.
#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "times.h"

#include "common/ffmpeg_log.h"

namespace {

// Answers one query about a media file without decoding it: a single stream field, the chapter and
// attachment tables, or the whole JSON document. run_info() settles which of the three is wanted
// and rejects bad option mixes, kinds and positions before it opens anything, so those mistakes
// give a usage error even when the file does not exist. The engine then stays open until the
// function returns, while its answers are printed.
constexpr const char kUsage[] =
    "usage: vorn info FILE [--pretty]\n"
    "       vorn info FILE --field KIND N NAME\n"
    "       vorn info FILE [--chapters] [--attachments]\n"
    "\n"
    "Opens FILE and prints the engine's information document: one line of\n"
    "JSON with the container, chapters, attachments, the video, audio and\n"
    "subtitle streams and the current selection.\n"
    "\n"
    "options:\n"
    "  --pretty        indent the JSON, two spaces per level\n"
    "  --field KIND N NAME\n"
    "                  print one field NAME (codec, width, language, ...) of\n"
    "                  the N-th stream of KIND (all, video, audio or\n"
    "                  subtitle), counted from 0; an empty line when there is\n"
    "                  no such stream or the field does not apply to it\n"
    "  --chapters      list the chapters instead of the document\n"
    "  --attachments   list the attachments instead of the document\n"
    VORN_HOSTS_VERBOSE_HELP("       ")
    "\n"
    "Texts of the file that are not UTF-8 show in the document with U+FFFD\n"
    "in place of each bad piece, as ffprobe shows them; --field prints the\n"
    "file's own bytes.\n"
    "\n"
    "Exit status: 0 success, 1 the file does not open or, with --pretty, its\n"
    "document is not strict JSON (it always is), 2 a bad\n"
    "command line (an unknown KIND, an N that is not a number, options that\n"
    "do not mix).\n";

// --field is declared without a value; its KIND, N and NAME arrive as positionals after FILE. So
// 'a.mkv --field audio 0 codec' yields a.mkv, audio, 0, codec, while putting FILE last would make
// 'audio' the path and '0' the kind, which is refused.
constexpr OptionDef kOptions[] = {
    {"--pretty", false}, {"--field", false}, {"--chapters", false}, {"--attachments", false}};

// The kind texts the field queries accept; anything else is a usage error
// here rather than the engine's silent "".
bool is_stream_kind(std::string_view kind) {
    // The match is exact and case-sensitive, so 'Video' is refused.
    return kind == "all" || kind == "video" || kind == "audio" || kind == "subtitle";
}

int run_info(const Args& args) {
    const bool is_field = args.has("--field");
    const bool is_tables = args.has("--chapters") || args.has("--attachments");
    // Option mixes are checked before the positionals are counted, because the expected count,
    // four or one, depends on --field.
    if (is_field && (is_tables || args.has("--pretty")))
        return usage_error(*args.command,
                           "--field goes alone, without --pretty, --chapters or --attachments");
    if (is_tables && args.has("--pretty"))
        return usage_error(*args.command, "--pretty applies to the JSON document only");
    if (is_field) {
        if (const int rc = expect_positionals(args, 4, 4, "FILE KIND N NAME")) return rc;
    } else if (const int rc = expect_positionals(args, 1, 1, "FILE")) {
        return rc;
    }
    const char* path = args.positional[0];

    int position = 0;
    if (is_field) {
        if (!is_stream_kind(args.positional[1]))
            return usage_error(*args.command, "unknown stream kind '%s'", args.positional[1]);
        const std::optional<int64_t> n = parse_digits(args.positional[2]);
        // The range check comes before the cast below, so an N above 2147483647 is reported
        // instead of being narrowed to another position.
        if (!n || *n > INT32_MAX)
            return usage_error(*args.command, "bad stream position '%s'", args.positional[2]);
        position = static_cast<int>(*n);
    }

    // Nothing is decoded: see probe_config().
    EnginePtr engine = open_media(path, probe_config(nullptr).c_str());
    // No is_config_accepted() call follows as in the commands with --config: the configuration
    // text here is the tool's own, not the user's.
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();

    if (is_field) {
        // The engine answers "" for a missing stream or field; so does the tool.
        std::printf("%s\n", vorn_stream_field(e, args.positional[1], position, args.positional[3]));
        return kExitOk;
    }
    if (is_tables) {
        // Both options may be given together; the chapters then come first, whatever their order
        // on the command line.
        if (args.has("--chapters")) print_chapters(e);
        if (args.has("--attachments")) print_attachments(e);
        return kExitOk;
    }
    return print_json("info", vorn_info_json(e), args.has("--pretty"));
}

}  // namespace

const Command kInfoCommand = {
    .name = "info",
    .summary = "print the media information of a file as JSON",
    .usage = kUsage,
    .options = kOptions,
    .run = run_info,
};
