// pipeline, cues: one subtitle packet turned into a cue, and the cues of
// the selected (or one named) subtitle stream handed to the host.
// Uses the records, base (ticks), the engine (errors, stream accessors)
// and the packet pulls and demux steps.
#include <cstdlib>
#include <cstring>

#include "base/ticks.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "pipeline/cues.h"
#include "pipeline/queues.h"

namespace {

// ---- cue buffers ------------------------------------------------------------------

// Makes room for `need` bytes: from 256 (or the current capacity) doubling
// until it covers the need. A need the capacity covers changes nothing, so an
// empty buffer asked for 0 bytes stays null. On failure the old buffer stays.
template <typename T>
bool grow_buffer(T*& data, size_t& cap, uint64_t need) {
    if (need <= cap) return true;
    uint64_t want = cap == 0 ? 256 : cap;
    while (want < need) {
        if (want > (UINT64_MAX >> 1)) return false;
        want <<= 1;
    }
    if (want > SIZE_MAX) return false;
    auto* grown = static_cast<T*>(realloc(data, static_cast<size_t>(want)));
    if (!grown) return false;
    data = grown;
    cap = static_cast<size_t>(want);
    return true;
}

// Keeps the stream's own copy of a string of the decoded subtitle, which is
// released before the cue reaches the host. Null in, null out.
bool keep_string(char*& copy, size_t& cap, const char* text, const char** out) {
    *out = nullptr;
    if (!text) return true;
    const size_t n = strlen(text);
    if (!grow_buffer(copy, cap, static_cast<uint64_t>(n) + 1)) return false;
    memcpy(copy, text, n + 1);
    *out = copy;
    return true;
}

// Start of display: the packet's pts in the stream's time base, else the
// decoded subtitle's pts (microseconds); both need a usable time base.
int64_t cue_start(const vorn_stream* s, const AVPacket* pkt, const AVSubtitle& sub) {
    const AVRational tb = vorn_time_base(s);
    const bool tb_valid = tb.num > 0 && tb.den > 0;
    int64_t ticks = 0;
    if (tb_valid && pkt->pts != AV_NOPTS_VALUE) {
        vorn_ticks(pkt->pts, tb, &ticks);
        return vorn_sat_sub(ticks, s->start_ticks);
    }
    if (tb_valid && sub.pts != AV_NOPTS_VALUE) return vorn_sat_sub(vorn_trunc_ticks(static_cast<double>(sub.pts) * 10.0), s->start_ticks);
    return vorn_sat_sub(0, s->start_ticks);
}

// Display time: the packet's duration, else the subtitle's display window
// (milliseconds); a packet duration of 0 is the common case.
int64_t cue_duration(const vorn_stream* s, const AVPacket* pkt, const AVSubtitle& sub) {
    int64_t ticks = 0;
    if (pkt->duration != AV_NOPTS_VALUE) vorn_ticks(pkt->duration, vorn_time_base(s), &ticks);
    if (ticks <= 0 && sub.end_display_time > sub.start_display_time)
        return static_cast<int64_t>(sub.end_display_time - sub.start_display_time) * 10000;
    return ticks;
}

// Where the Text field of an ASS event line starts: FFmpeg's decoders give
// "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text" (older
// ones a whole "Dialogue: " line, one field more). The Text itself may hold
// commas. A line without all the fields is taken whole.
const char* ass_text_field(const char* line) {
    int fields = std::strncmp(line, "Dialogue:", 9) == 0 ? 9 : 8;
    const char* p = line;
    while (*p && fields > 0)
        if (*p++ == ',') --fields;
    return fields > 0 ? line : p;
}

// Keeps the plain text of an ASS event line in the stream's plain buffer: the
// Text field as a reader sees it. Every {...} block goes (a renderer shows
// nothing of one, tags or comment), \N and \n are line breaks, \h a space;
// carriage returns and the line breaks at the end go, so a host can print the
// text as it is. The text is never longer than the field, so the buffer
// grows (if at all) before the copy.
bool keep_plain_text(vorn_stream* s, const char* ass, const char** out) {
    *out = nullptr;
    const char* p = ass_text_field(ass);
    if (!grow_buffer(s->cue_scratch.plain, s->cue_scratch.plain_cap, static_cast<uint64_t>(strlen(p)) + 1))
        return false;
    char* dst = s->cue_scratch.plain;
    size_t n = 0;
    for (; *p; ++p) {
        if (*p == '{') {
            if (const char* close = strchr(p, '}')) {
                p = close;
                continue;
            }
        }
        if (p[0] == '\\' && (p[1] == 'N' || p[1] == 'n' || p[1] == 'h')) {
            dst[n++] = p[1] == 'h' ? ' ' : '\n';
            ++p;
        } else if (*p != '\r') {
            dst[n++] = *p;
        }
    }
    while (n > 0 && dst[n - 1] == '\n') --n;
    dst[n] = '\0';
    *out = dst;
    return true;
}

int fill_text(vorn_stream* s, const AVPacket* pkt, const AVSubtitle& sub, vorn_sub_cue* cue) {
    const size_t n = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
    if (!grow_buffer(s->cue_scratch.text, s->cue_scratch.text_cap, static_cast<uint64_t>(n) + 1))
        return VORN_E_NOMEM;
    if (n > 0) memcpy(s->cue_scratch.text, pkt->data, n);
    s->cue_scratch.text[n] = '\0';
    cue->type = VORN_CUE_TEXT;
    cue->data = reinterpret_cast<const uint8_t*>(s->cue_scratch.text);
    cue->size = static_cast<int64_t>(n);
    if (sub.num_rects > 0 && sub.rects[0]) {
        const AVSubtitleRect* rect = sub.rects[0];
        // FFmpeg's text decoders give only the ASS line; the plain text is
        // made from it then, so that no host has to read ASS.
        const bool kept =
            rect->text || !rect->ass
                ? keep_string(s->cue_scratch.plain, s->cue_scratch.plain_cap, rect->text, &cue->text)
                : keep_plain_text(s, rect->ass, &cue->text);
        if (!kept || !keep_string(s->cue_scratch.ass, s->cue_scratch.ass_cap, rect->ass, &cue->ass))
            return VORN_E_NOMEM;
    }
    return VORN_OK;
}

}  // namespace

