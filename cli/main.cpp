// vorn, the command-line host of libvorn.
//
// A host like any other: it sees only the public header and the shared
// library. Each subcommand is one entry of kCommands (name, summary, usage,
// options, handler); the argument parser, the error printers and the open
// helper are shared by all of them.
//
// Exit status: 0 success, 1 the work failed (a source that does not open, a
// codec that is missing), 2 the command line itself is wrong.
#include <vorn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr double kTicksPerSecond = 10000000.0;

// ---- errors -----------------------------------------------------------------------

[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...) {
    std::fputs("vorn: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// ---- command table and argument parsing -------------------------------------------

struct OptionDef {
    const char* name;  // with the leading "--"
    bool takes_value;
};

struct Args;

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

    bool has(std::string_view name) const {
        return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
    }
    // The value of the last occurrence, so a later option overrides an earlier one.
    const char* value(std::string_view name) const {
        for (auto it = options.rbegin(); it != options.rend(); ++it)
            if (it->first == name) return it->second;
        return nullptr;
    }
};

// One-line usage error of a subcommand; answers the exit status for it.
[[gnu::format(printf, 2, 3)]] int usage_error(const Command& command, const char* format, ...) {
    std::fprintf(stderr, "vorn: %s: ", command.name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, " (see 'vorn %s --help')\n", command.name);
    return kExitUsage;
}

// Checks the positional argument count of a subcommand; 0 when it fits,
// otherwise the usage error's exit status. `what` names the missing argument.
int expect_positionals(const Args& args, size_t min, size_t max, const char* what) {
    if (args.positional.size() < min) return usage_error(*args.command, "missing %s", what);
    if (args.positional.size() > max)
        return usage_error(*args.command, "unexpected argument '%s'", args.positional[max]);
    return 0;
}

// "-5" and "-.5" are values (a seek target, say), not options.
bool looks_like_option(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

void print_usage(const Command& command) { std::fputs(command.usage, stdout); }

enum class ParseResult { kRun, kHelpShown, kBad };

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
        if (text == "--") {
            is_options_done = true;
            continue;
        }
        if (text == "--help" || text == "-h") {
            print_usage(command);
            return ParseResult::kHelpShown;
        }
        const size_t equals = text.find('=');
        const std::string_view name = text.substr(0, equals);
        const auto option = std::find_if(command.options.begin(), command.options.end(),
                                         [&](const OptionDef& o) { return name == o.name; });
        if (option == command.options.end()) {
            usage_error(command, "unknown option '%.*s'", static_cast<int>(name.size()), name.data());
            return ParseResult::kBad;
        }
        if (!option->takes_value) {
            if (equals != std::string_view::npos) {
                usage_error(command, "option %s takes no value", option->name);
                return ParseResult::kBad;
            }
            args.options.emplace_back(option->name, nullptr);
        } else if (equals != std::string_view::npos) {
            args.options.emplace_back(option->name, arg + equals + 1);
        } else if (i + 1 < argc) {
            args.options.emplace_back(option->name, argv[++i]);
        } else {
            usage_error(command, "option %s needs a value", option->name);
            return ParseResult::kBad;
        }
    }
    return ParseResult::kRun;
}

// ---- output helpers ---------------------------------------------------------------

double ticks_to_seconds(int64_t ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }

// Quotes a text so that spaces, quotes and control bytes in titles stay
// unambiguous on a `key: value` line.
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Indents one-line JSON by two spaces per level. It only has to respect
// strings and their escapes: the engine writes valid JSON.
std::string pretty_json(std::string_view json) {
    std::string out;
    int depth = 0;
    bool is_in_string = false;
    bool is_escaped = false;
    const auto newline = [&] {
        out += '\n';
        out.append(static_cast<size_t>(std::max(depth, 0)) * 2, ' ');
    };
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (is_in_string) {
            out += c;
            if (is_escaped)
                is_escaped = false;
            else if (c == '\\')
                is_escaped = true;
            else if (c == '"')
                is_in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                is_in_string = true;
                out += c;
                break;
            case '{':
            case '[': {
                out += c;
                size_t next = json.find_first_not_of(" \t\r\n", i + 1);
                if (next != std::string_view::npos && (json[next] == '}' || json[next] == ']')) {
                    out += json[next];  // an empty container stays on one line
                    i = next;
                } else {
                    ++depth;
                    newline();
                }
                break;
            }
            case '}':
            case ']':
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':':
                out += ": ";
                break;
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                break;
            default:
                out += c;
        }
    }
    return out;
}

