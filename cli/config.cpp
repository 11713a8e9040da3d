// vorn config: the engine configuration, defaults or with JSON applied.
#include <vorn.h>

#include <cstdint>
#include <vector>

#include "commands.h"
#include "engines.h"
#include "output.h"

#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn config [JSON] [--file MEDIA] [--pretty]\n"
    "\n"
    "Opens an engine and prints its configuration as JSON: the defaults,\n"
    "with JSON applied when given. Values out of range show as the engine\n"
    "stores them (clamped). JSON that does not parse is an error (exit 2).\n"
    "\n"
    "options:\n"
    "  --file MEDIA   open MEDIA for the engine instead of a built-in\n"
    "                 in-memory silent WAV\n"
    "  --pretty       indent the JSON, two spaces per level\n"
    VORN_HOSTS_VERBOSE_HELP("      ");

constexpr OptionDef kOptions[] = {{"--file", true}, {"--pretty", false}};

// A valid PCM WAV of a few silent samples: the smallest source the engine
// will open, so that a configuration can be shown without any media file.
std::vector<uint8_t> silent_wav() {
    constexpr uint32_t kSampleRate = 8000;
    constexpr uint32_t kDataBytes = 320;  // 20 ms of mono 16-bit
    uint8_t header[44];
    fill_wav_header(header, 1, kSampleRate, kDataBytes);
    std::vector<uint8_t> wav(header, header + sizeof header);
    wav.resize(sizeof header + kDataBytes, 0);  // the samples stay zero
    return wav;
}

int run_config(const Args& args) {
    if (const int rc = expect_positionals(args, 0, 1, "")) return rc;
    const char* json = args.positional.empty() ? nullptr : args.positional[0];

    // An engine holds the configuration; without a media file it is opened
    // over a tiny in-memory WAV. Declared before the engine, so it outlives it.
    const std::vector<uint8_t> wav = silent_wav();
    MemorySource source{wav.data(), static_cast<int64_t>(wav.size()), 0};
    EnginePtr engine;
    if (const char* file = args.value("--file")) {
        engine = open_media(file, json);
        if (!engine) return kExitFailure;
    } else {
        const vorn_io io = memory_io(&source);
        engine.reset(vorn_open_io_named(&io, "config.wav", open_config(json).c_str()));
        if (!engine) {
            print_error("config: the engine did not open its in-memory source");
            return kExitFailure;
        }
    }
    if (!is_config_accepted(engine.get(), json)) return kExitUsage;
    return print_json("config", vorn_get_config(engine.get()), args.has("--pretty"));
}

}  // namespace

const Command kConfigCommand = {
    .name = "config",
    .summary = "print the engine configuration, with JSON applied",
    .usage = kUsage,
    .options = kOptions,
    .run = run_config,
};
