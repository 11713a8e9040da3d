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
#include <iterator>
#include <memory>
#include <optional>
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

std::string seconds_text(int64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ticks_to_seconds(ticks));
    return text;
}

// ---- times ------------------------------------------------------------------------

constexpr int64_t kTicksPerSecondInt = 10000000;
constexpr int kTickDecimals = 7;

// Digits only, at least one: the value, or nothing when it has more digits
// than any time the engine can express needs.
std::optional<int64_t> parse_digits(std::string_view digits) {
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

// A time on the command line, to ticks: seconds ("3.5", ".5"), MM:SS.mmm or
// HH:MM:SS.mmm, each with an optional leading '-'. Integer arithmetic keeps
// every decimal up to the seventh exact (a tick is 100 ns); further decimals
// are cut, as the engine itself truncates. Seconds after a colon, and minutes
// after hours, stay below 60. Nothing for anything else, exponents and
// "inf" included, or a time beyond the range of ticks.
std::optional<int64_t> parse_time_ticks(std::string_view text) {
    const bool is_negative = !text.empty() && text.front() == '-';
    if (is_negative) text.remove_prefix(1);

    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        const size_t colon = text.find(':', at);
        fields.push_back(
            text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (fields.size() > 3) return std::nullopt;

    // The last field holds the seconds and their decimals.
    const std::string_view last = fields.back();
    const size_t dot = last.find('.');
    const std::string_view whole = last.substr(0, dot);
    const std::string_view decimals =
        dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);
    if (dot != std::string_view::npos && decimals.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (whole.empty() && decimals.empty()) return std::nullopt;
    int64_t fraction_ticks = 0;
    for (size_t i = 0; i < static_cast<size_t>(kTickDecimals); ++i)
        fraction_ticks = fraction_ticks * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);

    const bool has_colon = fields.size() > 1;
    std::optional<int64_t> seconds = whole.empty() && !has_colon ? 0 : parse_digits(whole);
    if (!seconds || (has_colon && (whole.size() > 2 || *seconds >= 60))) return std::nullopt;
    int64_t total_s = *seconds;
    int64_t unit_s = 60;
    for (size_t i = fields.size() - 1; i-- > 0; unit_s *= 60) {
        const std::optional<int64_t> value = parse_digits(fields[i]);
        const bool is_minutes_under_hours = fields.size() == 3 && i == 1;
        if (!value || (is_minutes_under_hours && (fields[i].size() > 2 || *value >= 60))) return std::nullopt;
        if (*value > (INT64_MAX / kTicksPerSecondInt - total_s) / unit_s) return std::nullopt;
        total_s += *value * unit_s;
    }
    if (total_s > (INT64_MAX - fraction_ticks) / kTicksPerSecondInt) return std::nullopt;
    const int64_t ticks = total_s * kTicksPerSecondInt + fraction_ticks;
    return is_negative ? -ticks : ticks;
}

constexpr const char* kTimeForms = "seconds, MM:SS.mmm or HH:MM:SS.mmm";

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

// The 44-byte header of a 16-bit PCM WAV file of `data_bytes` sample bytes.
void fill_wav_header(uint8_t (&header)[44], uint32_t channels, uint32_t sample_rate, uint32_t data_bytes) {
    size_t at = 0;
    const auto tag = [&](const char* fourcc) {
        std::memcpy(header + at, fourcc, 4);
        at += 4;
    };
    const auto le = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at++] = static_cast<uint8_t>(value >> (8 * i));
    };
    const uint32_t block = channels * 2;
    tag("RIFF");
    le(36 + data_bytes, 4);
    tag("WAVE");
    tag("fmt ");
    le(16, 4);  // fmt chunk size
    le(1, 2);   // PCM
    le(channels, 2);
    le(sample_rate, 4);
    le(sample_rate * block, 4);  // byte rate
    le(block, 2);
    le(16, 2);  // bits per sample
    tag("data");
    le(data_bytes, 4);
}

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

