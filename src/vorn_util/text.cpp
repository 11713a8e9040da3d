// vorn_util, text: the growable text buffer, the JSON string escaper and the
// bounded copy. Uses nothing of the other areas.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn_util/text.h"

// Copies at most cap - 1 bytes and ends dst with a NUL: with cap 8, "subtitles" becomes "subtitl".
// The cut counts bytes, so it can split a UTF-8 character. A null src gives an empty string.
void vorn_copy_text(char* dst, size_t cap, const char* src) {
    if (!dst || cap == 0) return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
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

// Keeps the allocation for reuse. On a buffer that never grew, data stays null.
void vorn_buf_reset(vorn_buf* b) {
    b->len = 0;
    b->incomplete = 0;
    if (b->data) b->data[0] = '\0';
}

// On failure the earlier text stays intact and incomplete stays set until a reset, free or init,
// so callers can chain puts and check once at the end. bytes must not point into b's own data,
// which realloc may move.
int vorn_buf_put(vorn_buf* b, const void* bytes, size_t n) {
    if (n == 0) return 0;
    if (n > SIZE_MAX / 2 - b->len - 1) {  // no size the doubling below could reach
        b->incomplete = 1;
        return -1;
    }
    const size_t need = b->len + n + 1;
    if (need > b->cap) {
        // Doubling from 256: 300 bytes into an empty buffer need 301 with the NUL, so cap becomes
        // 512.
        size_t cap = b->cap ? 2 * b->cap : 256;
        while (cap < need) cap *= 2;
        // Held apart from b->data, because a failed realloc leaves the old block allocated and
        // still owned by b.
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
    // The first vsnprintf uses up ap, so the second pass for long output needs its own copy.
    va_copy(again, ap);
    const int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    int rc;
    if (n < 0) {
        b->incomplete = 1;
        // n leaves out the NUL: 1023 bytes still fit in local, 1024 go to the heap.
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

void json_escape(vorn_buf* b, const char* text) {
    vorn_buf_put(b, "\"", 1);
    if (text) {
        // Copy runs of plain bytes at once; only quote, backslash and control
        // bytes need a rewrite, and UTF-8 passes through untouched.
        const char* run = text;
        // The terminating NUL also stops a run, so the last plain bytes are flushed before the
        // break.
        for (const char* p = text;; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c != 0 && c != '"' && c != '\\' && c >= 0x20) continue;
            vorn_buf_put(b, run, static_cast<size_t>(p - run));
            if (c == 0) break;
            if (c == '"' || c == '\\') {
                const char esc[2] = {'\\', static_cast<char>(c)};
                vorn_buf_put(b, esc, 2);
            } else {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                vorn_buf_put(b, esc, 6);
            }
            run = p + 1;
        }
    }
    vorn_buf_put(b, "\"", 1);
}