int vorn_cue_fill_bitmap(vorn_stream* s, const AVSubtitleRect* rect, vorn_sub_cue* cue) {
    cue->type = VORN_CUE_BITMAP;
    // A rectangle with nothing to copy (a display set that clears the
    // screen) still makes a cue; so does one whose rows could not be read
    // whole, rather than reading past them.
    if (!rect || !rect->data[0] || rect->w < 0 || rect->h < 0 || (rect->h > 0 && rect->linesize[0] < rect->w))
        return VORN_OK;
    const uint64_t w = static_cast<uint64_t>(rect->w), h = static_cast<uint64_t>(rect->h);
    const int colors = rect->nb_colors > 0 ? rect->nb_colors : 0;
    if (!grow_buffer(s->cue_scratch.text, s->cue_scratch.text_cap, w * h)) return VORN_E_NOMEM;
    if (!grow_buffer(s->cue_scratch.pal, s->cue_scratch.pal_cap, static_cast<uint64_t>(colors) * 4))
        return VORN_E_NOMEM;
    auto* dst = reinterpret_cast<uint8_t*>(s->cue_scratch.text);
    for (uint64_t y = 0; y < h; ++y)
        memcpy(dst + y * w, rect->data[0] + y * static_cast<uint64_t>(rect->linesize[0]), static_cast<size_t>(w));
    if (colors > 0) {
        // Without a palette from the decoder the entries are transparent
        // black rather than whatever an earlier cue left.
        if (rect->data[1])
            memcpy(s->cue_scratch.pal, rect->data[1], static_cast<size_t>(colors) * 4);
        else
            memset(s->cue_scratch.pal, 0, static_cast<size_t>(colors) * 4);
    }
    cue->data = dst;
    cue->size = static_cast<int64_t>(w * h);
    cue->palette = s->cue_scratch.pal;
    cue->palette_size = static_cast<int64_t>(colors) * 4;
    cue->width = rect->w;
    cue->height = rect->h;
    cue->palette_count = colors;
    if (!keep_string(s->cue_scratch.plain, s->cue_scratch.plain_cap, rect->text, &cue->text) ||
        !keep_string(s->cue_scratch.ass, s->cue_scratch.ass_cap, rect->ass, &cue->ass))
        return VORN_E_NOMEM;
    return VORN_OK;
}

