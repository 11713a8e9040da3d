// vorn_util, configuration: the record's defaults and clamps, strict reading
// of the JSON text onto it, and writing it back as one line of JSON.
//
// RapidJSON is the reader. It is used strictly (RFC 8259, valid UTF-8 only,
// nothing after the value) and iteratively, so that nesting of any depth
// cannot exhaust the stack. It keeps object members in order with duplicates,
// which gives "the first occurrence of a key counts" by a plain scan.
//
// Two things RapidJSON 1.1 gets wrong are done here instead, in a filter that
// sits between its reader and the document it builds:
//  - numbers: its own decimal-to-double conversion is not correctly rounded,
//    turns some out-of-range reals into garbage instead of failing, and reads
//    out of bounds (a crash) on ordinary texts such as
//    5966764940172.5748457596231231536896e-345. The reader only checks the
//    grammar and hands each number over as text; the filter converts it.
//  - a lone low surrogate escape ("\udc00") is decoded into the bytes of an
//    encoded surrogate, which is not UTF-8; the filter refuses it.
//
// RapidJSON 1.1 also uses what its allocators answer without a check, so a
// failed allocation would be written through. Its allocators here throw
// instead, and the parse catches that: this one source is built with
// exceptions, none of which leaves it.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#define RAPIDJSON_HAS_STDSTRING 0
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "vorn.h"
#include "vorn_util/config.h"

