// vorn_api, field queries: single facts about streams, chapters and
// attachments by name. Answers are never allocated: static texts and
// metadata values are returned by pointer, numbers go into the engine's ring
// of 16 answer slots. No query records an error.
// Calls vorn_util (records, classifiers).
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "vorn_internal.h"

namespace {

// Kind filter: -1 for every stream, a kind for "video"/"audio"/"subtitle",
// -2 for a text that is not accepted.
int kind_filter(const char* kind) {
    if (!kind || strcmp(kind, "all") == 0) return -1;
    if (strcmp(kind, "video") == 0) return VORN_KIND_VIDEO;
    if (strcmp(kind, "audio") == 0) return VORN_KIND_AUDIO;
    if (strcmp(kind, "subtitle") == 0) return VORN_KIND_SUBTITLE;
    return -2;
}

// `n` counts down on matching streams only: for video, audio, audio with kind audio and `n` = 1,
// the first audio stream takes it to 0 and the second is returned. Any negative `kind` matches
// every stream, so callers must turn away the -2 of kind_filter first.
vorn_stream* nth_of_kind(vorn_engine* e, int kind, int n) {
    if (n < 0) return nullptr;
    for (int i = 0; i < e->nb_streams; ++i) {
        vorn_stream* s = &e->streams[i];
        if (kind >= 0 && s->kind != kind) continue;
        if (n-- == 0) return s;
    }
    return nullptr;
}

// The attribute has the compiler check the arguments against the format; 2 and 3 are the positions
// of the format and of the first value.
const char* ring_printf(vorn_engine* e, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text stays valid until the sixteenth ring answer after it reuses the slot, so a caller that
// keeps an answer longer must copy it.
const char* ring_printf(vorn_engine* e, const char* format, ...) {
    char* slot = e->ring[e->ring_next % 16];
    e->ring_next = (e->ring_next + 1) & 0x7fffffff;  // wraps without overflow
    slot[0] = '\0';
    va_list ap;
    va_start(ap, format);
    // The bound is one slot's size: a longer answer is cut short but still terminated.
    vsnprintf(slot, sizeof e->ring[0], format, ap);
    va_end(ap);
    return slot;
}

// The cast makes the argument match %lld on platforms where int64_t is plain long.
const char* ring_int(vorn_engine* e, int64_t v) { return ring_printf(e, "%lld", static_cast<long long>(v)); }

const char* or_empty(const char* s) { return s ? s : ""; }

// The pointer belongs to the stream's metadata and lives no longer than that. A missing key and an
// empty value give the same answer.
const char* meta(const AVStream* st, const char* key) {
    const AVDictionaryEntry* t = av_dict_get(st->metadata, key, nullptr, 0);
    return t ? t->value : "";
}

// A zero part is shown as 1, so an unset 0/1 reads "1:1".
const char* ratio(vorn_engine* e, AVRational r) {
    return ring_printf(e, "%d:%d", r.num ? r.num : 1, r.den ? r.den : 1);
}

double stream_fps(const vorn_stream* s) {
    // The override is returned before the finite check below, so it is reported exactly as the
    // host set it.
    if (s->fps_override_set) return s->fps_override;
    // The average rate wins unless its numerator is 0. For example, 30000/1001 is reported by the
    // "fps" field as 29.970030.
    const AVRational r = s->st->avg_frame_rate.num ? s->st->avg_frame_rate : s->st->r_frame_rate;
    const double fps = static_cast<double>(r.num) / static_cast<double>(r.den);
    return std::isfinite(fps) ? fps : 0.0;  // a zero denominator has no rate to report
}

// The order is a priority: a stream flagged both default (1) and forced (64) is reported as
// "65/forced".
const char* disposition_word(int d) {
    if (d & AV_DISPOSITION_FORCED) return "forced";
    if (d & AV_DISPOSITION_DEFAULT) return "default";
    if (d & AV_DISPOSITION_COMMENT) return "comment";
    return "";
}

bool is(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Field names are compared byte for byte. An empty answer can mean an unknown name, a field that
// does not apply to this kind, or a value that is not there.
const char* stream_field(vorn_engine* e, vorn_stream* s, const char* f) {
    const AVCodecParameters* par = s->st->codecpar;
    const bool video = s->kind == VORN_KIND_VIDEO;
    const bool audio = s->kind == VORN_KIND_AUDIO;
    const int disp = s->st->disposition;
    if (is(f, "codec")) {
        // Looked up by codec id, so the name is known even when no decoder for it exists.
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        return d ? d->name : "unknown";
    }
    if (is(f, "kind")) return vorn_kind_name(s->kind);
    if (is(f, "decoder")) return vorn_decoder_label(s);
    if (is(f, "hdr_format") || is(f, "hdr")) return vorn_hdr_format(par);
    // `format` holds a pixel format for video but a sample format for audio, so the cast is valid
    // only behind the kind check.
    if (is(f, "pix_fmt")) return video ? or_empty(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) : "";
    if (is(f, "color_primaries")) return or_empty(av_color_primaries_name(par->color_primaries));
    if (is(f, "color_trc")) return or_empty(av_color_transfer_name(par->color_trc));
    if (is(f, "color_space")) return or_empty(av_color_space_name(par->color_space));
    if (is(f, "color_range")) return or_empty(av_color_range_name(par->color_range));
    // Stream set-up stores 1 when the hardware pool and the decoder opened, and 2 when either
    // failed and software was tried instead.
    if (is(f, "hw_accel")) return s->hw_state == 1 ? "ok" : s->hw_state == 2 ? "not_available" : "unknown";
    if (is(f, "language")) return meta(s->st, "language");
    if (is(f, "title")) return meta(s->st, "title");
    if (is(f, "channel_layout")) {
        if (!audio) return "";
        // This answer has a single buffer outside the ring: the next channel_layout query on any
        // audio stream of the engine overwrites it.
        e->chlayout_answer[0] = '\0';
        if (av_channel_layout_describe(&par->ch_layout, e->chlayout_answer, sizeof e->chlayout_answer) < 0)
            e->chlayout_answer[0] = '\0';
        return e->chlayout_answer;
    }
    if (is(f, "sar")) return video ? ratio(e, par->sample_aspect_ratio) : "";
    if (is(f, "dar")) return video && e->fmt ? ratio(e, av_guess_sample_aspect_ratio(e->fmt, s->st, nullptr)) : "";
    if (is(f, "fps")) return video ? ring_printf(e, "%.6f", stream_fps(s)) : "";
    if (is(f, "image_type")) return s->bitmap ? "bitmap" : "";
    if (is(f, "is_external")) return "false";
    // Without a matching flag the word is empty but the slash stays, as in "0/".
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
    return "";
}

}  // namespace

// A null engine and an unaccepted kind also give 0, just like an input without such streams.
VORN_API int vorn_stream_count(vorn_engine* e, const char* kind) {
    if (!e) return 0;
    const int k = kind_filter(kind);
    if (k == -2) return 0;
    int n = 0;
    for (int i = 0; i < e->nb_streams; ++i) n += k < 0 || e->streams[i].kind == k;
    return n;
}

// `n` is the position among the streams of the kind, not the stream's own index; the "index" field
// translates one into the other.
VORN_API const char* vorn_stream_field(vorn_engine* e, const char* kind, int n, const char* field) {
    if (!e || !field) return "";
    const int k = kind_filter(kind);
    if (k == -2) return "";
    vorn_stream* s = nth_of_kind(e, k, n);
    if (!s || !s->st) return "";
    return stream_field(e, s, field);
}

VORN_API const char* vorn_chapter_field(vorn_engine* e, int i, const char* field) {
    if (!e || !field || i < 0 || i >= e->nb_chapters) return "";
    const vorn_chapter& c = e->chapters[i];
    if (is(field, "title")) return c.title ? c.title : "";
    if (is(field, "start_ticks")) return ring_int(e, c.start_ticks);
    // Any name other than the two above is answered with the duration.
    return ring_int(e, c.duration_ticks);
}

VORN_API const char* vorn_attachment_field(vorn_engine* e, int i, const char* field) {
    if (!e || !field || i < 0 || i >= e->nb_attachments) return "";
    const vorn_attachment& a = e->attachments[i];
    if (is(field, "filename")) return a.filename;
    if (is(field, "mimetype")) return a.mimetype;
    if (is(field, "bytes")) return ring_int(e, a.bytes);
    // Any other name is answered with the stream index.
    return ring_printf(e, "%d", a.stream_index);
}

VORN_API int vorn_av_subtitle_count(vorn_engine* e) { return vorn_stream_count(e, "subtitle"); }

// Here -1 means no such track or a null argument, while an unknown field name gives 0.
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
    // Looks at the first video stream in the table, whichever one is selected.
    const vorn_stream* s = nth_of_kind(e, VORN_KIND_VIDEO, 0);
    if (!s || !s->st || s->st->codecpar->color_primaries != AVCOL_PRI_BT2020) return "";
    return "MF_MT_VIDEO_PRIMARIES:MFVideoPrimaries_BT2020";
}
