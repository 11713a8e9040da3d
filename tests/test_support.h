// Shared pieces of the tests: where the generated media lives, an owning
// engine handle, an in-memory host source, and running FFmpeg's tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_scratch.h"
#include "internals.h"

namespace vt {

// Path of a generated clip; the media fixture of the test run makes them.
inline std::string media(const char* name) {
    const char* dir = std::getenv("VORN_TEST_MEDIA");
    return std::string(dir ? dir : "test-media") + "/" + name;
}

// True when the clip was generated (a clip whose encoder is missing is not).
inline bool have_clip(const char* name) {
    std::ifstream in(media(name), std::ios::binary | std::ios::ate);
    return in && in.tellg() > 0;
}

// Fails the test when its clip was not made: the suite installs the ffmpeg
// that makes every clip, so a missing one is a fault, not a reason to skip.
#define NEED_CLIP(clip) \
    if (!vt::have_clip(clip)) FAIL() << clip << " was not generated (see tests/make_media.sh)"

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// An engine record is never freed by the interface; tests release it.
struct EngineRelease {
    void operator()(vorn_engine* e) const {
        vorn_close(e);
        vorn_free_instance(e);
    }
};
using Engine = std::unique_ptr<vorn_engine, EngineRelease>;

// A host byte source over memory, counting what the engine asks of it.
struct MemSource {
    std::vector<uint8_t> bytes;
    int64_t pos = 0;
    int reads = 0, seeks = 0, sizes = 0, interrupts = 0;
    int64_t delivered = 0;
    int fail_reads = 0;        // reads answered -1 from the start
    int interrupt_answer = 0;  // what interrupt() returns
    int sleep_on_read = -1;    // read number (0-based) that sleeps; -2 every read
    int sleep_ms = 0;
    int last_whence = -1;

    static int32_t read(void* u, uint8_t* buf, int32_t size);
    static int64_t seek(void* u, int64_t off, int32_t whence);
    static int64_t size_cb(void* u);
    static int32_t interrupt(void* u);

    vorn_io table(bool with_seek = true, bool with_size = true, bool with_interrupt = false) {
        vorn_io io{};
        io.user = this;
        io.read = read;
        if (with_seek) io.seek = seek;
        if (with_size) io.size = size_cb;
        if (with_interrupt) io.interrupt = interrupt;
        return io;
    }
};

// The non-empty lines of a text, without a CR before their LF (ffprobe's csv
// writer leaves an empty line for each side-data section it opens; the ASS
// muxer ends lines with CR LF).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A path quoted for the shell commands of the tests.
inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// An MD5 digest as 32 lowercase hexadecimal digits, as framemd5 prints it.
inline std::string hex(const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// What `make(key)` gives, made once per key for the whole test program: a
// clip's ffprobe listing, say, however many cases read it.
template <typename T, typename Make>
const T& once_per(const std::string& key, Make make) {
    static std::map<std::string, T> cache;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make(key)).first;
    return it->second;
}

// Output of a shell command (FFmpeg's tools as reference).
std::string run(const std::string& cmd);

// ffprobe's compact output for `args` on `path`, one key=value map per line
// that has any (lines of side-data sections may carry none of the keys a
// caller asks for, and its lookups leave them out).
using ProbeEntry = std::map<std::string, std::string>;

inline std::vector<ProbeEntry> ffprobe_compact(const std::string& args, const std::string& path) {
    std::vector<ProbeEntry> out;
    for (const std::string& line : lines_of(run("ffprobe -v error " + args + " -of compact=p=0 " + quoted(path)))) {
        ProbeEntry entry;
        size_t at = 0;
        while (at <= line.size()) {
            size_t end = line.find('|', at);
            if (end == std::string::npos) end = line.size();
            const std::string field = line.substr(at, end - at);
            const size_t eq = field.find('=');
            if (eq != std::string::npos) entry[field.substr(0, eq)] = field.substr(eq + 1);
            at = end + 1;
        }
        if (!entry.empty()) out.push_back(entry);
    }
    return out;
}

// The input streams the ffmpeg tool chooses by itself (no -map) for an
// output that takes one video and one audio stream (its null muxer), read
// from the "Stream mapping:" lines it logs and told apart by ffprobe's
// codec_type; -1 for a kind it maps none of.
struct ToolChoice {
    int video = -1;
    int audio = -1;
};
::testing::AssertionResult ffmpeg_default_choice(const std::string& path, ToolChoice* choice);

}  // namespace vt