// The kind texts the field queries accept; anything else is a usage error
// here rather than the engine's silent "".
bool is_stream_kind(std::string_view kind) {
    return kind == "all" || kind == "video" || kind == "audio" || kind == "subtitle";
}

int run_info(const Args& args) {
    const bool is_field = args.has("--field");
    const bool is_tables = args.has("--chapters") || args.has("--attachments");
    if (is_field && (is_tables || args.has("--pretty")))
        return usage_error(*args.command, "--field goes alone, without --pretty, --chapters or --attachments");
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
        if (!n || *n > INT32_MAX) return usage_error(*args.command, "bad stream position '%s'", args.positional[2]);
        position = static_cast<int>(*n);
    }

    EnginePtr engine = open_media(path, nullptr);
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();

    if (is_field) {
        // The engine answers "" for a missing stream or field; so does the tool.
        std::printf("%s\n", vorn_stream_field(e, args.positional[1], position, args.positional[3]));
        return kExitOk;
    }
    if (is_tables) {
        if (args.has("--chapters")) print_chapters(e);
        if (args.has("--attachments")) print_attachments(e);
        return kExitOk;
    }
    const char* json = vorn_info_json(e);
    std::printf("%s\n", args.has("--pretty") ? pretty_json(json).c_str() : json);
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

// ---- play -------------------------------------------------------------------------

// A player pulling the stream furthest behind needs room for the packets the
// demuxer reads for the other streams meanwhile: a frame-threaded video
// decoder takes in about one packet per thread before its first frame comes
// out. With the engine's default of 12 packets a stream, audio packets are
// dropped on a machine with many cores (over half of them for a 2 s clip on
// 15 cores); 256 is ample for that and still small.
constexpr int kPlayQueueMaxPackets = 256;

// A packet-mode pull that gets VORN_EOF before the input has ended means
// thousands of demux steps brought nothing for the stream (a gap in it); a
// few more tries read on, while a read error that never becomes the end of
// the input cannot keep the tool going round forever.
constexpr int kMaxEmptyPulls = 8;

// The picture layouts the engine hands out, by their AVPixelFormat values in
// FFmpeg 5.1 (libavutil/pixfmt.h): the tool includes no FFmpeg header, so the
// few it names are written out here. Any other shows as its number and counts
// no bytes. bytes_per_4_pixels: 4:2:0 8-bit 6, 4:2:0 16-bit words 12, BGRA 16.
struct PixelFormatInfo {
    int32_t value;
    const char* name;
    int bytes_per_4_pixels;
};
constexpr PixelFormatInfo kPixelFormats[] = {
    {0, "yuv420p", 6}, {12, "yuvj420p", 6}, {23, "nv12", 6}, {28, "bgra", 16}, {62, "yuv420p10le", 12},
    {159, "p010le", 12},
};

const PixelFormatInfo* find_pixel_format(int32_t value) {
    for (const PixelFormatInfo& info : kPixelFormats)
        if (info.value == value) return &info;
    return nullptr;
}

// AVSampleFormat names by value (libavutil/samplefmt.h; the values are ABI).
constexpr const char* kSampleFormatNames[] = {"u8",   "s16",  "s32",  "flt", "dbl", "u8p",
                                              "s16p", "s32p", "fltp", "dblp", "s64", "s64p"};
constexpr int32_t kSampleFormatS16 = 1;

std::string sample_format_name(int32_t value) {
    if (value >= 0 && value < static_cast<int32_t>(std::size(kSampleFormatNames))) return kSampleFormatNames[value];
    return "sample_fmt_" + std::to_string(value);
}

// What a sample looked like, to list each distinct one once.
struct SampleFormat {
    bool is_packet = false;
    int32_t format = 0;  // pixel or sample format
    int32_t size_a = 0;  // video: width; audio: channels
    int32_t size_b = 0;  // video: height; audio: sample rate
    bool operator==(const SampleFormat&) const = default;
};

SampleFormat format_of(const vorn_sample& s, bool is_video) {
    if (s.is_packet) return {true, 0, 0, 0};
    if (is_video) return {false, s.pix_fmt, s.width, s.height};
    return {false, s.sample_fmt, s.channels, s.sample_rate};
}

