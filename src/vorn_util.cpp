// vorn_util: result texts and the last-error slot, the growable text buffer,
// the JSON string escaper, the small classifiers, the stream lookups and the
// per-stream teardown. Depends on no other area of the library.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "vorn_internal.h"

// ---- result codes ------------------------------------------------------------

const char* vorn_err_str(int code) {
    // The texts are string literals: a caller may keep the pointer and must not free it. An
    // unlisted code still gets a text, so the result is never null.
    switch (code) {
        case VORN_OK: return "ok";
        case VORN_EOF: return "end of stream";
        case VORN_E_TRANSPORT: return "transport failure";
        case VORN_E_CONTAINER: return "unrecognised or unopenable container";
        case VORN_E_DECODER: return "no usable decoder";
        case VORN_E_INVALID: return "invalid argument";
        case VORN_E_NOMEM: return "out of memory";
        case VORN_E_NOT_FOUND: return "not found";
        case VORN_E_SEEK: return "seek failed";
        case VORN_E_STATE: return "invalid state";
        case VORN_E_UNSUPPORTED: return "unsupported";
        case VORN_E_CLOSED: return "engine closed";
        case VORN_E_IO: return "io callback error";
        default: return "unknown error";
    }
}

// Code and message are set together, so the slot holds only the latest error. A null engine is
// ignored, and a null format stores the fixed text of the code.
void vorn_set_err(vorn_engine* e, int code, const char* format, ...) {
    if (!e) return;
    e->err_code = code;
    if (!format) {
        vorn_copy_text(e->err_msg, sizeof e->err_msg, vorn_err_str(code));
        return;
    }
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts at sizeof - 1 and always terminates.
    if (vsnprintf(e->err_msg, sizeof e->err_msg, format, ap) < 0) e->err_msg[0] = '\0';
    va_end(ap);
}

