// api, information: the field queries (single facts about streams,
// chapters and attachments by name) and the information document. Static
// texts and metadata values are returned by pointer, numbers go into the
// engine's ring of 16 answer slots (made on first use, sized to their
// answers). No field query records an error; an answer that finds no memory
// is "". A document that finds no memory is "{}", with the error recorded.
// Uses the records and base (text, ticks) and the engine (answer ring,
// errors, stream accessors and classifiers).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "base/ffmpeg_compat.h"
#include "base/text.h"
#include "base/ticks.h"
#include "engine/answer_ring.h"
#include "engine/errors.h"
#include "engine/streams.h"

namespace {

// Kind filter: -1 for every stream, a kind for "video"/"audio"/"subtitle",
// -2 for a text that is not accepted.
int kind_filter(const char* kind) {
    if (!kind || strcmp(kind, "all") == 0) return -1;
    const int parsed = vorn_kind_parse(kind);
    return parsed >= 0 ? parsed : -2;
}

vorn_stream* nth_of_kind(vorn_engine* e, int kind, int n) {
    if (n < 0) return nullptr;
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = e->streams[i];
        if (kind >= 0 && s->kind != kind) continue;
        if (n-- == 0) return s;
    }
    return nullptr;
}

const char* ring_printf(vorn_engine* e, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* ring_printf(vorn_engine* e, const char* format, ...) {
    const unsigned at = e->answers.next++;  // unsigned: wraps, never overflows
    // Formatted once into a local buffer to learn the size; only a rate
    // override of absurd magnitude is longer than this and is formatted again.
    char local[64];
    va_list ap;
    va_start(ap, format);
    const int length = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    if (length < 0) return "";
    const size_t size = std::min(static_cast<size_t>(length) + 1, static_cast<size_t>(kRingAnswerMax));
    char* slot = vorn_ring_slot(e, at, size);
    if (!slot) return "";  // no memory: an empty answer, as for a field that does not apply
    if (size <= sizeof local) {
        memcpy(slot, local, size);
    } else {
        va_start(ap, format);
        vsnprintf(slot, size, format, ap);
        va_end(ap);
    }
    return slot;
}

const char* ring_int(vorn_engine* e, int64_t v) { return ring_printf(e, "%lld", static_cast<long long>(v)); }

// The layout text, cut to 127 bytes, in the engine's channel-layout answer,
// which stays valid until the next "channel_layout" answer.
const char* channel_layout(vorn_engine* e, const AVChannelLayout* layout) {
    char text[128] = {0};
    if (av_channel_layout_describe(layout, text, sizeof text) < 0) text[0] = '\0';
    const size_t size = strlen(text) + 1;
    if (static_cast<size_t>(e->answers.chlayout_cap) < size) {
        char* grown = static_cast<char*>(realloc(e->answers.chlayout, size));
        if (!grown) return "";
        e->answers.chlayout = grown;
        e->answers.chlayout_cap = static_cast<int32_t>(size);
    }
    memcpy(e->answers.chlayout, text, size);
    return e->answers.chlayout;
}

const char* or_empty(const char* s) { return s ? s : ""; }

const char* meta(const vorn_stream* s, const char* key) {
    const AVDictionaryEntry* t = av_dict_get(vorn_metadata(s), key, nullptr, 0);
    return t ? t->value : "";
}

const char* ratio(vorn_engine* e, AVRational r) {
    return ring_printf(e, "%d:%d", r.num ? r.num : 1, r.den ? r.den : 1);
}

// Width x SAR : height, reduced with ffprobe's bound so that the two agree
// digit for digit. The SAR is FFmpeg's guess: the container's where it
// states one (Matroska's display size, say), else the codec's. {0, 1} where
// the SAR or a dimension is unknown: the callers keep their own answer for
// that.
AVRational display_aspect(vorn_engine* e, const vorn_stream* s) {
    if (!e->fmt || !s->st) return {0, 1};
    const AVCodecParameters* par = vorn_par(s);
    const AVRational sar = av_guess_sample_aspect_ratio(e->fmt, s->st, nullptr);
    if (sar.num <= 0 || sar.den <= 0 || par->width <= 0 || par->height <= 0) return {0, 1};
    AVRational dar{0, 1};
    av_reduce(&dar.num, &dar.den, static_cast<int64_t>(par->width) * sar.num,
              static_cast<int64_t>(par->height) * sar.den, 1024 * 1024);
    return dar;
}

// The clockwise turn, 0, 90, 180 or 270, that shows a decoded picture
// upright. The display matrix holds any counter-clockwise angle; hosts turn
// pictures by quarter turns, so the nearest one is the answer. No matrix
// (or a degenerate one) leaves the picture as it is.
int rotation_clockwise(const AVStream* st) {
    const int32_t* matrix = st ? stream_display_matrix(st) : nullptr;
    if (!matrix) return 0;
    const double counter_clockwise = av_display_rotation_get(matrix);
    if (!std::isfinite(counter_clockwise)) return 0;
    const long quarters = std::lround(-counter_clockwise / 90.0) % 4;
    return static_cast<int>((quarters + 4) % 4) * 90;
}

double stream_fps(const vorn_stream* s) {
    double fps = s->fps_override;
    if (!s->fps_override_set) {
        // An external track states no rate: 0 / 0, reported as 0 below.
        const AVRational r = !s->st ? AVRational{0, 0}
                             : s->st->avg_frame_rate.num ? s->st->avg_frame_rate
                                                         : s->st->r_frame_rate;
        fps = static_cast<double>(r.num) / static_cast<double>(r.den);
    }
    // A zero denominator (or an override that is not a number) has no rate
    // to report, and "inf" or "nan" would not be JSON.
    return std::isfinite(fps) ? fps : 0.0;
}

// The rate with exactly six decimals, as "%.6f" writes it in the C locale:
// a host's decimal comma must not reach the JSON or the answers.
const char* format_fps(char (&out)[400], double fps) {
    const auto r = std::to_chars(out, out + sizeof out - 1, fps, std::chars_format::fixed, 6);
    *r.ptr = '\0';
    return out;
}

// The "hw_accel" answer: what became of the hardware path.
const char* hw_accel_word(vorn_hw_state state) {
    switch (state) {
        case VORN_HW_OK:
            return "ok";
        case VORN_HW_UNAVAILABLE:
            return "not_available";
        default:
            return "unknown";
    }
}

const char* disposition_word(int d) {
    if (d & AV_DISPOSITION_FORCED) return "forced";
    if (d & AV_DISPOSITION_DEFAULT) return "default";
    if (d & AV_DISPOSITION_COMMENT) return "comment";
    return "";
}

bool is(const char* a, const char* b) { return strcmp(a, b) == 0; }

const char* stream_field(vorn_engine* e, vorn_stream* s, const char* f) {
    const AVCodecParameters* par = vorn_par(s);
    const bool video = s->kind == VORN_KIND_VIDEO;
    const bool audio = s->kind == VORN_KIND_AUDIO;
    const int disp = vorn_disposition(s);
    if (is(f, "codec")) {
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        return d ? d->name : "unknown";
    }
    if (is(f, "kind")) return vorn_kind_name(s->kind);
    if (is(f, "decoder")) return vorn_decoder_label(s);
    if (is(f, "hdr_format") || is(f, "hdr")) return vorn_hdr_format(par);
    if (is(f, "pix_fmt")) return video ? or_empty(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) : "";
    if (is(f, "color_primaries")) return or_empty(av_color_primaries_name(par->color_primaries));
    if (is(f, "color_trc")) return or_empty(av_color_transfer_name(par->color_trc));
    if (is(f, "color_space")) return or_empty(av_color_space_name(par->color_space));
    if (is(f, "color_range")) return or_empty(av_color_range_name(par->color_range));
    if (is(f, "hw_accel")) return hw_accel_word(s->hw_state);
    if (is(f, "language")) return meta(s, "language");
    if (is(f, "title")) return meta(s, "title");
    if (is(f, "channel_layout")) {
        if (!audio) return "";
        return channel_layout(e, &par->ch_layout);
    }
    if (is(f, "sar")) return video ? ratio(e, par->sample_aspect_ratio) : "";
    // Unknown, "1:1", as ratio() writes a zero.
    if (is(f, "dar")) return video && e->fmt ? ratio(e, display_aspect(e, s)) : "";
    if (is(f, "rotation")) return video ? ring_int(e, rotation_clockwise(s->st)) : "";
    if (is(f, "fps")) {
        if (!video) return "";
        char text[400];
        return ring_printf(e, "%s", format_fps(text, stream_fps(s)));
    }
    if (is(f, "image_type")) return s->bitmap ? "bitmap" : "";
    if (is(f, "is_external")) return "false";
    if (is(f, "disposition")) return ring_printf(e, "%d/%s", disp, disposition_word(disp));
    if (is(f, "is_default")) return disp & AV_DISPOSITION_DEFAULT ? "true" : "false";
    if (is(f, "is_forced")) return disp & AV_DISPOSITION_FORCED ? "true" : "false";
    if (is(f, "index") || is(f, "stream_index")) return ring_int(e, s->index);
    if (is(f, "width")) return video ? ring_int(e, par->width) : "";
    if (is(f, "height")) return video ? ring_int(e, par->height) : "";
    if (is(f, "bitrate")) return ring_int(e, par->bit_rate);
    if (is(f, "channels")) return audio ? ring_int(e, par->ch_layout.nb_channels) : "";
    if (is(f, "sample_rate")) return audio ? ring_int(e, par->sample_rate) : "";
    if (is(f, "bits_per_sample")) return audio ? ring_int(e, par->bits_per_raw_sample) : "";
    if (is(f, "bits_per_raw_sample")) return video ? ring_int(e, par->bits_per_raw_sample) : "";
    if (is(f, "profile")) return ring_int(e, par->profile);
    if (is(f, "level")) return ring_int(e, par->level);
    if (is(f, "dropped_packets")) return ring_int(e, s->packets.dropped);
    return "";
}

}  // namespace

