// vorn codecs: whether the engine can decode codecs, by name.
#include <vorn.h>

#include <cstdint>
#include <cstdio>

#include "commands.h"

#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn codecs NAME...\n"
    "\n"
    "Prints 'NAME: supported' or 'NAME: not supported' for each decoder or\n"
    "codec name. Exits 0 when every NAME is supported, 1 otherwise.\n"
    "\n"
    "options:\n"
    VORN_HOSTS_VERBOSE_HELP("  ");

int run_codecs(const Args& args) {
    // At least one name is required; SIZE_MAX leaves the count without an upper limit.
    if (const int rc = expect_positionals(args, 1, SIZE_MAX, "codec NAME")) return rc;
    bool is_all_supported = true;
    for (const char* name : args.positional) {
        const bool is_supported = vorn_codec_supported(name) == 0;
        std::printf("%s: %s\n", name, is_supported ? "supported" : "not supported");
        // One unsupported name settles the exit status, but the loop goes on so that every name
        // still gets its line.
        is_all_supported = is_all_supported && is_supported;
    }
    return is_all_supported ? kExitOk : kExitFailure;
}

}  // namespace

// The empty option list still lets --verbose and --untrusted through, since parse_args() looks
// those up in its own table.
const Command kCodecsCommand = {
    .name = "codecs",
    .summary = "tell whether codecs can be decoded",
    .usage = kUsage,
    .options = {},
    .run = run_codecs,
};