// ---- engines ----------------------------------------------------------------------

// Closes the engine on scope exit. The record itself is never freed (the
// library keeps it readable for the life of the process), so the tool keeps
// every record it closed reachable until it exits, as a long-lived host
// would hold on to its handles.
// (Allocated once and never destroyed, so it outlives exit-time leak checks.)
std::vector<vorn_engine*>* const g_closed_engines = new std::vector<vorn_engine*>;

struct EngineCloser {
    void operator()(vorn_engine* e) const noexcept {
        vorn_close(e);
        g_closed_engines->push_back(e);
    }
};
using EnginePtr = std::unique_ptr<vorn_engine, EngineCloser>;

// The engine answers only null for a failed open, so the reason shown to the
// user is worked out here from what the file system says.
std::string open_failure_reason(const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "is a directory";
    return "not a media source FFmpeg can open";
}

// Opens `path`, or prints "vorn: cannot open PATH: REASON" and answers null.
EnginePtr open_media(const char* path, const char* config_json) {
    EnginePtr engine(vorn_open_path(path, config_json));
    if (!engine) print_error("cannot open %s: %s", path, open_failure_reason(path).c_str());
    return engine;
}

// An open keeps the defaults silently when its configuration text is not
// JSON; applying the text once more (which changes nothing when it did parse)
// tells the user instead. Prints the error and answers false for a bad text.
bool is_config_accepted(vorn_engine* e, const char* json) {
    if (!json || vorn_set_config(e, json) >= 0) return true;
    print_error("config: bad config json");
    return false;
}

// A read-only byte range served through the host I/O callbacks.
struct MemorySource {
    const uint8_t* data;
    int64_t size;
    int64_t position;
};

int32_t memory_read(void* user, uint8_t* buffer, int32_t size) {
    auto* source = static_cast<MemorySource*>(user);
    const int64_t count = std::min<int64_t>(size, source->size - source->position);
    if (count <= 0) return 0;
    std::memcpy(buffer, source->data + source->position, static_cast<size_t>(count));
    source->position += count;
    return static_cast<int32_t>(count);
}

int64_t memory_seek(void* user, int64_t offset, int32_t whence) {
    auto* source = static_cast<MemorySource*>(user);
    int64_t base = 0;
    if (whence == 1)
        base = source->position;
    else if (whence == 2)
        base = source->size;
    else if (whence != 0)
        return -1;
    const int64_t target = base + offset;
    if (target < 0 || target > source->size) return -1;
    source->position = target;
    return target;
}

int64_t memory_size(void* user) { return static_cast<MemorySource*>(user)->size; }

// A valid PCM WAV of a few silent samples: the smallest source the engine
// will open, so that a configuration can be shown without any media file.
std::vector<uint8_t> silent_wav() {
    constexpr uint32_t kSampleRate = 8000;
    constexpr uint32_t kDataBytes = 320;  // 20 ms of mono 16-bit
    constexpr size_t kHeaderBytes = 44;
    std::vector<uint8_t> wav(kHeaderBytes + kDataBytes, 0);  // the samples stay zero
    size_t at = 0;
    const auto tag = [&](const char* fourcc) {
        std::memcpy(wav.data() + at, fourcc, 4);
        at += 4;
    };
    const auto le = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) wav[at++] = static_cast<uint8_t>(value >> (8 * i));
    };
    tag("RIFF");
    le(36 + kDataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    le(16, 4);               // fmt chunk size
    le(1, 2);                // PCM
    le(1, 2);                // channels
    le(kSampleRate, 4);      // sample rate
    le(kSampleRate * 2, 4);  // byte rate
    le(2, 2);                // block align
    le(16, 2);               // bits per sample
    tag("data");
    le(kDataBytes, 4);
    return wav;
}

// ---- progress ---------------------------------------------------------------------