std::string describe_format(const SampleFormat& f, bool is_video, const std::string& codec) {
    if (f.is_packet) return codec + " packets";
    if (is_video) {
        const PixelFormatInfo* info = find_pixel_format(f.format);
        const std::string name = info ? info->name : "pix_fmt_" + std::to_string(f.format);
        return name + " " + std::to_string(f.size_a) + "x" + std::to_string(f.size_b);
    }
    return sample_format_name(f.format) + " " + std::to_string(f.size_a) + "ch " + std::to_string(f.size_b) + "Hz";
}

// Bytes a sample carries: packets and audio say so themselves; a video frame
// counts its picture at the delivered size (padding included).
int64_t sample_bytes(const vorn_sample& s) {
    if (s.is_packet || s.size > 0) return s.size;
    const PixelFormatInfo* info = find_pixel_format(s.pix_fmt);
    if (!info) return 0;
    return static_cast<int64_t>(s.width) * s.height * info->bytes_per_4_pixels / 4;
}

// One file of --write: packet bytes as they come (start-code video, which
// players open as a raw .h264/.hevc stream), or interleaved 16-bit audio in
// a WAV file whose sizes are filled in when it is closed. Samples go out in
// the order the engine hands them, the host's own: little-endian, as WAV
// wants, on every platform the engine is built for.
class StreamFile {
public:
    enum class Result { kOk, kIoError, kStopped };

    StreamFile(std::string path, bool is_wav) : path_(std::move(path)), is_wav_(is_wav) {}
    ~StreamFile() {
        if (file_) std::fclose(file_);
    }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    const std::string& path() const { return path_; }
    int64_t data_bytes() const { return data_bytes_; }
    bool is_stopped() const { return is_stopped_; }

    // kStopped (once) when a WAV file cannot take this sample: not 16-bit
    // interleaved, or another layout than its first sample. The file keeps
    // what it had; later samples are skipped.
    Result write(const vorn_sample& s) {
        if (is_stopped_) return Result::kOk;
        if (is_wav_) {
            const bool fits = s.sample_fmt == kSampleFormatS16 && s.channels > 0 && s.sample_rate > 0 &&
                              (!file_ || (s.channels == channels_ && s.sample_rate == sample_rate_));
            if (!fits) {
                is_stopped_ = true;
                return Result::kStopped;
            }
        }
        if (!file_) {
            file_ = std::fopen(path_.c_str(), "wb");
            if (!file_) return Result::kIoError;
            if (is_wav_) {
                channels_ = s.channels;
                sample_rate_ = s.sample_rate;
                if (!write_wav_header()) return Result::kIoError;
            }
        }
        if (s.size > 0 && std::fwrite(s.data, 1, static_cast<size_t>(s.size), file_) != static_cast<size_t>(s.size))
            return Result::kIoError;
        data_bytes_ += s.size;
        return Result::kOk;
    }

    // Opened by the first sample written: a stream that gave none has no
    // file (a WAV header needs the layout of a sample).
    bool is_open() const { return file_ != nullptr; }

    // Fills in the WAV sizes and closes. False on an I/O error.
    bool close() {
        if (!file_) return true;
        bool is_written = !is_wav_ || (std::fseek(file_, 0, SEEK_SET) == 0 && write_wav_header());
        is_written = std::fclose(file_) == 0 && is_written;
        file_ = nullptr;
        return is_written;
    }

private:
    // 44-byte PCM header. The sizes are 32-bit: a longer recording keeps
    // them at their largest value, which players take as "to the end".
    bool write_wav_header() {
        constexpr int64_t kMaxSize = 0xffffffff;
        const uint32_t data = static_cast<uint32_t>(std::min(data_bytes_, kMaxSize - 36));
        uint8_t header[44];
        fill_wav_header(header, static_cast<uint32_t>(channels_), static_cast<uint32_t>(sample_rate_), data);
        return std::fwrite(header, 1, sizeof header, file_) == sizeof header;
    }

