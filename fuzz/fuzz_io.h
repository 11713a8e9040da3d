// What the callback-source targets share: a host source over the fuzzer's
// bytes that checks what the engine asks of it, and checks that a cue's
// pointers and sizes describe real bytes (every byte is read, so the
// sanitizers see any lie).
#pragma once

#include <cstdint>
#include <cstring>

#include "fuzz_target.h"
#include "vorn.h"

struct FuzzMemory {
    const uint8_t* data;
    int64_t size;
    int64_t pos;
    int reads;
};

inline int32_t fuzz_memory_read(void* user, uint8_t* buffer, int32_t size) {
    auto* m = static_cast<FuzzMemory*>(user);
    FUZZ_CHECK(size >= 0);
    ++m->reads;
    if (m->pos >= m->size) return 0;
    const int64_t left = m->size - m->pos;
    const int32_t n = left < size ? static_cast<int32_t>(left) : size;
    memcpy(buffer, m->data + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}

inline int64_t fuzz_memory_seek(void* user, int64_t offset, int32_t whence) {
    auto* m = static_cast<FuzzMemory*>(user);
    FUZZ_CHECK(whence >= 0 && whence <= 2);
    int64_t base = 0;
    if (whence == 1) base = m->pos;
    else if (whence == 2) base = m->size;
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    m->pos = target;  // past the end is allowed; reads there find nothing
    return target;
}

inline int64_t fuzz_memory_size(void* user) { return static_cast<FuzzMemory*>(user)->size; }

// A host table over `source`: read always, seek with bit 0 of `choice`,
// size with bit 1.
inline vorn_io fuzz_memory_io(FuzzMemory* source, unsigned choice) {
    vorn_io io{};
    io.user = source;
    io.read = fuzz_memory_read;
    if (choice & 1) io.seek = fuzz_memory_seek;
    if (choice & 2) io.size = fuzz_memory_size;
    return io;
}

// Touching every byte of an answer lets the sanitizers see a dangling or
// unterminated text.
inline void fuzz_touch(const char* text) {
    FUZZ_CHECK(text != nullptr);
    volatile size_t n = strlen(text);
    (void)n;
}

inline unsigned fuzz_sum_bytes(const uint8_t* p, int64_t n) {
    unsigned sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

// The content of a cue: text with its NUL, or a bitmap of width x height
// indices with its palette; every byte read.
inline void fuzz_check_cue_content(const vorn_sub_cue& cue) {
    FUZZ_CHECK(cue.duration_ticks >= 0);
    volatile unsigned sink = 0;
    if (cue.type == VORN_CUE_TEXT) {
        FUZZ_CHECK(cue.data && cue.size >= 0 && cue.data[cue.size] == 0);
        sink = sink + fuzz_sum_bytes(cue.data, cue.size);
    } else if (cue.type == VORN_CUE_BITMAP) {
        FUZZ_CHECK(cue.width >= 0 && cue.height >= 0);
        FUZZ_CHECK(cue.size == static_cast<int64_t>(cue.width) * cue.height);
        FUZZ_CHECK(cue.size == 0 || cue.data);
        FUZZ_CHECK(cue.palette_size == static_cast<int64_t>(cue.palette_count) * 4);
        FUZZ_CHECK(cue.palette_size == 0 || cue.palette);
        sink = sink + fuzz_sum_bytes(cue.data, cue.size) + fuzz_sum_bytes(cue.palette, cue.palette_size);
    }
    if (cue.text) fuzz_touch(cue.text);
    if (cue.ass) fuzz_touch(cue.ass);
}
