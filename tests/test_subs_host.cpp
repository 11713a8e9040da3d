// The host loop that loses nothing: video and audio pulled furthest behind
// first, a container subtitle track asked for cues only when a packet is
// queued for it, an external track kept one cue ahead, everything drained
// at the end; and the simpler loop that asks for cues after every sample.
// Counts and times against ffprobe, with the default configuration.
#include <algorithm>
#include <map>
#include <sstream>

#include "test_support.h"

using vt::Engine;
using vt::media;
using vt::quoted;

namespace {

struct Delivered {
    int video = 0, audio = 0;
    std::map<int, std::vector<int64_t>> cue_starts;  // by stream index
};

Delivered host_loop(vorn_engine* e, const std::vector<int>& tracks, const std::vector<int>& external) {
    Delivered d;
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {v < 0, a < 0};
    std::map<int, int64_t> ext_last;
    for (const int k : external) ext_last[k] = INT64_MIN;
    vorn_sub_cue cue;
    while (!ended[0] || !ended[1]) {
        const int which = ended[0] ? 1 : ended[1] ? 0 : (last[0] <= last[1] ? 0 : 1);
        vorn_sample s;
        const int rc = vorn_next_sample(e, which == 0 ? v : a, &s);
        if (rc != VORN_OK) {
            ended[which] = true;
        } else {
            last[which] = s.pts_ticks;
            ++(which == 0 ? d.video : d.audio);
        }
        for (const int k : tracks) {
            int32_t counts[2] = {0, 0};
            while (vorn_buffer_status(e, k, counts) == VORN_OK && counts[0] > 0 &&
                   vorn_next_subtitle(e, k, &cue) == VORN_OK)
                d.cue_starts[k].push_back(cue.start_ticks);
        }
        const int64_t now = std::min(ended[0] ? INT64_MAX : last[0], ended[1] ? INT64_MAX : last[1]);
        for (const int k : external) {
            while (ext_last[k] <= now && vorn_next_subtitle(e, k, &cue) == VORN_OK) {
                d.cue_starts[k].push_back(cue.start_ticks);
                ext_last[k] = cue.start_ticks;
            }
        }
    }
    // The end of the input marks every stream ended, external tracks too:
    // they are flushed to give what they still hold.
    for (const int k : external) vorn_flush(e, k);
    for (const int k : tracks) {
        while (vorn_next_subtitle(e, k, &cue) == VORN_OK) d.cue_starts[k].push_back(cue.start_ticks);
    }
    for (const int k : external) {
        while (vorn_next_subtitle(e, k, &cue) == VORN_OK) d.cue_starts[k].push_back(cue.start_ticks);
    }
    return d;
}

// After each video or audio sample, one call for the selected tracks.
Delivered naive_loop(vorn_engine* e) {
    Delivered d;
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {false, false};
    vorn_sub_cue cue;
    while (!ended[0] || !ended[1]) {
        const int which = ended[0] ? 1 : ended[1] ? 0 : (last[0] <= last[1] ? 0 : 1);
        vorn_sample s;
        if (vorn_next_sample(e, which == 0 ? v : a, &s) != VORN_OK) {
            ended[which] = true;
        } else {
            last[which] = s.pts_ticks;
            ++(which == 0 ? d.video : d.audio);
        }
        if (vorn_next_subtitle(e, -1, &cue) == VORN_OK) d.cue_starts[cue.stream_index].push_back(cue.start_ticks);
    }
    while (vorn_next_subtitle(e, -1, &cue) == VORN_OK) d.cue_starts[cue.stream_index].push_back(cue.start_ticks);
    return d;
}

int probed_frames(const std::string& clip, const char* select) {
    return std::stoi(vt::run(std::string("ffprobe -v error -count_frames -select_streams ") + select +
                             " -show_entries stream=nb_read_frames -of csv=p=0 " + quoted(clip)));
}

// Cue starts of one subtitle stream by ffprobe, the source's start being 0.
std::vector<int64_t> probed_starts(const std::string& clip, int index) {
    std::vector<int64_t> out;
    std::istringstream in(vt::run("ffprobe -v error -select_streams " + std::to_string(index) +
                                  " -show_entries packet=pts_time -of csv=p=0 " + quoted(clip)));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::llround(std::stod(line) * 1000) * 10000);
    return out;
}

TEST(HostLoop, EveryFrameAndEveryCueOfBothTracksArrives) {
    NEED_CLIP("subs_host.mkv");
    const std::string clip = media("subs_host.mkv");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", 2), 2);
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, 3), 3);
    const Delivered d = host_loop(e.get(), {2, 3}, {});
    EXPECT_EQ(d.video, probed_frames(clip, "v:0"));
    EXPECT_EQ(d.audio, probed_frames(clip, "a:0"));
    for (const int k : {2, 3}) {
        SCOPED_TRACE(k);
        const auto want = probed_starts(clip, k);
        EXPECT_EQ(want.size(), 20u);
        EXPECT_EQ(d.cue_starts.at(k), want);
    }
}

// mov_text fills the time between cues with empty packets, which decode to
// no cue.
TEST(HostLoop, MovTextTrackWithEmptyPackets) {
    NEED_CLIP("subs_movtext.mp4");
    const std::string clip = media("subs_movtext.mp4");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->sel_sub, 2);
    const Delivered d = host_loop(e.get(), {2}, {});
    EXPECT_EQ(d.video, probed_frames(clip, "v:0"));
    EXPECT_EQ(d.audio, probed_frames(clip, "a:0"));
    ASSERT_TRUE(d.cue_starts.count(2));
    EXPECT_EQ(d.cue_starts.at(2).size(), 6u);
}

// An external track has no queue to watch: kept one cue ahead of playback,
// and flushed at the end, it gives every cue while nothing of the main
// input is lost.
TEST(HostLoop, ExternalTrackBesideVideoAndAudio) {
    NEED_CLIP("subs_host.mkv");
    const std::string clip = media("subs_host.mkv");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int k = vorn_add_external_subtitle(e.get(), media("cues.srt").c_str(), nullptr);
    ASSERT_GE(k, 0);
    const Delivered d = host_loop(e.get(), {}, {k});
    EXPECT_EQ(d.video, probed_frames(clip, "v:0"));
    EXPECT_EQ(d.audio, probed_frames(clip, "a:0"));
    const std::vector<int64_t> want = {5000000, 13000000, 21000000, 29000000, 36000000, 43000000};
    ASSERT_TRUE(d.cue_starts.count(k));
    EXPECT_EQ(d.cue_starts.at(k), want);
}

// The simplest loop: one call for the selected tracks after every sample. A
// call that finds no queued packet reads ahead for it only until a video or
// audio queue is full, so nothing is lost and every cue of both tracks still
// comes, in time order per track.
TEST(HostLoop, AskingForCuesAfterEverySampleLosesNothing) {
    NEED_CLIP("subs_host.mkv");
    const std::string clip = media("subs_host.mkv");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, 3), 3);
    const Delivered d = naive_loop(e.get());
    EXPECT_EQ(d.video, probed_frames(clip, "v:0"));
    EXPECT_EQ(d.audio, probed_frames(clip, "a:0"));
    for (const int k : {2, 3}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(d.cue_starts.count(k));
        EXPECT_EQ(d.cue_starts.at(k), probed_starts(clip, k));
    }
    for (const char* kind : {"video", "audio"}) EXPECT_STREQ(vorn_stream_field(e.get(), kind, 0, "dropped_packets"), "0");
}

}  // namespace