    std::string path_;
    bool is_wav_;
    std::FILE* file_ = nullptr;
    bool is_stopped_ = false;
    int32_t channels_ = 0;
    int32_t sample_rate_ = 0;
    int64_t data_bytes_ = 0;
};

struct PlayedStream {
    int index = -1;
    bool is_video = false;
    std::string codec;
    int64_t samples = 0;
    int64_t bytes = 0;
    int64_t first_ticks = 0;
    int64_t last_ticks = 0;
    int empty_pulls = 0;
    bool is_done = false;
    std::vector<SampleFormat> formats;
    std::unique_ptr<StreamFile> file;

    // The pull order's key: a stream that has given nothing yet goes first.
    int64_t behind_ticks() const { return samples > 0 ? last_ticks : INT64_MIN; }

    void count(const vorn_sample& s) {
        if (samples == 0) first_ticks = s.pts_ticks;
        last_ticks = s.pts_ticks;
        ++samples;
        bytes += sample_bytes(s);
        const SampleFormat f = format_of(s, is_video);
        if (formats.empty() || !(formats.back() == f)) {
            if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
        }
    }
};

// "0,3" -> {0, 3}. Answers an empty text when the list reads, else why not.
std::string parse_stream_list(const char* text, std::vector<int>& indices) {
    const std::string_view list(text);
    size_t at = 0;
    while (true) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view item = list.substr(at, comma - at);
        if (item.empty() || item.size() > 6 || item.find_first_not_of("0123456789") != std::string_view::npos)
            return "bad stream index '" + std::string(item) + "' in --streams";
        const int index = std::stoi(std::string(item));
        if (std::find(indices.begin(), indices.end(), index) != indices.end())
            return "stream " + std::to_string(index) + " given twice in --streams";
        indices.push_back(index);
        if (comma == list.size()) return "";
        at = comma + 1;
    }
}

// The configuration the tool opens with: the user's text with
// "general":{"queue_max_packets":256} added as its last member. The engine
// takes the first group of a name, so a "general" group of the user's own
// comes first and wins, whatever else it sets. A text that is not an object
// goes on unchanged (the check of the user's text reports it).
std::string play_config(const char* user_json) {
    const std::string ours = "\"general\":{\"queue_max_packets\":" + std::to_string(kPlayQueueMaxPackets) + "}";
    const std::string_view text = user_json ? user_json : "";
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return "{" + ours + "}";
    const size_t last = text.find_last_not_of(kSpace);
    if (text[first] != '{' || text[last] != '}') return std::string(text);
    // Only valid JSON matters here, and a valid text ending in '}' is an
    // object closed by that brace; it is empty when nothing stands between.
    const bool is_empty = text.find_first_not_of(kSpace, first + 1) == last;
    return std::string(text.substr(0, last)) + (is_empty ? "" : ",") + ours + "}";
}

