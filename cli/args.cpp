// The argument parser and the error printers shared by every subcommand.
#include "args.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Options every subcommand takes besides its own.
constexpr OptionDef kCommonOptions[] = {{"--verbose", false}, {"--untrusted", false}};

// Set by parse_args() the moment it reads --untrusted and never cleared, so it stays set even when
// a later argument makes that parse fail.
bool g_is_untrusted = false;

const OptionDef* find_option(std::span<const OptionDef> options, std::string_view name) {
    const auto option =
        std::find_if(options.begin(), options.end(), [&](const OptionDef& o) { return name == o.name; });
    return option == options.end() ? nullptr : &*option;
}

}  // namespace

bool Args::has(std::string_view name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

// Searches from the back: "--format mp4 --format mov" answers "mov". Null means either that the
// option is absent or that it is a flag, so flags must be tested with has().
const char* Args::value(std::string_view name) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name) return it->second;
    return nullptr;
}

void print_error(const char* format, ...) {
    std::fputs("vorn: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

int usage_error(const Command& command, const char* format, ...) {
    std::fprintf(stderr, "vorn: %s: ", command.name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, " (see 'vorn %s --help')\n", command.name);
    return kExitUsage;
}

int expect_positionals(const Args& args, size_t min, size_t max, const char* what) {
    if (args.positional.size() < min) return usage_error(*args.command, "missing %s", what);
    // Positionals count from 0, so the one at `max` is the first too many.
    if (args.positional.size() > max)
        return usage_error(*args.command, "unexpected argument '%s'", args.positional[max]);
    return 0;
}

int expect_positionals(const Args& args, std::initializer_list<const char*> names) {
    const size_t given = args.positional.size();
    // With no name missing, only the upper bound can still fail, so the empty `what` is never
    // printed.
    if (given >= names.size()) return expect_positionals(args, names.size(), names.size(), "");
    // "A", "A and B", "A, B and C": the names from the first one not given.
    std::string missing;
    const size_t count = names.size() - given;
    for (size_t i = 0; i < count; ++i) {
        // With three names missing, i = 1 adds ", " and i = 2, the last, adds " and ".
        if (i > 0) missing += i + 1 == count ? " and " : ", ";
        missing += names.begin()[given + i];
    }
    return usage_error(*args.command, "missing %s", missing.c_str());
}

// A lone "-" counts as a positional, and an empty string stops at the first test. "--" does pass
// as an option, so parse_args() has to pick it out itself.
bool looks_like_option(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

void print_usage(const Command& command) { std::fputs(command.usage, stdout); }

bool is_untrusted_run() { return g_is_untrusted; }

// Stores pointers into `argv` and to the option tables' names without copying, so both must
// outlive `args`. On kBad or kHelpShown `args` keeps whatever was read up to that point.
ParseResult parse_args(const Command& command, int argc, char** argv, Args& args) {
    args.command = &command;
    bool is_options_done = false;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (is_options_done || !looks_like_option(arg)) {
            args.positional.push_back(arg);
            continue;
        }
        const std::string_view text(arg);
        // Tested before the table lookup, which would reject "--" as unknown. From here on even
        // "--help" is a positional.
        if (text == "--") {
            is_options_done = true;
            continue;
        }
        if (text == "--help" || text == "-h") {
            print_usage(command);
            return ParseResult::kHelpShown;
        }
        // For "--format=mp4" `equals` is 8: the name is the first 8 characters and the value
        // starts at arg + 9. Without '=' it is npos, and substr() then takes the whole text.
        const size_t equals = text.find('=');
        const std::string_view name = text.substr(0, equals);
        const OptionDef* option = find_option(command.options, name);
        if (!option) option = find_option(kCommonOptions, name);
        if (!option) {
            usage_error(command, "unknown option '%.*s'", static_cast<int>(name.size()), name.data());
            return ParseResult::kBad;
        }
        if (!option->takes_value) {
            if (equals != std::string_view::npos) {
                usage_error(command, "option %s takes no value", option->name);
                return ParseResult::kBad;
            }
            args.options.emplace_back(option->name, nullptr);
            if (text == "--untrusted") g_is_untrusted = true;
        } else if (equals != std::string_view::npos) {
            // "--format=" gives an empty string, not null, so a command that needs a real value
            // must check for that.
            args.options.emplace_back(option->name, arg + equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken as it stands, even if it looks like an option; stepping
            // `i` keeps it from being parsed again.
            args.options.emplace_back(option->name, argv[++i]);
        } else {
            usage_error(command, "option %s needs a value", option->name);
            return ParseResult::kBad;
        }
    }
    return ParseResult::kRun;
}
