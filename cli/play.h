// `vorn play`: what a run asks for and what it plays, shared by the
// command (play.cpp: the command line, opening and selecting, the files of
// --write) and its loop (play_loop.cpp: pulling to the end, the summary).
#pragma once

#include <vorn.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines.h"
#include "play_cues.h"
#include "play_formats.h"
#include "play_lists.h"
#include "stream_file.h"

// What the command line asks of a run, read and checked before anything opens.
struct PlayOptions {
    const char* path = nullptr;
    const char* name = nullptr;  // how messages call the source
    bool is_stdin = false;       // FILE is "-"
    bool is_packet_mode = false;
    bool is_quiet = false;
    bool is_fast = false;
    bool is_subs = false;
    const char* write_dir = nullptr;
    const char* external = nullptr;
    const char* language = nullptr;
    const char* user_json = nullptr;
    const char* video_chain = nullptr;
    const char* audio_chain = nullptr;
    std::vector<int> indices;
    std::vector<Selection> selections;
    std::optional<int64_t> start_ticks;
};

// One video or audio stream played and what it gave.
struct PlayedStream {
    int index = -1;
    bool is_video = false;
    std::string codec;
    int64_t samples = 0;
    int64_t bytes = 0;
    int64_t first_ticks = 0;
    int64_t last_ticks = 0;
    std::vector<SampleFormat> formats;
    std::unique_ptr<StreamFile> file;

    void count(const vorn_sample& s) {
        if (samples == 0) first_ticks = s.pts_ticks;
        last_ticks = s.pts_ticks;
        ++samples;
        bytes += sample_bytes(s);
        const SampleFormat f = format_of(s, is_video);
        if (formats.empty() || !(formats.back() == f)) {
            if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
        }
    }
};

// The engine and what is played from it.
struct Playback {
    EnginePtr engine;
    std::vector<PlayedStream> streams;
    std::vector<SubtitleTrack> tracks;
    int64_t position_ticks = 0;  // where the --start seek landed
    int64_t duration_ticks = 0;
    std::vector<const char*> unplayed_kinds;  // kinds --streams leaves out
};

// Pulls every stream to its end, the one furthest behind first, taking the
// subtitle cues on the way and writing the --write files. 0, or the exit
// status.
int play_to_end(const PlayOptions& o, Playback& p);

// The summary lines: one per stream and track played, then the total over
// `media_ticks` of the source in `wall_s` seconds.
void print_play_summary(vorn_engine* e, const std::vector<PlayedStream>& streams,
                        const std::vector<SubtitleTrack>& tracks, int64_t media_ticks, double wall_s);