// The directory of --write, made when missing. Prints the error and answers
// false when it cannot be had.
bool ensure_directory(const char* dir) {
    struct stat info {};
    if (stat(dir, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        print_error("play: --write %s: not a directory", dir);
        return false;
    }
    if (mkdir(dir, 0777) == 0) return true;
    print_error("play: --write %s: %s", dir, std::strerror(errno));
    return false;
}

// The failure of a pull, in the engine's words when it recorded some.
std::string pull_failure(vorn_engine* e, int rc) {
    const char* message = vorn_last_error(e);
    if (vorn_last_error_code(e) == rc && message && *message) return message;
    return "result " + std::to_string(rc);
}

void print_play_summary(const std::vector<PlayedStream>& streams, int64_t media_ticks, double wall_s) {
    for (const PlayedStream& s : streams) {
        std::string formats;
        for (const SampleFormat& f : s.formats) {
            if (!formats.empty()) formats += ",";
            formats += describe_format(f, s.is_video, s.codec);
        }
        std::printf("stream %d %s: samples=%lld bytes=%lld formats=%s first=%s last=%s\n", s.index,
                    s.is_video ? "video" : "audio", static_cast<long long>(s.samples),
                    static_cast<long long>(s.bytes), formats.empty() ? "none" : formats.c_str(),
                    s.samples ? seconds_text(s.first_ticks).c_str() : "none",
                    s.samples ? seconds_text(s.last_ticks).c_str() : "none");
    }
    const double media_s = ticks_to_seconds(media_ticks);
    std::printf("total: duration=%.3f wall=%.3f speed=%.2fx\n", media_s, wall_s,
                wall_s > 0 ? media_s / wall_s : 0.0);
}

// --select video=N,audio=M,subtitle=K: the selections to make, in the order
// given.
struct Selection {
    std::string kind;
    int index;
};

// Answers an empty text when the list reads, else why not.
std::string parse_select_list(const char* text, std::vector<Selection>& selections) {
    const std::string_view list(text);
    size_t at = 0;
    while (true) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view item = list.substr(at, comma - at);
        const size_t equals = item.find('=');
        const std::string_view kind = item.substr(0, equals);
        if (kind != "video" && kind != "audio" && kind != "subtitle")
            return "unknown stream kind '" + std::string(kind) + "' in --select (video, audio or subtitle)";
        const std::string_view number = equals == std::string_view::npos ? "" : item.substr(equals + 1);
        const bool is_negative = !number.empty() && number.front() == '-';
        const std::string_view digits = number.substr(is_negative ? 1 : 0);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return "bad index '" + std::string(number) + "' for " + std::string(kind) + " in --select";
        if (std::any_of(selections.begin(), selections.end(),
                        [&](const Selection& s) { return s.kind == kind; }))
            return std::string(kind) + " given twice in --select";
        const int index = std::stoi(std::string(digits));
        selections.push_back({std::string(kind), is_negative ? -index : index});
        if (comma == list.size()) return "";
        at = comma + 1;
    }
}

// The engine answers the new selection, which for a negative index is that
// index itself: only another answer is a refusal. Prints it and answers false.
bool apply_selections(vorn_engine* e, const std::vector<Selection>& selections) {
    for (const Selection& s : selections) {
        const int rc = vorn_select_stream(e, s.kind.c_str(), s.index);
        if (rc == s.index) continue;
        if (rc == VORN_E_NOT_FOUND)
            print_error("play: --select %s=%d: stream %d is not %s %s stream", s.kind.c_str(), s.index,
                        s.index, s.kind == "audio" ? "an" : "a", s.kind.c_str());
        else
            print_error("play: --select %s=%d: refused (result %d)", s.kind.c_str(), s.index, rc);
        return false;
    }
    return true;
}

// One seek, accurate or fast, in the engine's words when it fails.
int seek_engine(vorn_engine* e, int64_t ticks, bool is_fast, int64_t* position) {
    return is_fast ? vorn_seek_fast(e, ticks, position) : vorn_seek(e, ticks, position);
}

// Switches the streams to compressed packets. Prints the failure and answers
// false.
bool use_packets(vorn_engine* e, const char* command, std::span<const int> indices) {
    for (const int index : indices) {
        if (const int rc = vorn_sample_mode(e, index, 0); rc < 0) {
            print_error("%s: stream %d: cannot switch to packets (result %d)", command, index, rc);
            return false;
        }
    }
    return true;
}