VORN_API int vorn_stream_count(vorn_engine* e, const char* kind) {
    if (!e) return 0;
    const int k = kind_filter(kind);
    if (k == -2) return 0;
    int n = 0;
    for (int i = 0; i < e->nb_streams; ++i) n += k < 0 || e->streams[i]->kind == k;
    return n;
}

VORN_API const char* vorn_stream_field(vorn_engine* e, const char* kind, int n, const char* field) {
    if (!e || !field) return "";
    const int k = kind_filter(kind);
    if (k == -2) return "";
    vorn_stream* s = nth_of_kind(e, k, n);
    if (!s) return "";
    return stream_field(e, s, field);
}

VORN_API const char* vorn_chapter_field(vorn_engine* e, int i, const char* field) {
    if (!e || !field || i < 0 || i >= e->nb_chapters) return "";
    const vorn_chapter& c = e->chapters[i];
    if (is(field, "title")) return c.title ? c.title : "";
    if (is(field, "start_ticks")) return ring_int(e, c.start_ticks);
    return ring_int(e, c.duration_ticks);
}

VORN_API const char* vorn_attachment_field(vorn_engine* e, int i, const char* field) {
    if (!e || !field || i < 0 || i >= e->nb_attachments) return "";
    const vorn_attachment& a = e->attachments[i];
    if (is(field, "filename")) return a.filename;
    if (is(field, "mimetype")) return a.mimetype;
    if (is(field, "bytes")) return ring_int(e, a.bytes);
    return ring_printf(e, "%d", a.stream_index);
}