namespace {

// RapidJSON's CrtAllocator, throwing where it would answer null.
struct CheckedAllocator {
    [[maybe_unused]] static const bool kNeedFree = true;  // part of the allocator concept
    void* Malloc(size_t size) {
        if (size == 0) return nullptr;
        void* block = std::malloc(size);
        if (!block) throw std::bad_alloc();
        return block;
    }
    void* Realloc(void* block, size_t, size_t size) {
        if (size == 0) {
            std::free(block);
            return nullptr;
        }
        void* moved = std::realloc(block, size);
        if (!moved) throw std::bad_alloc();
        return moved;
    }
    static void Free(void* block) { std::free(block); }
};

using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CheckedAllocator>,
                               CheckedAllocator>;
using Value = Document::ValueType;

constexpr unsigned kStrictFlags = rapidjson::kParseValidateEncodingFlag |
                                  rapidjson::kParseIterativeFlag |
                                  rapidjson::kParseNumbersAsStringsFlag;

// First member whose key equals `key` byte for byte; null when the object is
// missing or has none.
const Value* member(const Value* obj, const char* key) {
    if (!obj || !obj->IsObject()) return nullptr;
    const size_t n = strlen(key);
    for (auto it = obj->MemberBegin(); it != obj->MemberEnd(); ++it) {
        if (it->name.GetStringLength() == n && memcmp(it->name.GetString(), key, n) == 0)
            return &it->value;
    }
    return nullptr;
}

// Numbers are reals (fraction, exponent, or an integer beyond 64 bits) or
// integers (signed or unsigned 64-bit); StrictFilter::RawNumber sorts them.
bool is_integer(const Value& v) { return v.IsNumber() && !v.IsDouble(); }

uint64_t integer_bits(const Value& v) {
    return v.IsInt64() ? static_cast<uint64_t>(v.GetInt64()) : v.GetUint64();
}

int32_t low32(const Value& v) { return static_cast<int32_t>(static_cast<uint32_t>(integer_bits(v))); }

int32_t jint(const Value* obj, const char* key, int32_t fallback) {
    const Value* v = member(obj, key);
    if (!v) return fallback;
    if (is_integer(*v)) return low32(*v);
    if (v->IsDouble()) return 0;
    return fallback;
}

int64_t jint64(const Value* obj, const char* key, int64_t fallback) {
    const Value* v = member(obj, key);
    if (!v) return fallback;
    if (is_integer(*v)) return static_cast<int64_t>(integer_bits(*v));  // above INT64_MAX wraps
    if (v->IsDouble()) return 0;
    return fallback;
}

int32_t jbool(const Value* obj, const char* key, int32_t fallback) {
    const Value* v = member(obj, key);
    if (!v || !v->IsBool()) return fallback;
    return v->GetBool() ? 1 : 0;
}

double jdbl(const Value* obj, const char* key, double fallback) {
    const Value* v = member(obj, key);
    if (!v) return fallback;
    if (v->IsDouble()) return v->GetDouble();
    if (is_integer(*v)) return 0.0;
    return fallback;
}

// Copies the string found (else the fallback) into dst, cut to cap - 1 bytes.
// The fallback may alias dst.
void jstr(const Value* obj, const char* key, const char* fallback, char* dst, size_t cap) {
    const Value* v = member(obj, key);
    if (v && v->IsString()) {
        size_t n = v->GetStringLength();
        if (n > cap - 1) n = cap - 1;
        memcpy(dst, v->GetString(), n);
        dst[n] = '\0';
    } else if (fallback != dst) {
        vorn_copy_text(dst, cap, fallback);
    }
}

bool str_is(const Value& v, const char* s) {
    const size_t n = strlen(s);
    return v.GetStringLength() == n && memcmp(v.GetString(), s, n) == 0;
}

void read_decoder_mode(const Value* obj, int32_t* field) {
    const Value* v = member(obj, "decoder_mode");
    if (!v) return;
    if (is_integer(*v)) {
        *field = low32(*v);
    } else if (v->IsDouble()) {
        *field = 0;
    } else if (v->IsString()) {
        if (str_is(*v, "hardware") || str_is(*v, "hw")) *field = 1;
        else if (str_is(*v, "software") || str_is(*v, "sw")) *field = 2;
        else if (str_is(*v, "disabled") || str_is(*v, "off")) *field = 3;
        else if (str_is(*v, "auto")) *field = 0;
    }
}

void read_hdr_support(const Value* obj, int32_t* field) {
    *field = jint(obj, "hdr_support", *field);
    const Value* v = member(obj, "hdr_support");
    if (v && v->IsString()) {
        if (str_is(*v, "always")) *field = 1;
        else if (str_is(*v, "none")) *field = 2;
        else *field = 0;
    }
}

const Value* group(const Value& root, const char* name) {
    const Value* g = member(&root, name);
    return g && g->IsObject() ? g : nullptr;
}

void read_video(const Value* g, vorn_cfg* c) {
    read_decoder_mode(g, &c->decoder_mode);
    read_hdr_support(g, &c->hdr_support);
    c->system_decoder_h264_max_profile = jint(g, "system_decoder_h264_max_profile", c->system_decoder_h264_max_profile);
    c->system_decoder_h264_max_level = jint(g, "system_decoder_h264_max_level", c->system_decoder_h264_max_level);
    c->system_decoder_hevc_max_profile = jint(g, "system_decoder_hevc_max_profile", c->system_decoder_hevc_max_profile);
    c->system_decoder_hevc_max_level = jint(g, "system_decoder_hevc_max_level", c->system_decoder_hevc_max_level);
    c->output_allow_nv12 = jbool(g, "output_allow_nv12", c->output_allow_nv12);
    c->output_allow_iyuv = jbool(g, "output_allow_iyuv", c->output_allow_iyuv);
    c->output_allow_10bit = jbool(g, "output_allow_10bit", c->output_allow_10bit);
    c->output_allow_bgra8 = jbool(g, "output_allow_bgra8", c->output_allow_bgra8);
    c->video_max_decoder_threads = jint(g, "max_decoder_threads", c->video_max_decoder_threads);
    jstr(g, "default_stream_name", c->video_default_stream_name, c->video_default_stream_name,
         sizeof c->video_default_stream_name);
    // A present group without the key empties the filter text.
    jstr(g, "ffmpeg_video_filters", "", c->ffmpeg_video_filters, sizeof c->ffmpeg_video_filters);
    c->frames_per_second_override = jdbl(g, "frames_per_second_override", c->frames_per_second_override);
}

void read_audio(const Value* g, vorn_cfg* c) {
    c->system_decoder_mp3 = jbool(g, "system_decoder_mp3", c->system_decoder_mp3);
    c->system_decoder_aac = jbool(g, "system_decoder_aac", c->system_decoder_aac);
    c->audio_max_decoder_threads = jint(g, "max_decoder_threads", c->audio_max_decoder_threads);
    jstr(g, "default_stream_name", c->audio_default_stream_name, c->audio_default_stream_name,
         sizeof c->audio_default_stream_name);
    jstr(g, "ffmpeg_audio_filters", "", c->ffmpeg_audio_filters, sizeof c->ffmpeg_audio_filters);
    c->downmix_to_stereo = jbool(g, "downmix_to_stereo", c->downmix_to_stereo);
}

void read_subtitles(const Value* g, vorn_cfg* c) {
    c->auto_select_forced = jbool(g, "auto_select_forced", c->auto_select_forced);
    c->override_styles = jbool(g, "override_styles", c->override_styles);
    c->use_embedded_fonts = jbool(g, "use_embedded_fonts", c->use_embedded_fonts);
    c->prevent_modified_duration_overlap =
        jbool(g, "prevent_modified_duration_overlap", c->prevent_modified_duration_overlap);
    c->modified_duration_gap_ms = jint(g, "modified_duration_gap_ms", c->modified_duration_gap_ms);
    c->default_delay_ticks = jint64(g, "default_delay_ticks", c->default_delay_ticks);
    c->minimum_duration_ticks = jint64(g, "minimum_duration_ticks", c->minimum_duration_ticks);
    c->max_font_cache_size = jint(g, "max_font_cache_size", c->max_font_cache_size);
}

void read_general(const Value* g, vorn_cfg* c) {
    c->auto_extend_duration = jbool(g, "auto_extend_duration", c->auto_extend_duration);
    c->skip_errors = jint(g, "skip_errors", c->skip_errors);
    c->max_supported_playback_rate = jdbl(g, "max_supported_playback_rate", c->max_supported_playback_rate);
    c->file_stream_read_size = jint(g, "file_stream_read_size", c->file_stream_read_size);
    c->read_ahead_buffer_enabled = jbool(g, "read_ahead_buffer_enabled", c->read_ahead_buffer_enabled);
    c->read_ahead_buffer_size = jint64(g, "read_ahead_buffer_size", c->read_ahead_buffer_size);
    c->fast_seek = jbool(g, "fast_seek", c->fast_seek);
    c->fast_seek_clean_audio = jbool(g, "fast_seek_clean_audio", c->fast_seek_clean_audio);
    c->fast_seek_smart_stream_switching =
        jbool(g, "fast_seek_smart_stream_switching", c->fast_seek_smart_stream_switching);
    c->keep_metadata_on_media_source_closed =
        jbool(g, "keep_metadata_on_media_source_closed", c->keep_metadata_on_media_source_closed);
    c->keep_open = jbool(g, "keep_open", c->keep_open);
    c->queue_max_packets = jint(g, "queue_max_packets", c->queue_max_packets);
    c->queue_max_frames = jint(g, "queue_max_frames", c->queue_max_frames);
    c->open_timeout_ms = jint64(g, "open_timeout_ms", c->open_timeout_ms);
}

// The C locale, whatever the host set for the process: a real's decimal
// point is always ".". glibc hands out a static object for "C".
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// In a decoded string that passed the encoding check, 0xED followed by
// 0xA0..0xBF can only be a surrogate the reader made from a lone low
// surrogate escape: raw surrogate bytes are refused, and a high surrogate
// escape without its low half is refused too.
bool has_surrogate(const char* s, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    }
    return false;
}