int run_play(const Args& args) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    const char* path = args.positional[0];
    const bool is_packet_mode = args.has("--packets");
    const bool is_quiet = args.has("--quiet");
    const bool is_fast = args.has("--fast");
    const char* write_dir = args.value("--write");
    std::vector<int> indices;
    if (const char* list = args.value("--streams")) {
        const std::string why = parse_stream_list(list, indices);
        if (!why.empty()) return usage_error(*args.command, "%s", why.c_str());
    }
    std::vector<Selection> selections;
    if (const char* list = args.value("--select")) {
        const std::string why = parse_select_list(list, selections);
        if (!why.empty()) return usage_error(*args.command, "%s", why.c_str());
    }
    std::optional<int64_t> start_ticks;
    if (const char* text = args.value("--start")) {
        start_ticks = parse_time_ticks(text);
        if (!start_ticks)
            return usage_error(*args.command, "bad time '%s' for --start (%s)", text, kTimeForms);
    }
    if (is_fast && !start_ticks) return usage_error(*args.command, "--fast needs --start");

    const char* user_json = args.value("--config");
    const std::string config = play_config(user_json);
    EnginePtr engine = open_media(path, config.c_str());
    if (!engine) return kExitFailure;
    vorn_engine* e = engine.get();
    if (!is_config_accepted(e, user_json)) return kExitUsage;
    if (!apply_selections(e, selections)) return kExitFailure;

    if (indices.empty()) {
        for (const char* kind : {"video", "audio"})
            if (const int index = vorn_stream_selected(e, kind); index >= 0) indices.push_back(index);
        if (indices.empty()) {
            print_error("play: %s has no selected video or audio stream", path);
            return kExitFailure;
        }
    }
    const int stream_count = vorn_stream_count(e, "all");
    std::vector<PlayedStream> streams;
    for (const int index : indices) {
        if (index >= stream_count)
            return usage_error(*args.command, "no stream %d (the file has %d)", index, stream_count);
        const std::string_view kind = vorn_stream_field(e, "all", index, "kind");
        if (kind != "video" && kind != "audio")
            return usage_error(*args.command, "stream %d is %.*s, not video or audio", index,
                               static_cast<int>(kind.size()), kind.data());
        PlayedStream s;
        s.index = index;
        s.is_video = kind == "video";
        s.codec = vorn_stream_field(e, "all", index, "codec");
        // Selecting adds to the selection; the streams chosen at open stay
        // selected and only cost queue room. It also makes the stream the one
        // a seek is measured on (the video one, else the audio one).
        if (vorn_select_stream(e, s.is_video ? "video" : "audio", index) != index) {
            print_error("play: stream %d: cannot be selected", index);
            return kExitFailure;
        }
        streams.push_back(std::move(s));
    }

    if (is_packet_mode && !use_packets(e, "play", indices)) return kExitFailure;

    // Set before the seek: the frame a seek primes is already filtered.
    if (const char* chain = args.value("--vf"); chain && vorn_set_video_filter(e, chain) < 0) {
        print_error("play: --vf: the engine refused the chain");
        return kExitFailure;
    }
    if (const char* chain = args.value("--af"); chain && vorn_set_audio_filter(e, chain) < 0) {
        print_error("play: --af: the engine refused the chain");
        return kExitFailure;
    }

    int64_t position_ticks = 0;
    if (start_ticks) {
        if (const int rc = seek_engine(e, *start_ticks, is_fast, &position_ticks); rc < 0) {
            print_error("play: seek: %s", pull_failure(e, rc).c_str());
            return kExitFailure;
        }
    }

    if (write_dir) {
        if (!ensure_directory(write_dir)) return kExitFailure;
        for (PlayedStream& s : streams) {
            const std::string base = std::string(write_dir) + "/stream" + std::to_string(s.index);
            if (is_packet_mode && s.is_video && (s.codec == "h264" || s.codec == "hevc"))
                s.file = std::make_unique<StreamFile>(base + "." + s.codec, false);
            else if (!is_packet_mode && !s.is_video)
                s.file = std::make_unique<StreamFile>(base + ".wav", true);
            else
                print_error("play: stream %d: %s %s are not written (--write keeps H.264/HEVC packets and "
                            "decoded audio)",
                            s.index, s.codec.c_str(), is_packet_mode ? "packets" : "frames");
        }
    }

    const int64_t duration_ticks = vorn_duration_ticks(e);
    if (!is_quiet) {
        std::printf("play: %s (%.3f s), %s\n", path, ticks_to_seconds(duration_ticks),
                    is_packet_mode ? "packets" : "frames");
        if (start_ticks)
            std::printf("  start: %s s, %s seek, position %s s\n", seconds_text(*start_ticks).c_str(),
                        is_fast ? "fast" : "accurate", seconds_text(position_ticks).c_str());
        for (const PlayedStream& s : streams)
            std::printf("  stream %d: %s %s\n", s.index, s.is_video ? "video" : "audio", s.codec.c_str());
        std::fflush(stdout);
    }

    std::optional<ProgressBar> bar;
    if (!is_quiet) bar.emplace();
    vorn_sample sample{};
    while (true) {
        PlayedStream* next = nullptr;
        for (PlayedStream& s : streams)
            if (!s.is_done && (!next || s.behind_ticks() < next->behind_ticks())) next = &s;
        if (!next) break;
        if (bar && next->samples > 0) bar->update(next->last_ticks, duration_ticks);

        const int rc = vorn_next_sample(e, next->index, &sample);
        if (rc == VORN_EOF) {
            next->is_done = vorn_is_eof(e) != 0 || ++next->empty_pulls >= kMaxEmptyPulls;
            continue;
        }
        if (rc < 0) {
            if (bar) bar->finish();
            print_error("play: stream %d: %s", next->index, pull_failure(e, rc).c_str());
            return kExitFailure;
        }
        next->empty_pulls = 0;
        next->count(sample);
        if (next->file) {
            switch (next->file->write(sample)) {
                case StreamFile::Result::kOk:
                    break;
                case StreamFile::Result::kStopped:
                    if (bar) bar->finish();
                    print_error("play: stream %d: %s stops here: the audio is not 16-bit interleaved or "
                                "changed layout at %.3f s",
                                next->index, next->file->path().c_str(), ticks_to_seconds(sample.pts_ticks));
                    break;
                case StreamFile::Result::kIoError:
                    if (bar) bar->finish();
                    print_error("play: cannot write %s: %s", next->file->path().c_str(), std::strerror(errno));
                    return kExitFailure;
            }
        }
    }
    if (bar) bar->finish();

    for (const PlayedStream& s : streams) {
        if (!s.file) continue;
        if (!s.file->is_open()) {
            print_error("play: stream %d: nothing written to %s", s.index, s.file->path().c_str());
            continue;
        }
        if (!s.file->close()) {
            print_error("play: cannot write %s: %s", s.file->path().c_str(), std::strerror(errno));
            return kExitFailure;
        }
        if (!is_quiet)
            std::printf("wrote %s (%lld bytes)\n", s.file->path().c_str(),
                        static_cast<long long>(s.file->data_bytes()));
    }

    // Real time is the part of the source that was played: its duration from
    // where the seek landed; a source that does not know its duration is
    // measured by the latest sample time seen.
    int64_t media_ticks = duration_ticks;
    if (media_ticks <= 0)
        for (const PlayedStream& s : streams) media_ticks = std::max(media_ticks, s.samples ? s.last_ticks : 0);
    media_ticks = std::max<int64_t>(0, media_ticks - std::max<int64_t>(0, position_ticks));
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    print_play_summary(streams, media_ticks, wall_s);
    return kExitOk;
}

