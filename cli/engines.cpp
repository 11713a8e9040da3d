// Opening engines and the engine calls shared by several subcommands.
#include "engines.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "args.h"

#include "common/config_json.h"
#include "common/stdin_source.h"

namespace {

// (Allocated once and never destroyed, so it outlives exit-time leak checks.)
std::vector<vorn_engine*>* const g_closed_engines = new std::vector<vorn_engine*>;

// The engine opens every decoder of the selected streams at open, and
// FFmpeg starts all frame threads of a decoder there. With the library's
// default (one per core) a 2 s 320x240 H.264 + AAC file opens and closes
// 233 times a second on 15 cores and 379 on 2; with one thread 1022 and
// 1200 (bench_open). Commands that decode nothing ask for one.
std::string one_decoder_thread_config() {
    hosts::ConfigText config;
    config.group("video").set_int("max_decoder_threads", 1);
    config.group("audio").set_int("max_decoder_threads", 1);
    return config.text().value_or("");  // numbers only: always a text
}

constexpr std::string_view kSpace = " \t\r\n";

bool is_blank(std::string_view text) { return text.find_first_not_of(kSpace) == std::string_view::npos; }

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

// The name standard input is opened under: it names the source in the
// engine's text of a failed open.
constexpr const char kStdinName[] = "stdin";

// Room for the text of a failed open: a path as long as the system allows,
// and the reason.
constexpr size_t kOpenErrorRoom = 4096 + 512;

}  // namespace

void EngineCloser::operator()(vorn_engine* e) const noexcept {
    vorn_close(e);
    g_closed_engines->push_back(e);
}

std::string open_config(const char* config_json) {
    if (!is_untrusted_run()) return config_json ? config_json : "";
    const std::string_view preset = VORN_CONFIG_UNTRUSTED;
    // The preset's members, then the user's, in one object: the engine's
    // reader applies a group given twice in order. A text that does not
    // read as an object would leave the engine at its defaults.
    const std::string_view text = config_json ? config_json : "";
    if (is_blank(text)) return std::string(preset);
    return hosts::join_config_objects({preset, text}).value_or(std::string(preset));
}

EnginePtr open_media(const char* path, const char* config_json) {
    EnginePtr engine(vorn_open_path(path, open_config(config_json).c_str()));
    if (!engine) {
        char why[kOpenErrorRoom];
        vorn_open_error(why, sizeof why);
        print_error("%s", why);  // "cannot open PATH: REASON"
    }
    return engine;
}

EnginePtr open_stdin(const char* config_json) {
    // Standard input is one for the process, and the source must outlive
    // the engine read through it.
    static hosts::StdinSource source;
    const vorn_io io = source.io();
    EnginePtr engine(vorn_open_io_named(&io, kStdinName, open_config(config_json).c_str()));
    if (engine) return engine;
    char text[kOpenErrorRoom];
    const int code = vorn_open_error(text, sizeof text);
    // The engine names the source by the name it was opened under.
    const std::string prefix = std::string("cannot open ") + kStdinName + ": ";
    const std::string_view why = std::string_view(text).starts_with(prefix) ? text + prefix.size() : text;
    // The one open failure a user can fix by giving the file instead.
    const bool is_fixable = code == VORN_E_UNSUPPORTED;
    print_error("cannot open standard input: %.*s%s%s", static_cast<int>(why.size()), why.data(),
                is_fixable ? ": " : "", is_fixable ? hosts::kIndexAtEndHint : "");
    return engine;
}

bool is_config_accepted(vorn_engine* e, const char* json) {
    if (!json || vorn_set_config(e, json) >= 0) return true;
    // The engine says only that it refused the text; the same strict reading
    // here tells the user where and why.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(json);
    if (document.HasParseError())
        print_error("config: bad config json at offset %zu: %s", document.GetErrorOffset(),
                    rapidjson::GetParseError_En(document.GetParseError()));
    else if (!document.IsObject())
        print_error("config: bad config json: the text is not an object");
    else
        print_error("config: bad config json");
    return false;
}

vorn_io memory_io(MemorySource* source) {
    vorn_io io{};
    io.user = source;
    io.read = memory_read;
    io.seek = memory_seek;
    io.size = memory_size;
    return io;
}

// The engine sizes each queue for the span its decoders hold, so a player
// needs no queue setting of its own (measured: every clip of the test media
// and 30 s 720p clips, on 2 and on 15 cores, deliver the same with 12 as
// with 256 packets, seeks into 10 s GOPs included).
std::string play_config(const char* user_json, bool is_decoding) {
    if (!is_decoding) return config_with(user_json, one_decoder_thread_config());
    return user_json ? user_json : "";
}

std::string probe_config(const char* user_json) { return config_with(user_json, one_decoder_thread_config()); }

std::string subs_config(const char* user_json) { return probe_config(user_json); }

std::string config_with(const char* user_json, const std::string& ours_json) {
    const std::string_view text = user_json ? user_json : "";
    if (is_blank(text)) return ours_json;
    return hosts::join_config_objects({text, ours_json}).value_or(std::string(text));
}

std::string pull_failure(vorn_engine* e, int rc) {
    const char* message = vorn_last_error(e);
    if (vorn_last_error_code(e) == rc && message && *message) return message;
    return std::string(vorn_result_text(rc)) + " (result " + std::to_string(rc) + ")";
}

int seek_engine(vorn_engine* e, int64_t ticks, bool is_fast, int64_t* position) {
    return is_fast ? vorn_seek_fast(e, ticks, position) : vorn_seek(e, ticks, position);
}

bool use_packets(vorn_engine* e, const char* command, std::span<const int> indices) {
    for (const int index : indices) {
        if (const int rc = vorn_sample_mode(e, index, 0); rc < 0) {
            print_error("%s: stream %d: cannot switch to packets (result %d)", command, index, rc);
            return false;
        }
    }
    return true;
}