// Draws "[#####.....] 42% 0.8/2.0 s 1.5x" on stderr for long runs. Only on a
// terminal, so piped or redirected output stays clean for scripts, and at
// most about ten times a second so drawing never slows the work down.
class ProgressBar {
public:
    ProgressBar() : is_enabled_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(int64_t position_ticks, int64_t duration_ticks) {
        if (!is_enabled_) return;
        const auto now = Clock::now();
        if (is_drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
        last_draw_ = now;
        const double fraction =
            duration_ticks > 0
                ? std::clamp(static_cast<double>(position_ticks) / static_cast<double>(duration_ticks), 0.0, 1.0)
                : 0.0;
        constexpr int kWidth = 20;
        const int filled = static_cast<int>(fraction * kWidth);
        const double elapsed_s = std::chrono::duration<double>(now - start_).count();
        const double speed = elapsed_s > 0 ? ticks_to_seconds(position_ticks) / elapsed_s : 0.0;
        std::fprintf(stderr, "\r[%s%s] %3d%% %.1f/%.1f s %.1fx\x1b[K", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), static_cast<int>(fraction * 100),
                     ticks_to_seconds(position_ticks), ticks_to_seconds(duration_ticks), speed);
        is_drawn_ = true;
    }

    // Clears the bar's line; safe to call more than once.
    void finish() {
        if (!is_drawn_) return;
        std::fputs("\r\x1b[K", stderr);
        is_drawn_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool is_enabled_;
    bool is_drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
};

// ---- subcommands ------------------------------------------------------------------

int run_help(const Args& args);

int run_version(const Args& args) {
    if (const int rc = expect_positionals(args, 0, 0, "")) return rc;
    std::printf("%s\n", vorn_version());
    return kExitOk;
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
        vorn_io io{};
        io.user = &source;
        io.read = memory_read;
        io.seek = memory_seek;
        io.size = memory_size;
        engine.reset(vorn_open_io_named(&io, "config.wav", json));
        if (!engine) {
            print_error("config: the engine did not open its in-memory source");
            return kExitFailure;
        }
    }
    if (!is_config_accepted(engine.get(), json)) return kExitUsage;
    const char* text = vorn_get_config(engine.get());
    std::printf("%s\n", args.has("--pretty") ? pretty_json(text).c_str() : text);
    return kExitOk;
}

// The stream lines of `open`: one per stream, every field present so that
// scripts can rely on the layout.
void print_streams(vorn_engine* e) {
    const int count = vorn_stream_count(e, "all");
    std::printf("streams: %d\n", count);
    for (int i = 0; i < count; ++i) {
        const auto field = [&](const char* name) { return vorn_stream_field(e, "all", i, name); };
        const std::string_view kind = field("kind");
        std::printf("  stream %s: kind=%s codec=%s", field("index"), field("kind"), field("codec"));
        if (kind == "video") std::printf(" size=%sx%s", field("width"), field("height"));
        if (kind == "audio") std::printf(" sample_rate=%s channels=%s", field("sample_rate"), field("channels"));
        std::printf(" language=%s title=%s default=%s forced=%s\n", quoted(field("language")).c_str(),
                    quoted(field("title")).c_str(), field("is_default"), field("is_forced"));
    }
}

void print_selection(vorn_engine* e, const char* kind) {
    const int index = vorn_stream_selected(e, kind);
    if (index < 0)
        std::printf("selected %s: none\n", kind);
    else
        std::printf("selected %s: %d\n", kind, index);
}

void print_chapters(vorn_engine* e) {
    const int count = vorn_chapter_count(e);
    std::printf("chapters: %d\n", count);
    for (int i = 0; i < count; ++i) {
        const double start_s = ticks_to_seconds(std::strtoll(vorn_chapter_field(e, i, "start_ticks"), nullptr, 10));
        const double duration_s =
            ticks_to_seconds(std::strtoll(vorn_chapter_field(e, i, "duration_ticks"), nullptr, 10));
        std::printf("  chapter %d: start=%.3f duration=%.3f title=%s\n", i, start_s, duration_s,
                    quoted(vorn_chapter_field(e, i, "title")).c_str());
    }
}

void print_attachments(vorn_engine* e) {
    const int count = vorn_attachment_count(e);
    std::printf("attachments: %d\n", count);
    for (int i = 0; i < count; ++i) {
        std::printf("  attachment %d: filename=%s mimetype=%s bytes=%s\n", i,
                    quoted(vorn_attachment_field(e, i, "filename")).c_str(),
                    quoted(vorn_attachment_field(e, i, "mimetype")).c_str(),
                    vorn_attachment_field(e, i, "bytes"));
    }
}