int vorn_cue_build(vorn_engine* e, vorn_stream* s, const AVPacket* packet, vorn_sub_cue* cue) {
    *cue = vorn_sub_cue{};
    if (!s->dec) return VORN_EOF;
    AVSubtitle sub{};
    int got = 0;
    // The decoder does not change the packet; FFmpeg 5.1 just does not say so.
    const int rc = avcodec_decode_subtitle2(s->dec, &sub, &got, const_cast<AVPacket*>(packet));
    if (rc < 0) {
        if (got) avsubtitle_free(&sub);
        return VORN_EOF;
    }
    if (!got) return VORN_EOF;

    const int64_t start = cue_start(s, packet, sub);
    const int64_t duration = cue_duration(s, packet, sub);
    int result;
    if (vorn_is_bitmap_subtitle(vorn_par(s)->codec_id))
        result = vorn_cue_fill_bitmap(s, sub.num_rects > 0 ? sub.rects[0] : nullptr, cue);
    else
        result = fill_text(s, packet, sub, cue);
    avsubtitle_free(&sub);
    if (result < 0) {
        *cue = vorn_sub_cue{};
        vorn_set_err(e, result, nullptr);
        return result;
    }

    cue->stream_index = s->index;
    cue->start_ticks = start;
    cue->duration_ticks = duration;
    if (e->sub_delay_ticks != 0) {
        // A cue pushed before zero starts at zero and keeps its whole duration.
        cue->start_ticks = vorn_sat_add(cue->start_ticks, e->sub_delay_ticks);
        if (cue->start_ticks < 0) cue->start_ticks = 0;
    }
    if (e->cfg.minimum_duration_ticks > cue->duration_ticks) cue->duration_ticks = e->cfg.minimum_duration_ticks;
    return VORN_OK;
}

// ---- delivery ----------------------------------------------------------------------

namespace {

constexpr int kSubtitlePasses = 8193;

bool is_candidate(vorn_engine* e, int index) {
    const vorn_stream* s = vorn_stream_at(e, index);
    return s && s->kind == VORN_KIND_SUBTITLE && s->selected;
}

}  // namespace

int vorn_cue_next(vorn_engine* e, int index, vorn_sub_cue* cue) {
    *cue = vorn_sub_cue{};
    int candidates[2] = {e->sel_sub, e->sel_sub2};
    if (index >= 0) {
        const vorn_stream* named = vorn_stream_at(e, index);
        if (!named || named->kind != VORN_KIND_SUBTITLE) return VORN_E_NOT_FOUND;
        candidates[0] = index;
        candidates[1] = -1;
    }
    // Nothing to serve: reading the input for it would only lose the video
    // and audio packets that meet full queues on the way.
    if (!is_candidate(e, candidates[0]) && !is_candidate(e, candidates[1])) return VORN_EOF;
    for (int pass = 0; pass < kSubtitlePasses; ++pass) {
        bool had_data = false;
        bool tried_any = false, tried_container = false;
        for (const int c : candidates) {
            if (!is_candidate(e, c)) continue;
            vorn_stream* s = e->streams[c];
            tried_any = true;
            tried_container = tried_container || !s->track;
            AVPacket* pkt = nullptr;
            const int rc = vorn_pull_packet_guarded(e, s, &pkt);
            if (rc < 0) return rc;
            if (rc == VORN_EOF) continue;
            int built = vorn_cue_build(e, s, pkt, cue);
            vorn_packet_recycle(e, &pkt);
            if (built == VORN_OK && s->seek.dropping &&
                vorn_sat_add(cue->start_ticks, cue->duration_ticks) <= s->seek.drop_target_ticks) {
                *cue = vorn_sub_cue{};  // over before the seek's target
                built = VORN_EOF;
            }
            if (built == VORN_OK) return VORN_OK;
            if (built < 0) return built;
            had_data = true;
        }
        if (had_data) continue;
        if (e->eof) return VORN_EOF;
        // An external track is read from its own demuxer: once it has nothing
        // more, reading the main input on would only drop the video and audio
        // packets that meet full queues, and bring the track nothing.
        if (tried_any && !tried_container) return VORN_EOF;
        // A cue is never worth a lost picture or sound: once a video or audio
        // queue is full the cue waits until the host's own pulls have read
        // its packet into the track's queue.
        if (vorn_queues_would_drop(e)) return VORN_EOF;
        const int rc = vorn_demux_one(e);
        if (rc < 0) return rc;
    }
    return VORN_EOF;
}