VORN_API int vorn_av_subtitle_count(vorn_engine* e) { return vorn_stream_count(e, "subtitle"); }

VORN_API int vorn_av_subtitle_track(vorn_engine* e, int n, const char* field) {
    if (!e || !field) return -1;
    const vorn_stream* s = nth_of_kind(e, VORN_KIND_SUBTITLE, n);
    if (!s) return -1;
    if (is(field, "index")) return s->index;
    if (is(field, "image_type")) return s->bitmap ? 1 : 0;
    return 0;
}

VORN_API const char* vorn_video_primaries(vorn_engine* e) {
    if (!e) return "";
    const vorn_stream* s = nth_of_kind(e, VORN_KIND_VIDEO, 0);
    if (!s || vorn_par(s)->color_primaries != AVCOL_PRI_BT2020) return "";
    return "MF_MT_VIDEO_PRIMARIES:MFVideoPrimaries_BT2020";
}

// ---- the media information document ---------------------------------------------

namespace {

constexpr const char* kGroups[] = {"video", "audio", "subtitle"};

void put_int(vorn_buf* b, const char* key, long long v, bool comma = true) {
    vorn_buf_printf(b, "%s\"%s\":%lld", comma ? "," : "", key, v);
}

void put_str(vorn_buf* b, const char* key, const char* v, bool comma = true) {
    vorn_buf_printf(b, "%s\"%s\":", comma ? "," : "", key);
    json_escape(b, v ? v : "");
}

void put_bool(vorn_buf* b, const char* key, bool v) { vorn_buf_printf(b, ",\"%s\":%s", key, v ? "true" : "false"); }

const char* name_or_unknown(const char* name) { return name ? name : "unknown"; }

void put_ratio(vorn_buf* b, const char* key, int num, int den) {
    vorn_buf_printf(b, ",\"%s\":\"%d:%d\"", key, num, den);
}

void put_video(vorn_engine* e, vorn_buf* b, const vorn_stream* s) {
    const AVCodecParameters* par = vorn_par(s);
    put_int(b, "width", par->width);
    put_int(b, "height", par->height);
    AVRational sar = par->sample_aspect_ratio;
    if (!sar.num || !sar.den) {
        sar = s->st ? s->st->sample_aspect_ratio : AVRational{0, 1};
        if (!sar.num) sar.num = 1;
        if (!sar.den) sar.den = 1;
    }
    put_ratio(b, "sar", sar.num, sar.den);
    // Unknown, the picture's own shape, unreduced.
    const AVRational dar = display_aspect(e, s);
    if (dar.num && dar.den)
        put_ratio(b, "dar", dar.num, dar.den);
    else
        put_ratio(b, "dar", par->width, par->height);
    put_int(b, "rotation", rotation_clockwise(s->st));
    char fps[400];
    vorn_buf_printf(b, ",\"fps\":%s", format_fps(fps, stream_fps(s)));
    put_str(b, "pix_fmt", or_empty(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))));
    put_int(b, "bits_per_raw_sample", par->bits_per_raw_sample);
    put_str(b, "color_primaries", name_or_unknown(av_color_primaries_name(par->color_primaries)));
    put_str(b, "color_trc", name_or_unknown(av_color_transfer_name(par->color_trc)));
    put_str(b, "color_space", name_or_unknown(av_color_space_name(par->color_space)));
    put_str(b, "color_range", name_or_unknown(av_color_range_name(par->color_range)));
    put_str(b, "hdr_format", vorn_hdr_format(par));
}

