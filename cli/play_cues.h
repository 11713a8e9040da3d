// The subtitle cues `vorn play --subs` takes beside the video and audio,
// losing no sample.
#pragma once

#include <vorn.h>

#include <cstdint>
#include <string>

// One subtitle track of --subs and the cues it gave.
struct SubtitleTrack {
    int index = -1;
    bool is_external = false;
    std::string codec;
    int64_t cues = 0;
    int64_t first_ticks = 0;
    int64_t last_ticks = 0;
    // An external track whose next cue was not there: its file has ended,
    // or the end of the main input marked it ended too. Asked again only at
    // the end, after a flush.
    bool is_waiting = false;

    void count(const vorn_sub_cue& cue) {
        if (cues == 0) first_ticks = cue.start_ticks;
        last_ticks = cue.start_ticks;
        ++cues;
    }
};

// The cues of a track of the main input whose packets are queued already.
// Asking for a track with nothing queued would make the engine demux ahead
// for it, and the video and audio packets read on the way would be dropped
// at full queues; so only what the queue holds is asked for.
int take_queued_cues(vorn_engine* e, SubtitleTrack& t);

// An external track is read from its own file and has no queue to watch:
// it is kept one cue ahead of playback, the next cue fetched once the last
// one fetched is due.
int take_external_cues(vorn_engine* e, SubtitleTrack& t, int64_t now_ticks);

// After the video and audio: whatever each track still has. The end of the
// main input marks every stream ended, external tracks included, so an
// external track is flushed first to read its own file to its end.
int drain_cues(vorn_engine* e, SubtitleTrack& t);
