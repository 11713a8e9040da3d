// base, text: the growable text buffer, the JSON string escaper and the
// bounded copy. Uses nothing of the other areas.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

size_t vorn_utf8_cut(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    // The limit splits a character when the byte at it continues one that
    // starts before it and runs past it; a character is four bytes at most.
    // Bytes that are no character are cut where they are.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = limit;
    for (int back = 0; back < 3 && n > 0 && (p[n] & 0xC0) == 0x80; ++back) --n;
    if (n == limit || p[n] < 0xC0 || p[n] >= 0xF8) return limit;
    const size_t bytes = p[n] >= 0xF0 ? 4 : p[n] >= 0xE0 ? 3 : 2;
    return n + bytes > limit ? n : limit;
}

void vorn_copy_text(char* dst, size_t cap, const char* src) {
    if (!dst || cap == 0) return;
    size_t n = src ? strnlen(src, cap) : 0;
    n = vorn_utf8_cut(src, n, cap - 1);
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---- text buffer ---------------------------------------------------------------

void vorn_buf_init(vorn_buf* b) {
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->incomplete = 0;
}

void vorn_buf_free(vorn_buf* b) {
    free(b->data);
    vorn_buf_init(b);
}

void vorn_buf_reset(vorn_buf* b) {
    b->len = 0;
    b->incomplete = 0;
    if (b->data) b->data[0] = '\0';
}

int vorn_buf_put(vorn_buf* b, const void* bytes, size_t n) {
    if (n == 0) return 0;
    if (n > SIZE_MAX / 2 - b->len - 1) {  // no size the doubling below could reach
        b->incomplete = 1;
        return -1;
    }
    const size_t need = b->len + n + 1;
    if (need > b->cap) {
        size_t cap = b->cap ? 2 * b->cap : 256;
        while (cap < need) cap *= 2;
        char* data = static_cast<char*>(realloc(b->data, cap));
        if (!data) {
            b->incomplete = 1;
            return -1;
        }
        b->data = data;
        b->cap = cap;
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

int vorn_buf_puts(vorn_buf* b, const char* text) {
    if (!text) return 0;
    return vorn_buf_put(b, text, strlen(text));
}

int vorn_buf_printf(vorn_buf* b, const char* format, ...) {
    char local[1024];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    int rc;
    if (n < 0) {
        b->incomplete = 1;
        rc = -1;
    } else if (n < static_cast<int>(sizeof local)) {
        rc = vorn_buf_put(b, local, static_cast<size_t>(n));
    } else {
        char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (!big) {
            b->incomplete = 1;
            rc = -1;
        } else {
            vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
            rc = vorn_buf_put(b, big, static_cast<size_t>(n));
            free(big);
        }
    }
    va_end(again);
    return rc;
}

namespace {

// U+FFFD, what stands for each piece of text that is no UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the piece at `p` (a byte from 0x80 on, in a NUL-terminated
// text) and whether it is a UTF-8 character. The pieces are those of FFmpeg's av_utf8_decode(), so that a
// text gets as many replacements as ffprobe gives it: a lead byte whose
// sequence is cut or broken is a piece of its own (each byte after it then
// counts alone); a whole sequence that encodes no character (overlong, a
// surrogate, past U+10FFFF, the 5- and 6-byte forms) is one piece; a stray
// continuation byte and 0xFE/0xFF are one byte each. Unlike ffprobe, the
// noncharacters U+FFFE and U+FFFF pass: they are UTF-8, and text that is
// UTF-8 is never changed.
size_t utf8_piece(const unsigned char* p, bool* valid) {
    *valid = false;
    const unsigned lead = *p;
    if ((lead & 0xC0) == 0x80 || lead >= 0xFE) return 1;
    int tail = 0;
    uint64_t code = lead;
    for (unsigned top = 0x40; lead & top; top >>= 1) {
        ++tail;
        if ((p[tail] & 0xC0) != 0x80) return 1;  // the terminating NUL ends a cut sequence too
        code = (code << 6) | (p[tail] & 0x3F);
    }
    code &= (uint64_t{1} << (5 * tail + 6)) - 1;
    constexpr uint64_t kShortest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    *valid = code >= kShortest[tail] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return static_cast<size_t>(tail) + 1;
}

}  // namespace

void json_escape(vorn_buf* b, const char* text) {
    vorn_buf_put(b, "\"", 1);
    if (text) {
        // Copy runs of plain bytes at once; only quote, backslash, control
        // bytes and what is no UTF-8 need a rewrite.
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        const unsigned char* run = p;
        while (*p) {
            const unsigned char c = *p;
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++p;
                continue;
            }
            size_t length = 1;
            bool valid = true;
            if (c >= 0x80) {
                length = utf8_piece(p, &valid);
                if (valid) {
                    p += length;
                    continue;
                }
            }
            vorn_buf_put(b, run, static_cast<size_t>(p - run));
            if (!valid) {
                vorn_buf_put(b, kReplacement, 3);
            } else if (c == '"' || c == '\\') {
                const char esc[2] = {'\\', static_cast<char>(c)};
                vorn_buf_put(b, esc, 2);
            } else {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                vorn_buf_put(b, esc, 6);
            }
            p += length;
            run = p;
        }
        vorn_buf_put(b, run, static_cast<size_t>(p - run));
    }
    vorn_buf_put(b, "\"", 1);
}
