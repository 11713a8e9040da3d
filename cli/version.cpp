// vorn version: the version of the library in use.
#include <vorn.h>

#include <cstdio>

#include "commands.h"

#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn version\n"
    "\n"
    "Prints the version of the vorn library in use.\n"
    "\n"
    "options:\n"
    VORN_HOSTS_VERBOSE_HELP("  ");

int run_version(const Args& args) {
    // Takes no positional arguments; a nonzero result is returned as the status before the version
    // is printed.
    if (const int rc = expect_positionals(args, 0, 0, "")) return rc;
    std::printf("%s\n", vorn_version());
    return kExitOk;
}

}  // namespace

// The handler and its usage text are local to this file, so other code reaches them through this
// record.
const Command kVersionCommand = {
    .name = "version",
    .summary = "print the library version",
    .usage = kUsage,
    .options = {},
    .run = run_version,
};