// Cuts at cap - 1 bytes and terminates: "hello" into a cap of 4 becomes "hel". A null src gives an
// empty text. The two blocks must not overlap, since the bytes move by memcpy.
void vorn_copy_text(char* dst, size_t cap, const char* src) {
    if (!dst || cap == 0) return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

// The monotonic clock does not jump when the wall clock is set, so differences between two calls
// can be used as elapsed time. The value is not a date.
int64_t vorn_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t vorn_trunc_ticks(double ticks) {
    // 2^63 is exactly representable; anything at or beyond it (or NaN) saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // The test is negated because NaN fails every comparison: it lands here with the too-large
    // values and becomes 0. Casting either to int64_t would be undefined.
    if (!(ticks < kLimit)) return ticks != ticks ? 0 : INT64_MAX;
    if (!(ticks > -kLimit)) return INT64_MIN;
    return static_cast<int64_t>(ticks);
}

// One microsecond is 10 ticks: 1,500,000 us gives 15,000,000. Working in double keeps a huge input
// from overflowing an integer product; vorn_trunc_ticks saturates it instead.
int64_t vorn_us_to_ticks(int64_t us) { return vorn_trunc_ticks(static_cast<double>(us) * 10000000.0 / 1000000.0); }

// ---- answer ring ---------------------------------------------------------------

// Every number and ratio an answer holds ("%lld", "%d:%d") fits in 24 bytes,
// which is also the smallest block the allocator hands out: a slot made for
// a number is never grown again.
constexpr size_t kRingSlotMin = 24;

// Returns the slot's block for the caller to fill, or null when size is over the limit or memory
// runs out. The text lasts until an `at` that falls on the same slot is used again, since `at`
// wraps modulo kRingSlots. `at` must not be negative.
char* vorn_ring_slot(vorn_engine* e, int at, size_t size) {
    if (size > kRingAnswerMax) return nullptr;
    if (!e->ring) {
        // Zeroed memory gives null slots with capacity 0, so the realloc below acts as malloc on a
        // slot's first use.
        e->ring = static_cast<vorn_ring*>(calloc(1, sizeof(vorn_ring)));
        if (!e->ring) return nullptr;
    }
    const int i = at % kRingSlots;
    vorn_ring* r = e->ring;
    // A slot only grows: a first request of 10 bytes makes 24, a later one of 20 reuses them, and
    // one of 100 grows the block to 100.
    if (r->cap[i] < size) {
        const size_t cap = size < kRingSlotMin ? kRingSlotMin : size;
        // The slot's old answer is the one this answer replaces: moving it is harmless.
        char* grown = static_cast<char*>(realloc(r->slot[i], cap));
        // The old block and its recorded capacity are still valid here, so a failed growth leaves
        // the slot usable.
        if (!grown) return nullptr;
        r->slot[i] = grown;
        // The capacity is kept in 16 bits, so kRingAnswerMax must not be raised above 65,535.
        r->cap[i] = static_cast<uint16_t>(cap);
    }
    return r->slot[i];
}

// Ends the life of every answer pointer taken from the ring. The pointers are cleared, so a second
// call does nothing.
void vorn_ring_free(vorn_engine* e) {
    if (e->ring) {
        for (char*& slot : e->ring->slot) free(slot);
        free(e->ring);
        e->ring = nullptr;
    }
    free(e->chlayout_answer);
    e->chlayout_answer = nullptr;
    e->chlayout_cap = 0;
}

// ---- text buffer ---------------------------------------------------------------

void vorn_buf_init(vorn_buf* b) {
    // No block is allocated until bytes are put. Calling this on a buffer that holds a block would
    // leak it.
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

void vorn_buf_free(vorn_buf* b) {
    free(b->data);
    vorn_buf_init(b);
}

void vorn_buf_reset(vorn_buf* b) {
    b->len = 0;
    // Keeps the block for reuse. A buffer that has had nothing put into it has no block to
    // terminate.
    if (b->data) b->data[0] = '\0';
}

// Keeps the text terminated, with len not counting the terminator. On -1 the buffer is unchanged.
// `bytes` must not point into the buffer itself, as growing may move the block.
int vorn_buf_put(vorn_buf* b, const void* bytes, size_t n) {
    if (n == 0) return 0;
    if (n > SIZE_MAX / 2 - b->len - 1) return -1;  // no size the doubling below could reach
    const size_t need = b->len + n + 1;
    if (need > b->cap) {
        // Doubling keeps many small appends cheap: with cap 256, len 250 and n 300, need is 551
        // and the capacity goes 512, then 1024.
        size_t cap = b->cap ? 2 * b->cap : 256;
        while (cap < need) cap *= 2;
        char* data = static_cast<char*>(realloc(b->data, cap));
        if (!data) return -1;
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
    // The first vsnprintf uses up `ap`, so a second pass for long text needs its own copy. Text of
    // up to 1,023 bytes fits `local`; 1,024 or more is formatted again on the heap.
    va_copy(again, ap);
    const int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    int rc;
    if (n < 0) {
        rc = -1;
    } else if (n < static_cast<int>(sizeof local)) {
        rc = vorn_buf_put(b, local, static_cast<size_t>(n));
    } else {
        char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (!big) {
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

// The caller owns the returned text and releases it with free; the buffer is empty and reusable. A
// buffer without a block yields an allocated empty string, so null means only that memory ran out.
char* vorn_buf_steal(vorn_buf* b) {
    char* text = b->data;
    vorn_buf_init(b);
    if (!text) text = static_cast<char*>(calloc(1, 1));
    return text;
}

void json_escape(vorn_buf* b, const char* text) {
    vorn_buf_put(b, "\"", 1);
    if (text) {
        // Copy runs of plain bytes at once; only quote, backslash and control
        // bytes need a rewrite, and UTF-8 passes through untouched.
        const char* run = text;
        for (const char* p = text;; ++p) {
            // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
            // bytes.
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c != 0 && c != '"' && c != '\\' && c >= 0x20) continue;
            // The pending run goes out before the end test, so the text after the last escape is
            // written too.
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

// ---- classifiers -----------------------------------------------------------------

int vorn_kind_of(int media_type) {
    switch (media_type) {
        case AVMEDIA_TYPE_VIDEO: return VORN_KIND_VIDEO;
        case AVMEDIA_TYPE_AUDIO: return VORN_KIND_AUDIO;
        case AVMEDIA_TYPE_SUBTITLE: return VORN_KIND_SUBTITLE;
        case AVMEDIA_TYPE_ATTACHMENT: return VORN_KIND_ATTACHMENT;
        default: return VORN_KIND_OTHER;  // data, unknown and anything newer
    }
}

bool vorn_is_bitmap_subtitle(int codec_id) {
    return codec_id == AV_CODEC_ID_DVB_SUBTITLE || codec_id == AV_CODEC_ID_XSUB ||
           codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE;
}

const char* vorn_kind_name(int kind) {
    switch (kind) {
        case VORN_KIND_VIDEO: return "video";
        case VORN_KIND_AUDIO: return "audio";
        case VORN_KIND_SUBTITLE: return "subtitle";
        case VORN_KIND_ATTACHMENT: return "attachment";
        default: return "other";
    }
}

const char* vorn_decoder_label(const vorn_stream* s) {
    if (!s) return "";
    // Paths other than 1 and 3 count as software decoding.
    if (s->decoder_path == 1) return "ffmpeg_d3d11";
    if (s->decoder_path == 3) return "disabled";
    return "ffmpeg_software";
}

const char* vorn_hdr_format(const AVCodecParameters* par) {
    if (!par) return "sdr";
    // The transfer curve decides first and the primaries only when it is none of these: BT.2020
    // with HLG is "hlg", BT.2020 with an SDR curve is "hdr10".
    switch (par->color_trc) {
        case AVCOL_TRC_SMPTE2084:
        case AVCOL_TRC_SMPTE428: return "hdr10";
        case AVCOL_TRC_ARIB_STD_B67: return "hlg";
        default: return par->color_primaries == AVCOL_PRI_BT2020 ? "hdr10" : "sdr";
    }
}

// ---- stream lookups and teardown ---------------------------------------------------

vorn_stream* vorn_stream_at(vorn_engine* e, int index) {
    // A negative index answers null, so a selection that names no stream can be passed in
    // unchecked.
    if (!e || index < 0 || index >= e->nb_streams) return nullptr;
    return &e->streams[index];
}

// `index` counts all streams, not those of the kind. With video at 0 and audio at 1, "audio" with
// 1 returns 1 and "audio" with 0 is VORN_E_NOT_FOUND. A null name or "all" accepts any kind.
int vorn_find_stream(vorn_engine* e, const char* kind_name, int index) {
    if (!e) return VORN_E_INVALID;
    int kind = -1;  // any
    if (kind_name && strcmp(kind_name, "all") != 0) {
        if (strcmp(kind_name, "video") == 0) kind = VORN_KIND_VIDEO;
        else if (strcmp(kind_name, "audio") == 0) kind = VORN_KIND_AUDIO;
        else if (strcmp(kind_name, "subtitle") == 0) kind = VORN_KIND_SUBTITLE;
        else return VORN_E_INVALID;
    }
    const vorn_stream* s = vorn_stream_at(e, index);
    if (!s || (kind >= 0 && s->kind != kind)) return VORN_E_NOT_FOUND;
    return index;
}

// Releases what the stream holds but not the vorn_stream itself, which is an element of the
// engine's array.
void vorn_stream_free(vorn_stream* s) {
    if (!s) return;
    for (int i = 0; i < s->nb_pkts; ++i) av_packet_free(&s->pkts[i]);
    vorn_free_sized(s->pkts, s->cap_pkts);
    s->nb_pkts = 0;
    for (int i = 0; i < s->nb_frames; ++i) av_frame_free(&s->frames[i]);
    vorn_free_sized(s->frames, s->cap_frames);
    s->nb_frames = 0;

    avcodec_free_context(&s->dec);
    sws_freeContext(s->sws);
    // sws_freeContext takes the pointer by value, so the field is cleared by hand; the FFmpeg
    // calls given an address clear it themselves.
    s->sws = nullptr;
    // Frames still out keep their buffers; the pool goes when the last returns.
    av_buffer_pool_uninit(&s->conv_pool);
    s->conv_pool_size = 0;
    swr_free(&s->swr);
    av_channel_layout_uninit(&s->swr_in_layout);
    av_channel_layout_uninit(&s->swr_out_layout);
    s->swr_ready = 0;

    vorn_free_sized(s->annexb, s->annexb_cap);
    vorn_free_sized(s->sub_text, s->sub_text_cap);
    vorn_free_sized(s->sub_pal, s->sub_pal_cap);
    vorn_free_sized(s->sub_plain, s->sub_plain_cap);
    vorn_free_sized(s->sub_ass, s->sub_ass_cap);

    av_frame_free(&s->held_frame);
    av_frame_free(&s->last_frame);
    av_packet_free(&s->last_pkt);
    av_packet_free(&s->pending_pkt);

    // Only an external stream's AVStream is released here. Its parameters and metadata go first,
    // because they are reached through it.
    if (s->external && s->st) {
        avcodec_parameters_free(&s->st->codecpar);
        av_dict_free(&s->st->metadata);
        av_freep(&s->st);
    }
}