void put_audio(vorn_buf* b, const vorn_stream* s) {
    const AVCodecParameters* par = vorn_par(s);
    put_int(b, "channels", par->ch_layout.nb_channels);
    char layout[128] = {0};
    if (av_channel_layout_describe(&par->ch_layout, layout, sizeof layout) < 0) layout[0] = '\0';
    put_str(b, "channel_layout", layout);
    put_int(b, "sample_rate", par->sample_rate);
    put_int(b, "bits_per_sample", par->bits_per_raw_sample);
}

void put_stream(vorn_engine* e, vorn_buf* b, const vorn_stream* s) {
    const AVCodecParameters* par = vorn_par(s);
    const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
    put_int(b, "index", s->index, false);
    put_str(b, "codec", d ? d->name : "unknown");
    put_int(b, "profile", par->profile);
    put_int(b, "level", par->level);
    if (s->kind == VORN_KIND_VIDEO) put_video(e, b, s);
    if (s->kind == VORN_KIND_AUDIO) put_audio(b, s);
    if (s->kind == VORN_KIND_SUBTITLE) put_str(b, "image_type", s->bitmap ? "bitmap" : "");
    put_str(b, "language", meta(s, "language"));
    put_int(b, "bitrate", par->bit_rate);
    const int disp = vorn_disposition(s);
    put_int(b, "disposition", disp);
    put_bool(b, "is_default", disp & AV_DISPOSITION_DEFAULT);
    put_bool(b, "is_forced", disp & AV_DISPOSITION_FORCED);
    put_bool(b, "is_external", false);
    put_str(b, "hw_accel", hw_accel_word(s->hw_state));
    put_str(b, "decoder", vorn_decoder_label(s));
    put_int(b, "stream_index", s->index);
}