// ---- seek -------------------------------------------------------------------------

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
    fields += " " + std::string(kind) + "=" + seconds + " " + kind + "_ticks=" + ticks;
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

constexpr OptionDef kConfigOptions[] = {{"--file", true}, {"--pretty", false}};
constexpr OptionDef kOpenOptions[] = {{"--config", true}};
constexpr OptionDef kInfoOptions[] = {
    {"--pretty", false}, {"--field", false}, {"--chapters", false}, {"--attachments", false}};
constexpr OptionDef kPlayOptions[] = {
    {"--packets", false}, {"--streams", true}, {"--config", true}, {"--write", true}, {"--quiet", false},
    {"--start", true},    {"--fast", false},   {"--vf", true},     {"--af", true},    {"--select", true}};
constexpr OptionDef kSeekOptions[] = {{"--fast", false}, {"--packets", false}, {"--config", true}};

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
    {"info", "print the media information of a file as JSON",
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
     "\n"
     "Exit status: 0 success, 1 the file does not open, 2 a bad command line\n"
     "(an unknown KIND, an N that is not a number, options that do not mix).\n",
     kInfoOptions, run_info},
    {"codecs", "tell whether codecs can be decoded",
     "usage: vorn codecs NAME...\n"
     "\n"
     "Prints 'NAME: supported' or 'NAME: not supported' for each decoder or\n"
     "codec name. Exits 0 when every NAME is supported, 1 otherwise.\n",
     {}, run_codecs},
    {"play", "pull a file's video and audio to the end, as a player does",
     "usage: vorn play FILE [--packets] [--streams LIST] [--select LIST]\n"
     "                 [--start TIME [--fast]] [--vf CHAIN] [--af CHAIN]\n"
     "                 [--config JSON] [--write DIR] [--quiet]\n"
     "\n"
     "Pulls the selected video and audio streams of FILE to their end the way\n"
     "a player does, always taking the next sample of the stream furthest\n"
     "behind in time, and prints one line per stream:\n"
     "  stream N KIND: samples=COUNT bytes=COUNT formats=LIST first=S last=S\n"
     "(formats seen: pixel format and size, sample format, channels and rate,\n"
     "or CODEC packets; first and last sample time in seconds), then\n"
     "  total: duration=S wall=S speed=Xx\n"
     "with the part of the source played (from the --start position on), the\n"
     "wall time of the whole run and the speed against real time.\n"
     "Bytes of a video frame are its picture at the delivered size.\n"
     "On a terminal a progress bar shows position, duration and speed.\n"
     "\n"
     "options:\n"
     "  --packets       compressed packets instead of decoded frames (H.264\n"
     "                  and HEVC in start-code form)\n"
     "  --streams LIST  comma-separated stream indices to play instead of the\n"
     "                  selected video and audio; video and audio streams only\n"
     "  --select LIST   change the selection first, e.g. video=0,audio=2 or\n"
     "                  subtitle=3; a negative index selects none of that kind\n"
     "                  (video=-1 plays the audio alone). The streams chosen\n"
     "                  at open stay selected as well. An index that is not a\n"
     "                  stream of that kind fails (exit 1).\n"
     "  --start TIME    seek to TIME before playing: seconds (3.5, -1), MM:SS.mmm\n"
     "                  or HH:MM:SS.mmm. Accurate: the first sample of each\n"
     "                  stream is the first one at or after TIME.\n"
     "  --fast          with --start, a fast seek: start at a key frame near\n"
     "                  TIME, dropping nothing (accurate when the configuration's\n"
     "                  \"general\":{\"fast_seek\":false})\n"
     "  --vf CHAIN      FFmpeg filter chain for every decoded video frame, e.g.\n"
     "                  hflip or scale=160:120; frames are filtered after the\n"
     "                  conversion to the output format. A chain FFmpeg cannot\n"
     "                  build lets frames through unfiltered.\n"
     "  --af CHAIN      the same for decoded audio frames, e.g. volume=0.5\n"
     "  --config JSON   configuration text applied at open; JSON that does not\n"
     "                  parse is an error (exit 2). The tool adds\n"
     "                  \"general\":{\"queue_max_packets\":256} after it, room for\n"
     "                  the other streams' packets while one is pulled. A\n"
     "                  \"general\" group of your own comes first and wins over\n"
     "                  that: set queue_max_packets in it too.\n"
     "  --write DIR     keep what was pulled in DIR (made when missing):\n"
     "                  H.264/HEVC packets as DIR/streamN.h264 or .hevc,\n"
     "                  decoded 16-bit audio as DIR/streamN.wav\n"
     "  --quiet         print only the summary lines\n"
     "\n"
     "Exit status: 0 success, 1 the file does not open, a selection or seek\n"
     "is refused or a pull fails, 2 a bad command line (a --streams index that\n"
     "is not video or audio, an unknown kind in --select, a bad TIME).\n",
     kPlayOptions, run_play},
    {"seek", "seek to times and show where the engine lands",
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
     "\n"
     "Exit status: 0 success, 1 the file does not open, a seek or a pull\n"
     "fails (vorn: seek: MESSAGE), 2 a bad command line or a bad TIME.\n",
     kSeekOptions, run_seek},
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
