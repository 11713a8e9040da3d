// The engine's default configuration, read from an engine opened over a
// WAV held in memory.
#include "default_config.h"

#include <vorn.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace py = pybind11;

namespace vornpy {

namespace {

// A silent PCM WAV of 20 ms: the smallest source the engine opens, so that
// its configuration can be read without any media file.
struct MemoryWav {
    uint8_t bytes[44 + 320] = {};
    int64_t position = 0;

    MemoryWav() {
        auto put32 = [this](int at, uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        auto put16 = [this](int at, uint16_t v) {
            bytes[at] = static_cast<uint8_t>(v);
            bytes[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        std::memcpy(bytes, "RIFF", 4);
        put32(4, 36 + 320);
        std::memcpy(bytes + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);         // PCM
        put16(22, 1);         // mono
        put32(24, 8000);      // samples per second
        put32(28, 8000 * 2);  // bytes per second
        put16(32, 2);         // bytes per frame
        put16(34, 16);        // bits per sample
        std::memcpy(bytes + 36, "data", 4);
        put32(40, 320);
    }

    static int32_t read(void* user, uint8_t* buffer, int32_t size) {
        auto* wav = static_cast<MemoryWav*>(user);
        const int64_t left = static_cast<int64_t>(sizeof wav->bytes) - wav->position;
        const int64_t n = std::min<int64_t>(size, left);
        if (n <= 0) return 0;
        std::memcpy(buffer, wav->bytes + wav->position, static_cast<size_t>(n));
        wav->position += n;
        return static_cast<int32_t>(n);
    }

    static int64_t seek(void* user, int64_t offset, int32_t whence) {
        auto* wav = static_cast<MemoryWav*>(user);
        const int64_t base = whence == 1   ? wav->position
                             : whence == 2 ? static_cast<int64_t>(sizeof wav->bytes)
                                           : 0;
        const int64_t target = base + offset;
        if (whence < 0 || whence > 2 || target < 0 || target > static_cast<int64_t>(sizeof wav->bytes))
            return -1;
        wav->position = target;
        return target;
    }

    static int64_t size(void*) { return static_cast<int64_t>(sizeof(MemoryWav{}.bytes)); }
};

}  // namespace

std::string default_config_json() {
    py::gil_scoped_release nogil;
    MemoryWav wav;
    vorn_io io{};
    io.user = &wav;
    io.read = MemoryWav::read;
    io.seek = MemoryWav::seek;
    io.size = MemoryWav::size;
    vorn_engine* e = vorn_open_io_named(&io, "defaults.wav", nullptr);
    if (!e) return "";
    std::string config = vorn_get_config(e);
    vorn_close(e);  // the record stays (a few KB, once per process)
    return config;
}

}  // namespace vornpy