// Passes the reader's events on to the document (`Out`), converting numbers
// and checking strings on the way; returning false stops the parse.
template <typename Out>
class StrictFilter {
public:
    explicit StrictFilter(Out& out) : out_(out) {}

    bool Null() { return out_.Null(); }
    bool Bool(bool b) { return out_.Bool(b); }
    // The reader hands numbers over as text (RawNumber); these stay for its interface.
    bool Int(int i) { return out_.Int(i); }
    bool Uint(unsigned u) { return out_.Uint(u); }
    bool Int64(int64_t i) { return out_.Int64(i); }
    bool Uint64(uint64_t u) { return out_.Uint64(u); }
    bool Double(double d) { return out_.Double(d); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) {
        return !has_surrogate(s, n) && out_.String(s, n, copy);
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        return !has_surrogate(s, n) && out_.Key(s, n, copy);
    }
    bool StartObject() { return out_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) { return out_.EndObject(members); }
    bool StartArray() { return out_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return out_.EndArray(elements); }

    // `s` is a number the reader checked against the JSON grammar, NUL-
    // terminated. An integer that fits 64 bits stays an integer (unsigned
    // when not negative); a fraction, an exponent or more than 64 bits make a
    // real. A real beyond the double range is refused: it has no value to
    // store and could not be written back as JSON.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* const end = s + n;
        if (!memchr(s, '.', n) && !memchr(s, 'e', n) && !memchr(s, 'E', n)) {
            if (*s == '-') {
                int64_t v = 0;
                const auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) return out_.Int64(v);
            } else {
                uint64_t v = 0;
                const auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) return out_.Uint64(v);
            }
        }
        const locale_t loc = c_locale();
        if (!loc) return false;
        char* stop = nullptr;
        const double d = strtod_l(s, &stop, loc);
        if (stop != end || std::isinf(d)) return false;
        return out_.Double(d);
    }

