// vorn, the command-line host of libvorn.
//
// A host like any other: it sees only the public header and the shared
// library (FFmpeg's log level too is set through the library, by the
// environment variable vorn.h names). Each subcommand lives in
// its own file, cli/NAME.cpp, with its help text, options and handler, and
// is declared in commands.h and listed in the table below (play, the largest,
// keeps its parts in play*.cpp and stream_file.cpp). The shared pieces are
// the argument parser and error printers (args), time printing (times),
// output helpers (output) and opening engines (engines); those the example
// player shares too (TIME, PNG pictures, standard input, configuration
// JSON, FFmpeg's log level) are the hosts' library, hosts/common.
//
// Exit status: 0 success, 1 the work failed (a source that does not open, a
// codec that is missing), 2 the command line itself is wrong.
#include <vorn.h>

#include <cstdio>
#include <string_view>

#include "commands.h"

#include "common/ffmpeg_log.h"

namespace {

constexpr const char kHelpUsage[] =
    "usage: vorn help [SUBCOMMAND]\n"
    "\n"
    "Prints the list of subcommands, or the help of SUBCOMMAND.\n"
    "'vorn SUBCOMMAND --help' does the same.\n"
    "\n"
    "options:\n"
    VORN_HOSTS_VERBOSE_HELP("  ");

int run_help(const Args& args);

const Command kHelpCommand = {
    .name = "help",
    .summary = "show help for vorn or one subcommand",
    .usage = kHelpUsage,
    .options = {},
    .run = run_help,
};

// In the order of the overview.
constexpr const Command* kCommands[] = {
    &kHelpCommand,   &kVersionCommand,  &kConfigCommand,  &kOpenCommand, &kInfoCommand,
    &kCodecsCommand, &kPlayCommand,     &kSeekCommand,    &kSubsCommand, &kGrabCommand,
    &kThumbsCommand, &kFramemd5Command, &kCombineCommand, &kReportCommand,
};

const Command* find_command(std::string_view name) {
    for (const Command* command : kCommands)
        if (name == command->name) return command;
    return nullptr;
}

void print_overview() {
    std::printf(
        "usage: vorn SUBCOMMAND [ARGS...]\n"
        "       vorn SUBCOMMAND --help\n"
        "       vorn --version\n"
        "\n"
        "Runs the vorn media engine from the command line.\n"
        "\n"
        "subcommands:\n");
    for (const Command* command : kCommands) std::printf("  %-10s %s\n", command->name, command->summary);
    std::printf(
        "\n"
        "Every subcommand takes --verbose, which lets FFmpeg's own warnings\n"
        "through; without it FFmpeg prints only its errors. VORN_FFMPEG_LOG in\n"
        "the environment (quiet, panic, fatal, error, warning, info, verbose,\n"
        "debug, trace or a number) sets FFmpeg's level instead.\n"
        "\n"
        "Every subcommand also takes --untrusted, for files from strangers: the\n"
        "engine opens them as plain local files only, with no playlist, manifest\n"
        "or network format, nothing opened besides the file itself, pictures up\n"
        "to 8192x8192 pixels, at most 64 streams and no filter that opens files.\n"
        "Keys given with --config are applied after it.\n"
        "\n"
        "Exit status: 0 on success, 1 when the work fails (for example a file\n"
        "that does not open), 2 for a bad command line.\n");
}

int run_help(const Args& args) {
    if (const int rc = expect_positionals(args, 0, 1, "")) return rc;
    if (args.positional.empty()) {
        print_overview();
        return kExitOk;
    }
    const Command* command = find_command(args.positional[0]);
    if (!command) {
        print_error("help: unknown subcommand '%s' (see 'vorn --help')", args.positional[0]);
        return kExitUsage;
    }
    print_usage(*command);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_error("missing subcommand (see 'vorn --help')");
        return kExitUsage;
    }
    const std::string_view first(argv[1]);
    if (first == "--help" || first == "-h") {
        print_overview();
        return kExitOk;
    }
    // The spelling most tools answer to, besides the subcommand.
    if (first == "--version") {
        if (argc > 2) {
            print_error("--version takes no arguments (see 'vorn --help')");
            return kExitUsage;
        }
        std::printf("%s\n", vorn_version());
        return kExitOk;
    }
    if (looks_like_option(argv[1])) {
        print_error("unknown option '%s' (see 'vorn --help')", argv[1]);
        return kExitUsage;
    }
    const Command* command = find_command(first);
    if (!command) {
        print_error("unknown subcommand '%s' (see 'vorn --help')", argv[1]);
        return kExitUsage;
    }
    Args args;
    switch (parse_args(*command, argc - 2, argv + 2, args)) {
        case ParseResult::kHelpShown:
            return kExitOk;
        case ParseResult::kBad:
            return kExitUsage;
        case ParseResult::kRun:
            break;
    }
    // Its errors still show; --verbose leaves FFmpeg's own default (info).
    hosts::quiet_ffmpeg_log(args.has("--verbose"), "error");
    return command->run(args);
}