int run_open(const Args& args) {
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    const char* path = args.positional[0];
    EnginePtr engine = open_media(path, args.value("--config"));
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, args.value("--config"))) return kExitUsage;

    const int64_t duration_ticks = vorn_duration_ticks(e);
    const int64_t start_ticks = vorn_start_time_ticks(e);
    std::printf("file: %s\n", path);
    std::printf("duration: %.3f s (%lld ticks)\n", ticks_to_seconds(duration_ticks),
                static_cast<long long>(duration_ticks));
    std::printf("start: %.3f s (%lld ticks)\n", ticks_to_seconds(start_ticks), static_cast<long long>(start_ticks));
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
    std::printf("after close:\n");
    std::printf("  is closed: %d\n", vorn_is_closed(e));
    std::printf("  stream count: %d\n", vorn_stream_count(e, "all"));
    std::printf("  duration ticks: %lld\n", static_cast<long long>(vorn_duration_ticks(e)));
    std::printf("  chapter count: %d\n", vorn_chapter_count(e));
    std::printf("  attachment count: %d\n", vorn_attachment_count(e));
    std::printf("  epoch: %lld\n", static_cast<long long>(vorn_source_epoch(e)));
    std::printf("  last error code: %d\n", vorn_last_error_code(e));
    std::printf("  last error: %s\n", quoted(vorn_last_error(e)).c_str());
    return kExitOk;
}

int run_codecs(const Args& args) {
    if (const int rc = expect_positionals(args, 1, SIZE_MAX, "codec NAME")) return rc;
    bool is_all_supported = true;
    for (const char* name : args.positional) {
        const bool is_supported = vorn_codec_supported(name) == 0;
        std::printf("%s: %s\n", name, is_supported ? "supported" : "not supported");
        is_all_supported = is_all_supported && is_supported;
    }
    return is_all_supported ? kExitOk : kExitFailure;
}

constexpr OptionDef kConfigOptions[] = {{"--file", true}, {"--pretty", false}};
constexpr OptionDef kOpenOptions[] = {{"--config", true}};

constexpr Command kCommands[] = {
    {"help", "show help for vorn or one subcommand",
     "usage: vorn help [SUBCOMMAND]\n"
     "\n"
     "Prints the list of subcommands, or the help of SUBCOMMAND.\n"
     "'vorn SUBCOMMAND --help' does the same.\n",
     {}, run_help},
    {"version", "print the library version",
     "usage: vorn version\n"
     "\n"
     "Prints the version of the vorn library in use.\n",
     {}, run_version},
    {"config", "print the engine configuration, with JSON applied",
     "usage: vorn config [JSON] [--file MEDIA] [--pretty]\n"
     "\n"
     "Opens an engine and prints its configuration as JSON: the defaults,\n"
     "with JSON applied when given. Values out of range show as the engine\n"
     "stores them (clamped). JSON that does not parse is an error (exit 2).\n"
     "\n"
     "options:\n"
     "  --file MEDIA   open MEDIA for the engine instead of a built-in\n"
     "                 in-memory silent WAV\n"
     "  --pretty       indent the JSON, two spaces per level\n",
     kConfigOptions, run_config},
    {"open", "open a file, describe it, close it",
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
     "                 not parse is an error (exit 2)\n",
     kOpenOptions, run_open},
    {"codecs", "tell whether codecs can be decoded",
     "usage: vorn codecs NAME...\n"
     "\n"
     "Prints 'NAME: supported' or 'NAME: not supported' for each decoder or\n"
     "codec name. Exits 0 when every NAME is supported, 1 otherwise.\n",
     {}, run_codecs},
};

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

void print_overview() {
    std::printf(
        "usage: vorn SUBCOMMAND [ARGS...]\n"
        "       vorn SUBCOMMAND --help\n"
        "\n"
        "Runs the vorn media engine from the command line.\n"
        "\n"
        "subcommands:\n");
    for (const Command& command : kCommands) std::printf("  %-10s %s\n", command.name, command.summary);
    std::printf(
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
    return command->run(args);
}