private:
    Out& out_;
};

// Feeds a document (Populate) from a strict parse of `text` through the filter.
struct StrictSource {
    const char* text;
    bool ok = false;

    template <typename Out>
    bool operator()(Out& out) {
        StrictFilter<Out> filter(out);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> reader;
        // A bounded stream: the encoding check reads a whole character
        // after its lead byte, which must not run past the terminator.
        rapidjson::MemoryStream in(text, strlen(text));
        ok = !reader.Parse<kStrictFlags>(in, filter).IsError();
        return ok;
    }
};

}  // namespace

void vorn_cfg_defaults(vorn_cfg* c) {
    memset(c, 0, sizeof *c);
    c->decoder_mode = 0;
    c->hdr_support = 0;
    c->system_decoder_h264_max_profile = 100;
    c->system_decoder_h264_max_level = 41;
    c->system_decoder_hevc_max_profile = 2;
    c->system_decoder_hevc_max_level = -1;
    c->output_allow_nv12 = 1;
    c->output_allow_iyuv = 0;
    c->output_allow_10bit = 1;
    c->output_allow_bgra8 = 0;
    c->video_max_decoder_threads = 0;
    vorn_copy_text(c->video_default_stream_name, sizeof c->video_default_stream_name, "Video Stream");
    c->frames_per_second_override = 0.0;
    c->audio_max_decoder_threads = 2;
    vorn_copy_text(c->audio_default_stream_name, sizeof c->audio_default_stream_name, "Audio Stream");
    c->downmix_to_stereo = 0;
    c->system_decoder_mp3 = 0;
    c->system_decoder_aac = 0;
    c->auto_select_forced = 1;
    c->override_styles = 0;
    c->use_embedded_fonts = 1;
    c->prevent_modified_duration_overlap = 1;
    c->modified_duration_gap_ms = 120;
    c->default_delay_ticks = 0;
    c->minimum_duration_ticks = 0;
    c->max_font_cache_size = 16;
    c->auto_extend_duration = 1;
    c->skip_errors = 50;
    c->max_supported_playback_rate = 4.0;
    c->file_stream_read_size = 16384;
    c->read_ahead_buffer_enabled = 0;
    c->read_ahead_buffer_size = 104857600;
    c->fast_seek = 1;
    c->fast_seek_clean_audio = 1;
    c->fast_seek_smart_stream_switching = 1;
    c->keep_metadata_on_media_source_closed = 1;
    c->keep_open = 1;
    c->queue_max_packets = 12;
    c->queue_max_frames = 8;
    c->open_timeout_ms = 0;
}

static int read_text(vorn_cfg* cfg, const char* text) {
    Document doc;
    StrictSource source{text};
    doc.Populate(source);
    if (!source.ok || !doc.IsObject()) return -1;

    // Work on a copy so that the record changes all at once or not at all.
    vorn_cfg c = *cfg;
    if (const Value* g = group(doc, "video")) read_video(g, &c);
    if (const Value* g = group(doc, "audio")) read_audio(g, &c);
    if (const Value* g = group(doc, "subtitles")) read_subtitles(g, &c);
    if (const Value* g = group(doc, "general")) read_general(g, &c);
    if (c.file_stream_read_size < 1024) c.file_stream_read_size = 1024;
    if (c.queue_max_packets < 1) c.queue_max_packets = 1;
    if (c.queue_max_frames < 1) c.queue_max_frames = 1;
    *cfg = c;
    return 0;
}

int vorn_cfg_parse(vorn_cfg* cfg, const char* text) {
    if (!text || !*text) return 0;
    try {
        return read_text(cfg, text);
    } catch (const std::bad_alloc&) {
        return VORN_E_NOMEM;
    }
}

namespace {

void put_key(vorn_buf* b, const char* key) {
    vorn_buf_puts(b, "\"");
    vorn_buf_puts(b, key);
    vorn_buf_puts(b, "\":");
}
void put_int(vorn_buf* b, const char* key, int64_t v) {
    put_key(b, key);
    vorn_buf_printf(b, "%lld,", static_cast<long long>(v));
}
void put_bool(vorn_buf* b, const char* key, int32_t v) {
    put_key(b, key);
    vorn_buf_puts(b, v ? "true," : "false,");
}
// printf's "%.Nf" is written in the host's locale, which may use a decimal
// comma and so break the JSON; to_chars gives the same digits in the C locale.
void put_fixed(vorn_buf* b, double v, int decimals) {
    char text[400];  // room for the largest double with its fraction
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) vorn_buf_put(b, text, static_cast<size_t>(r.ptr - text));
}
void put_str(vorn_buf* b, const char* key, const char* v) {
    put_key(b, key);
    json_escape(b, v);
    vorn_buf_puts(b, ",");
}

}  // namespace

