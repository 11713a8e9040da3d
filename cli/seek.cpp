// vorn seek: seek to times in one engine and show where it lands and what
// each stream hands out next.
#include <vorn.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "engines.h"
#include "times.h"

#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn seek FILE TIME... [--fast] [--packets] [--config JSON]\n"
    "\n"
    "Seeks FILE to each TIME in turn, in one engine, and after each seek pulls\n"
    "one sample of the selected video and one of the selected audio stream.\n"
    "TIME is seconds (3.5, .5, -1) or MM:SS.mmm or HH:MM:SS.mmm. Prints a\n"
    "first line naming the file and the kind of seek, then one line a TIME:\n"
    "  seek T: position=S position_ticks=N video=S video_ticks=N\n"
    "          audio=S audio_ticks=N\n"
    "(on one line) with the position the engine reports after the seek and the\n"
    "times of the first video and audio samples it hands out afterwards, in\n"
    "seconds and in ticks of 100 ns; \"none\" for a kind with no selected\n"
    "stream, \"end\" for a stream that gave nothing more. After an accurate\n"
    "seek the first video and audio samples are the first ones at or after T.\n"
    "A TIME equal to the position the engine stands at moves nothing: it\n"
    "shows the samples that come next.\n"
    "\n"
    "options:\n"
    "  --fast          fast seeks: a key frame near each TIME, nothing dropped\n"
    "                  (accurate when the configuration's\n"
    "                  \"general\":{\"fast_seek\":false})\n"
    "  --packets       compressed packets instead of decoded frames: the first\n"
    "                  packets are the ones the demuxer lands on\n"
    "  --config JSON   configuration text applied at open, with the same\n"
    "                  queue room added as by 'vorn play'; JSON that does\n"
    "                  not parse is an error (exit 2)\n"
    VORN_HOSTS_VERBOSE_HELP("       ")
    "\n"
    "Exit status: 0 success, 1 the file does not open, a seek or a pull\n"
    "fails (vorn: seek: MESSAGE), 2 a bad command line or a bad TIME.\n";

constexpr OptionDef kOptions[] = {{"--fast", false}, {"--packets", false}, {"--config", true}};

// What a stream hands out first after a seek, as "S TICKS" fields: the time,
// "none" for a kind that has no selected stream, "end" when the stream gave
// nothing more. Answers false (the failure printed) when the pull failed.
bool first_sample_fields(vorn_engine* e, const char* kind, std::string& fields) {
    const int index = vorn_stream_selected(e, kind);
    std::string seconds = "none";
    std::string ticks = "none";
    if (index >= 0) {
        vorn_sample sample{};
        const int rc = vorn_next_sample(e, index, &sample);
        if (rc < 0) {
            print_error("seek: stream %d: %s", index, pull_failure(e, rc).c_str());
            return false;
        }
        if (rc == VORN_EOF) {
            seconds = ticks = "end";
        } else {
            seconds = seconds_text(sample.pts_ticks);
            ticks = std::to_string(sample.pts_ticks);
        }
    }
    // Appended piece by piece: GCC 12 at -O2/-O3 takes `" " + std::string(kind)`
    // (an insert at the front) for an overlapping memcpy and warns (-Wrestrict).
    fields.append(" ").append(kind).append("=").append(seconds);
    fields.append(" ").append(kind).append("_ticks=").append(ticks);
    return true;
}

int run_seek(const Args& args) {
    if (const int rc = expect_positionals(args, 2, SIZE_MAX, "FILE and TIME")) return rc;
    const char* path = args.positional[0];
    std::vector<int64_t> targets;
    for (size_t i = 1; i < args.positional.size(); ++i) {
        const std::optional<int64_t> ticks = parse_time_ticks(args.positional[i]);
        if (!ticks) return usage_error(*args.command, "bad time '%s' (%s)", args.positional[i], kTimeForms);
        targets.push_back(*ticks);
    }
    const bool is_fast = args.has("--fast");
    const bool is_packet_mode = args.has("--packets");

    // The same queue room as play: the video pull after a seek demuxes the
    // audio packets that the audio pull then needs.
    const char* user_json = args.value("--config");
    const std::string config = play_config(user_json);
    EnginePtr engine = open_media(path, config.c_str());
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, user_json)) return kExitUsage;

    std::vector<int> selected;
    for (const char* kind : {"video", "audio"})
        if (const int index = vorn_stream_selected(e, kind); index >= 0) selected.push_back(index);
    if (is_packet_mode && !use_packets(e, "seek", selected)) return kExitFailure;

    std::printf("seek: %s (%.3f s), %s seek, %s\n", path, ticks_to_seconds(vorn_duration_ticks(e)),
                is_fast ? "fast" : "accurate", is_packet_mode ? "packets" : "frames");
    for (const int64_t target : targets) {
        int64_t position_ticks = 0;
        if (const int rc = seek_engine(e, target, is_fast, &position_ticks); rc < 0) {
            print_error("seek: %s", pull_failure(e, rc).c_str());
            return kExitFailure;
        }
        std::string fields;
        if (!first_sample_fields(e, "video", fields) || !first_sample_fields(e, "audio", fields))
            return kExitFailure;
        std::printf("seek %s: position=%s position_ticks=%lld%s\n", seconds_text(target).c_str(),
                    seconds_text(position_ticks).c_str(), static_cast<long long>(position_ticks),
                    fields.c_str());
    }
    return kExitOk;
}

}  // namespace

const Command kSeekCommand = {
    .name = "seek",
    .summary = "seek to times and show where the engine lands",
    .usage = kUsage,
    .options = kOptions,
    .run = run_seek,
};