void put_document(vorn_engine* e, vorn_buf* b) {
    const AVFormatContext* fmt = e->fmt;
    const AVInputFormat* in = fmt ? fmt->iformat : nullptr;
    vorn_buf_puts(b, "{\"format\":{");
    put_str(b, "format_name", in ? in->name : "", false);
    const AVDictionaryEntry* title = fmt ? av_dict_get(fmt->metadata, "title", nullptr, 0) : nullptr;
    put_str(b, "title", title ? title->value : "");
    put_int(b, "duration_ticks", e->duration_ticks);
    put_int(b, "bitrate", fmt ? fmt->bit_rate : 0);
    put_int(b, "start_time_ticks", e->start_time_ticks);
    put_int(b, "nb_streams", e->nb_streams);
    if (fmt && fmt->nb_streams > 0) {
        put_int(b, "probe_score", fmt->probe_score);
        put_str(b, "iformat_long_name", in && in->long_name ? in->long_name : "");
    }
    vorn_buf_puts(b, "},\"chapters\":[");
    for (int i = 0; i < e->nb_chapters; ++i) {
        const vorn_chapter& c = e->chapters[i];
        vorn_buf_puts(b, i ? ",{" : "{");
        put_str(b, "title", c.title, false);
        put_int(b, "start_ticks", c.start_ticks);
        put_int(b, "duration_ticks", c.duration_ticks);
        vorn_buf_puts(b, "}");
    }
    vorn_buf_puts(b, "],\"attachments\":[");
    for (int i = 0; i < e->nb_attachments; ++i) {
        const vorn_attachment& a = e->attachments[i];
        vorn_buf_puts(b, i ? ",{" : "{");
        put_int(b, "index", a.stream_index, false);
        put_str(b, "filename", a.filename);
        put_str(b, "mimetype", a.mimetype);
        put_int(b, "bytes", a.bytes);
        vorn_buf_puts(b, "}");
    }
    vorn_buf_puts(b, "]");
    for (const char* group : kGroups) {
        vorn_buf_printf(b, ",\"%s\":[", group);
        bool first = true;
        for (int i = 0; i < e->nb_streams; ++i) {
            const vorn_stream* s = e->streams[i];
            if (strcmp(vorn_kind_name(s->kind), group) != 0) continue;
            vorn_buf_puts(b, first ? "{" : ",{");
            first = false;
            put_stream(e, b, s);
            vorn_buf_puts(b, "}");
        }
        vorn_buf_puts(b, "]");
    }
    vorn_buf_printf(b, ",\"selection\":{\"video\":%d,\"audio\":%d,\"subtitle_primary\":%d,\"subtitle_secondary\":%d}",
                    e->sel_video, e->sel_audio, e->sel_sub, e->sel_sub2);
    put_int(b, "duration_ticks", e->duration_ticks);
    put_int(b, "bytes_read", e->bytes_read);
    vorn_buf_puts(b, "}");
}

}  // namespace

VORN_API const char* vorn_info_json(vorn_engine* e) {
    if (!e) return "{}";
    vorn_buf_reset(&e->out);
    put_document(e, &e->out);
    // A document that lost a write to a lack of memory is not handed out cut.
    if (e->out.incomplete || !e->out.data) {
        vorn_set_err(e, VORN_E_NOMEM, "out of memory: the information document is incomplete");
        return "{}";
    }
    return e->out.data;
}