void vorn_cfg_to_json(const vorn_cfg* c, vorn_buf* b) {
    vorn_buf_puts(b, "{\"video\":{");
    put_int(b, "decoder_mode", c->decoder_mode);
    put_int(b, "hdr_support", c->hdr_support);
    put_int(b, "system_decoder_h264_max_profile", c->system_decoder_h264_max_profile);
    put_int(b, "system_decoder_h264_max_level", c->system_decoder_h264_max_level);
    put_int(b, "system_decoder_hevc_max_profile", c->system_decoder_hevc_max_profile);
    put_int(b, "system_decoder_hevc_max_level", c->system_decoder_hevc_max_level);
    put_bool(b, "output_allow_nv12", c->output_allow_nv12);
    put_bool(b, "output_allow_iyuv", c->output_allow_iyuv);
    put_bool(b, "output_allow_10bit", c->output_allow_10bit);
    put_bool(b, "output_allow_bgra8", c->output_allow_bgra8);
    put_int(b, "max_decoder_threads", c->video_max_decoder_threads);
    put_str(b, "default_stream_name", c->video_default_stream_name);
    put_str(b, "ffmpeg_video_filters", c->ffmpeg_video_filters);
    put_key(b, "frames_per_second_override");
    put_fixed(b, c->frames_per_second_override, 6);
    vorn_buf_puts(b, "},\"audio\":{");
    put_bool(b, "system_decoder_mp3", c->system_decoder_mp3);
    put_bool(b, "system_decoder_aac", c->system_decoder_aac);
    put_int(b, "max_decoder_threads", c->audio_max_decoder_threads);
    put_str(b, "default_stream_name", c->audio_default_stream_name);
    put_str(b, "ffmpeg_audio_filters", c->ffmpeg_audio_filters);
    put_key(b, "downmix_to_stereo");
    vorn_buf_puts(b, c->downmix_to_stereo ? "true},\"subtitles\":{" : "false},\"subtitles\":{");
    put_bool(b, "auto_select_forced", c->auto_select_forced);
    put_bool(b, "override_styles", c->override_styles);
    put_bool(b, "use_embedded_fonts", c->use_embedded_fonts);
    put_bool(b, "prevent_modified_duration_overlap", c->prevent_modified_duration_overlap);
    put_int(b, "modified_duration_gap_ms", c->modified_duration_gap_ms);
    put_int(b, "default_delay_ticks", c->default_delay_ticks);
    put_int(b, "minimum_duration_ticks", c->minimum_duration_ticks);
    put_key(b, "max_font_cache_size");
    vorn_buf_printf(b, "%d},\"general\":{", c->max_font_cache_size);
    put_bool(b, "auto_extend_duration", c->auto_extend_duration);
    put_int(b, "skip_errors", c->skip_errors);
    put_key(b, "max_supported_playback_rate");
    put_fixed(b, c->max_supported_playback_rate, 3);
    vorn_buf_puts(b, ",");
    put_int(b, "file_stream_read_size", c->file_stream_read_size);
    put_bool(b, "read_ahead_buffer_enabled", c->read_ahead_buffer_enabled);
    put_int(b, "read_ahead_buffer_size", c->read_ahead_buffer_size);
    put_bool(b, "fast_seek", c->fast_seek);
    put_bool(b, "fast_seek_clean_audio", c->fast_seek_clean_audio);
    put_bool(b, "fast_seek_smart_stream_switching", c->fast_seek_smart_stream_switching);
    put_bool(b, "keep_metadata_on_media_source_closed", c->keep_metadata_on_media_source_closed);
    put_bool(b, "keep_open", c->keep_open);
    put_int(b, "queue_max_packets", c->queue_max_packets);
    put_int(b, "queue_max_frames", c->queue_max_frames);
    put_key(b, "open_timeout_ms");
    vorn_buf_printf(b, "%lld}}", static_cast<long long>(c->open_timeout_ms));
}
