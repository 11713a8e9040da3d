// vorn open: open a file, describe it, close it, and show what the closed
// engine still answers.
#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "times.h"

#include "common/ffmpeg_log.h"

namespace {

// Describes one media file as plain text lines, then closes the engine and asks it much the same
// questions again. run_open drives everything: it checks the arguments, opens the engine, rejects
// a bad --config, and passes the raw engine pointer to the print helpers. That pointer is the only
// state they share, and EnginePtr owns it until run_open returns. The order matters: the
// description must come before vorn_close, and the 'after close:' block after it.
constexpr const char kUsage[] =
    "usage: vorn open FILE [--config JSON]\n"
    "\n"
    "Opens FILE and prints its duration and start time, its source epoch,\n"
    "one line per stream (kind, codec, language, title, picture size or\n"
    "sample rate and channels, default and forced flags), the selected\n"
    "video, audio and subtitle streams, the chapters, the attachments and\n"
    "the bytes read. It then closes the engine and prints, under\n"
    "'after close:', what the closed engine still answers.\n"
    "\n"
    "options:\n"
    "  --config JSON  configuration text applied at open; JSON that does\n"
    "                 not parse is an error (exit 2)\n"
    VORN_HOSTS_VERBOSE_HELP("      ");

constexpr OptionDef kOptions[] = {{"--config", true}};

// The stream lines of `open`: one per stream, every field present so that
// scripts can rely on the layout.
void print_streams(vorn_engine* e) {
    const int count = vorn_stream_count(e, "all");
    std::printf("streams: %d\n", count);
    for (int i = 0; i < count; ++i) {
        // Every field comes back as text, numbers included. One printf holds several of these
        // pointers at once, so it relies on later calls leaving earlier texts intact.
        const auto field = [&](const char* name) { return vorn_stream_field(e, "all", i, name); };
        const std::string_view kind = field("kind");
        std::printf("  stream %s: kind=%s codec=%s", field("index"), field("kind"), field("codec"));
        // Only video and audio add columns here; a subtitle line goes straight from codec to
        // language.
        if (kind == "video") std::printf(" size=%sx%s", field("width"), field("height"));
        if (kind == "audio")
            std::printf(" sample_rate=%s channels=%s", field("sample_rate"), field("channels"));
        std::printf(" language=%s title=%s default=%s forced=%s\n", quoted(field("language")).c_str(),
                    quoted(field("title")).c_str(), field("is_default"), field("is_forced"));
    }
}

void print_selection(vorn_engine* e, const char* kind) {
    const int index = vorn_stream_selected(e, kind);
    // Stream 0 is a valid selection, so only a negative answer means none.
    if (index < 0)
        std::printf("selected %s: none\n", kind);
    else
        std::printf("selected %s: %d\n", kind, index);
}

int run_open(const Args& args) {
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    const char* path = args.positional[0];
    const char* user_json = args.value("--config");
    // Nothing is decoded: see probe_config().
    EnginePtr engine = open_media(path, probe_config(user_json).c_str());
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    // This check needs an open engine, so a file that does not open gives exit status 1 even when
    // the JSON is bad too.
    if (!is_config_accepted(e, user_json)) return kExitUsage;

    const int64_t duration_ticks = vorn_duration_ticks(e);
    const int64_t start_ticks = vorn_start_time_ticks(e);
    std::printf("file: %s\n", path);
    std::printf("duration: %.3f s (%lld ticks)\n", ticks_to_seconds(duration_ticks),
                static_cast<long long>(duration_ticks));
    std::printf("start: %.3f s (%lld ticks)\n", ticks_to_seconds(start_ticks),
                static_cast<long long>(start_ticks));
    std::printf("epoch: %lld\n", static_cast<long long>(vorn_source_epoch(e)));
    print_streams(e);
    print_selection(e, "video");
    print_selection(e, "audio");
    print_selection(e, "subtitle");
    print_chapters(e);
    print_attachments(e);
    std::printf("bytes read: %lld\n", static_cast<long long>(vorn_bytes_read(e)));

    // A closed engine keeps its record: show what still answers.
    vorn_close(e);
    // e stays valid here because vorn_close does not release the EnginePtr; that happens on
    // return.
    std::printf("after close:\n");
    std::printf("  is closed: %d\n", vorn_is_closed(e));
    std::printf("  stream count: %d\n", vorn_stream_count(e, "all"));
    std::printf("  duration ticks: %lld\n", static_cast<long long>(vorn_duration_ticks(e)));
    std::printf("  chapter count: %d\n", vorn_chapter_count(e));
    std::printf("  attachment count: %d\n", vorn_attachment_count(e));
    std::printf("  epoch: %lld\n", static_cast<long long>(vorn_source_epoch(e)));
    std::printf("  last error code: %d\n", vorn_last_error_code(e));
    std::printf("  last error: %s\n", quoted(vorn_last_error(e)).c_str());
    // The last error code above is only printed; it does not change the exit status.
    return kExitOk;
}

}  // namespace

// Kept outside the unnamed namespace because main.cpp takes its address. A const object is private
// to its file by default, so the declaration in commands.h must be seen first.
const Command kOpenCommand = {
    .name = "open",
    .summary = "open a file, describe it, close it",
    .usage = kUsage,
    .options = kOptions,
    .run = run_open,
};
