/*
 * Pulls subtitle cues from the engine and tallies them on their track. The play loop calls one of
 * the first two functions for each track before every sample, and drain_cues once after the last.
 */
#include "play_cues.h"

int take_queued_cues(vorn_engine* e, SubtitleTrack& t) {
    vorn_sub_cue cue{};
    int32_t counts[2] = {0, 0};
    while (vorn_buffer_status(e, t.index, counts) == VORN_OK && counts[0] > 0) {
        const int rc = vorn_next_subtitle(e, t.index, &cue);
        if (rc != VORN_OK) return rc;
        t.count(cue);
    }
    return VORN_OK;
}

int take_external_cues(vorn_engine* e, SubtitleTrack& t, int64_t now_ticks) {
    vorn_sub_cue cue{};
    // The first cue is fetched whatever the time, since now_ticks starts at INT64_MIN and a
    // last_ticks of 0 would not count as due.
    while (!t.is_waiting && (t.cues == 0 || t.last_ticks <= now_ticks)) {
        const int rc = vorn_next_subtitle(e, t.index, &cue);
        if (rc < 0) return rc;
        if (rc == VORN_EOF) {
            t.is_waiting = true;
            break;
        }
        t.count(cue);
    }
    return VORN_OK;
}

int drain_cues(vorn_engine* e, SubtitleTrack& t) {
    if (t.is_external) {
        if (const int rc = vorn_flush(e, t.index); rc < 0) return rc;
    }
    vorn_sub_cue cue{};
    while (true) {
        const int rc = vorn_next_subtitle(e, t.index, &cue);
        if (rc == VORN_EOF) return VORN_OK;
        if (rc < 0) return rc;
        t.count(cue);
    }
}
