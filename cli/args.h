// The command record every subcommand fills in, the argument parser that
// reads a command line against it, and the error printers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// Exit statuses: the work failed (a source that does not open, a codec that
// is missing), or the command line itself is wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct OptionDef {
    const char* name;  // with the leading "--"
    bool takes_value;
};

struct Args;

// One subcommand: all of it is defined in its own file (cli/NAME.cpp) and
// listed in the command table of cli/main.cpp.
struct Command {
    const char* name;
    const char* summary;
    const char* usage;  // full help text, printed by --help
    std::span<const OptionDef> options;
    int (*run)(const Args& args);
};

struct Args {
    const Command* command = nullptr;
    std::vector<const char*> positional;
    std::vector<std::pair<std::string_view, const char*>> options;  // value is null for flags

    bool has(std::string_view name) const;
    // The value of the last occurrence, so a later option overrides an earlier one.
    const char* value(std::string_view name) const;
};

// "vorn: MESSAGE" on stderr.
[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...);

// One-line usage error of a subcommand; answers the exit status for it.
[[gnu::format(printf, 2, 3)]] int usage_error(const Command& command, const char* format, ...);

// Checks the positional argument count of a subcommand; 0 when it fits,
// otherwise the usage error's exit status. `what` names the missing argument.
int expect_positionals(const Args& args, size_t min, size_t max, const char* what);

// The same check for a subcommand whose positional arguments are all
// required: the usage error names the missing ones alone ("missing OUT",
// "missing TIME and OUT"), so the user is not told to give what was given.
int expect_positionals(const Args& args, std::initializer_list<const char*> names);

// "-5" and "-.5" are values (a seek target, say), not options.
bool looks_like_option(const char* arg);

void print_usage(const Command& command);

enum class ParseResult { kRun, kHelpShown, kBad };

// True once a command line with --untrusted was read: every engine the run
// opens then starts from VORN_CONFIG_UNTRUSTED (see open_config()).
bool is_untrusted_run();

// Reads the arguments after the subcommand's name. --help and -h print the
// usage; --verbose and --untrusted are taken by every subcommand besides its
// own options.
ParseResult parse_args(const Command& command, int argc, char** argv, Args& args);
