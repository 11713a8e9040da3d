// api, play: the furthest-behind pull of a player's loop in one call.
// Of the selected video and audio stream the one whose last sample lies
// furthest back in time is pulled next, so the other stream's packets, read
// on the way, wait in its queue, which holds what the decoders need: the
// loop the host guide describes, which loses nothing with the default
// configuration. Uses the records, the engine (errors, stream lookup) and the
// pipeline's queues; the pull itself is vorn_next_sample.
#include <cstdint>
#include <cstring>

#include "engine/errors.h"
#include "engine/streams.h"
#include "pipeline/queues.h"

namespace {

// A packet-mode pull answers VORN_EOF when thousands of demux steps brought
// nothing for its stream, before the stream has ended (a gap in it). It is
// asked again a few times; a read error that never becomes the end of the
// input cannot keep the loop going round forever.
constexpr int kMaxEmptyPulls = 8;

// The stream selected as `kind`, or null when none is.
vorn_stream* selection_of(vorn_engine* e, int32_t index, int kind) {
    vorn_stream* s = vorn_stream_at(e, index);
    return s && s->kind == kind && s->selected ? s : nullptr;
}

// The order key: a stream not pulled yet comes before any other.
int64_t behind_ticks(const vorn_stream* s) { return s->play.has_last ? s->play.last_ticks : INT64_MIN; }

// The stream to pull next, or null when both have ended. Ties go to the
// video: its decoder holds more input before its first picture.
vorn_stream* furthest_behind(vorn_stream* video, vorn_stream* audio) {
    if (video && video->play.ended) video = nullptr;
    if (audio && audio->play.ended) audio = nullptr;
    if (!video || !audio) return video ? video : audio;
    return behind_ticks(video) <= behind_ticks(audio) ? video : audio;
}

}  // namespace

VORN_API int vorn_next_any(vorn_engine* e, int* stream_index, vorn_sample* sample) {
    if (stream_index) *stream_index = -1;
    if (!e || !sample) return VORN_E_INVALID;
    if (e->closed) return VORN_E_CLOSED;
    vorn_stream* video = selection_of(e, e->sel_video, VORN_KIND_VIDEO);
    vorn_stream* audio = selection_of(e, e->sel_audio, VORN_KIND_AUDIO);
    if (!video && !audio) {
        memset(sample, 0, sizeof *sample);
        vorn_set_err(e, VORN_E_STATE, "no selected stream");
        return VORN_E_STATE;
    }
    while (vorn_stream* s = furthest_behind(video, audio)) {
        const int rc = vorn_next_sample(e, s->index, sample);
        if (rc == VORN_OK) {
            s->play.last_ticks = sample->pts_ticks;
            s->play.has_last = 1;
            s->play.empty_pulls = 0;
            if (stream_index) *stream_index = s->index;
            return VORN_OK;
        }
        if (rc != VORN_EOF) {
            // The stream whose pull failed, for the host's message.
            if (stream_index) *stream_index = s->index;
            return rc;
        }
        const bool is_gap = vorn_stream_has_packets_to_come(s) && ++s->play.empty_pulls < kMaxEmptyPulls;
        if (!is_gap) s->play.ended = 1;
    }
    memset(sample, 0, sizeof *sample);
    return VORN_EOF;
}
