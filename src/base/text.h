// The growable text buffer, the JSON string escaper and the bounded copy.
// A leaf: plain bytes in, plain bytes out; no FFmpeg, no engine record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/visibility.h"

struct vorn_buf {
    char* data;  // null until the first write; data[len] is NUL whenever non-null
    size_t len;
    size_t cap;  // always 0 or 256 * 2^k
    // Set by the first write that could not be made (no memory) and kept
    // until the next reset: the text lacks what that write held, so a
    // document built in it must not be handed out as if it were whole.
    int32_t incomplete;
};

VORN_INTERNAL void vorn_buf_init(vorn_buf* b);
VORN_INTERNAL void vorn_buf_free(vorn_buf* b);
// Empties the text and clears the incomplete mark; the memory stays.
VORN_INTERNAL void vorn_buf_reset(vorn_buf* b);
// Each write answers 0, or -1 (and sets the incomplete mark) when it could
// not be made; the text then holds what came before it.
VORN_INTERNAL int vorn_buf_put(vorn_buf* b, const void* bytes, size_t n);
VORN_INTERNAL int vorn_buf_puts(vorn_buf* b, const char* text);
VORN_INTERNAL int vorn_buf_printf(vorn_buf* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// `text` as a JSON string, quotes included; null writes "". What is not
// UTF-8 becomes U+FFFD, one for each piece ffprobe replaces; UTF-8 passes
// through unchanged, control bytes, quote and backslash escaped.
VORN_INTERNAL void json_escape(vorn_buf* b, const char* text);

// The length (at most `limit`) to which `length` bytes of text are cut
// without splitting a UTF-8 character: `length` itself when it fits.
VORN_INTERNAL size_t vorn_utf8_cut(const char* text, size_t length, size_t limit);

// Copies `src` into `dst` of `cap` bytes, NUL-terminated, cut to at most
// cap - 1 bytes on a character boundary.
VORN_INTERNAL void vorn_copy_text(char* dst, size_t cap, const char* src);
