// Seeking: where an accurate seek lands and what it hands out first, checked
// against FFmpeg's own frame and packet lists of the same clips; the samples
// that follow it; the fast seek's window; the reference stream; and the
// answers to bad input.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <sstream>

extern "C" {
#include <libavutil/log.h>
}

#include "test_loopback.h"
#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

constexpr int64_t kSecond = 10000000;
constexpr const char* kDeepQueues = R"({"general":{"queue_max_packets":256}})";

// A time in stream units as the engine hands it out: the quotient first, then
// the products, truncated toward zero, the stream's start offset removed.
int64_t to_ticks(int64_t t, AVRational tb, int64_t start_ticks) {
    return static_cast<int64_t>(static_cast<double>(tb.num) / static_cast<double>(tb.den) *
                                static_cast<double>(t) * 10000000.0) -
           start_ticks;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

using Entry = vt::ProbeEntry;

// A frame of FFmpeg's own decode of one stream.
struct RefFrame {
    int64_t ticks;
    bool key;
};

// Every decoded frame of the stream `selector` (v:0, a:0) in ticks, in output
// order, with its key flag.
std::vector<RefFrame> ref_frames(const std::string& clip, const char* selector, AVRational tb, int64_t start_ticks) {
    std::vector<RefFrame> frames;
    for (const Entry& f : vt::ffprobe_compact(std::string("-select_streams ") + selector +
                                    " -show_entries frame=key_frame,best_effort_timestamp",
                                clip)) {
        const auto t = f.find("best_effort_timestamp");
        if (t == f.end() || t->second == "N/A") continue;
        frames.push_back({to_ticks(std::stoll(t->second), tb, start_ticks), f.count("key_frame") && f.at("key_frame") == "1"});
    }
    return frames;
}

// The first video packet FFmpeg's prober reads after repositioning the
// demuxer at `ticks` (its read interval seeks to the start of the interval
// with no lower bound, the way an accurate seek does).
struct RefPacket {
    int64_t pts = AV_NOPTS_VALUE;
    bool key = false;
};

RefPacket ref_landing(const std::string& clip, int64_t ticks) {
    char interval[64];
    snprintf(interval, sizeof interval, "%.7f%%+#1", static_cast<double>(ticks) / kSecond);
    RefPacket p;
    for (const Entry& e : vt::ffprobe_compact(std::string("-read_intervals ") + interval +
                                    " -select_streams v:0 -show_entries packet=pts,flags",
                                clip)) {
        if (!e.count("pts") || e.at("pts") == "N/A") continue;
        p.pts = std::stoll(e.at("pts"));
        p.key = e.count("flags") && e.at("flags").find('K') != std::string::npos;
        break;
    }
    return p;
}

int video_index(vorn_engine* e) { return e->sel_video; }
int audio_index(vorn_engine* e) { return e->sel_audio; }

// Times handed out after a seek, both streams pulled until both end, always
// the one furthest behind first (the way a player keeps them in step).
struct Pulled {
    std::vector<int64_t> video, audio;
};

Pulled pull_both(vorn_engine* e) {
    Pulled p;
    const int v = video_index(e), a = audio_index(e);
    bool video_done = false, audio_done = false;
    int64_t video_at = INT64_MIN, audio_at = INT64_MIN;
    for (int guard = 0; guard < 10000 && !(video_done && audio_done); ++guard) {
        const bool take_video = !video_done && (audio_done || video_at <= audio_at);
        vorn_sample s;
        const int rc = vorn_next_sample(e, take_video ? v : a, &s);
        if (rc != VORN_OK) {
            EXPECT_EQ(rc, VORN_EOF);
            (take_video ? video_done : audio_done) = true;
            continue;
        }
        (take_video ? p.video : p.audio).push_back(s.pts_ticks);
        (take_video ? video_at : audio_at) = s.pts_ticks;
    }
    EXPECT_TRUE(video_done && audio_done) << "both streams end";
    return p;
}

// ---- accuracy against FFmpeg's lists ------------------------------------------------

// Where a target lies, given the clip's video frames (output order) and the
// times of its key frames.
enum class Where { BeforeFirstFrame, OnAFrame, BetweenTwoFrames, JustAfterAFrameInsideAGop, OnAKeyFrame, PastTheEnd };

struct AccuracyCase {
    const char* name;
    const char* clip;
    Where where;
};

int64_t target_for(Where where, const std::vector<RefFrame>& frames) {
    std::vector<int64_t> keys;
    for (const RefFrame& f : frames)
        if (f.key) keys.push_back(f.ticks);
    switch (where) {
        case Where::BeforeFirstFrame: return frames.front().ticks - kSecond;
        case Where::OnAFrame: return frames[7].ticks;
        case Where::BetweenTwoFrames: return (frames[20].ticks + frames[21].ticks) / 2;
        case Where::JustAfterAFrameInsideAGop: return frames[29].ticks + 1;
        case Where::OnAKeyFrame: return keys.at(2);
        case Where::PastTheEnd: return frames.back().ticks + kSecond;
    }
    return 0;
}

// The first frame an accurate seek must hand out: the smallest time at or
// after the target; none past the end.
const RefFrame* first_at_or_after(const std::vector<RefFrame>& frames, int64_t target) {
    const RefFrame* best = nullptr;
    for (const RefFrame& f : frames)
        if (f.ticks >= target && (!best || f.ticks < best->ticks)) best = &f;
    return best;
}

class SeekingAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(SeekingAccuracy, FrameModeHandsOutTheFirstFrameAtOrAfterTheTarget) {
    const AccuracyCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const vorn_stream& vs = *e->streams[video_index(e.get())];
    const auto frames = ref_frames(media(c.clip), "v:0", vs.st->time_base, vs.start_ticks);
    ASSERT_GT(frames.size(), 40u);
    ASSERT_EQ(frames.front().ticks, 0) << "the stream starts at its first frame, start offset " << vs.start_ticks;
    const int64_t target = target_for(c.where, frames);

    int64_t position = 12345;
    ASSERT_EQ(vorn_seek(e.get(), target, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(vorn_position_ticks(e.get()), position);
    vorn_sample s;
    const RefFrame* want = first_at_or_after(frames, target);
    if (!want) {
        // Every frame is dropped, so priming finds none and the position is
        // the target itself; the stream has ended.
        EXPECT_EQ(position, target);
        EXPECT_EQ(vorn_next_sample(e.get(), video_index(e.get()), &s), VORN_EOF);
        return;
    }
    EXPECT_EQ(position, want->ticks) << "target " << target;
    ASSERT_EQ(vorn_next_sample(e.get(), video_index(e.get()), &s), VORN_OK);
    EXPECT_EQ(s.is_packet, 0);
    EXPECT_EQ(s.pts_ticks, want->ticks) << "target " << target;
    EXPECT_EQ(vorn_position_ticks(e.get()), want->ticks);
}

TEST_P(SeekingAccuracy, PacketModeHandsOutThePacketTheDemuxerLandedOn) {
    const AccuracyCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = video_index(e.get());
    ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);
    const vorn_stream& vs = *e->streams[v];
    const auto frames = ref_frames(media(c.clip), "v:0", vs.st->time_base, vs.start_ticks);
    ASSERT_GT(frames.size(), 40u);
    const int64_t target = target_for(c.where, frames);
    int64_t position = 12345;
    ASSERT_EQ(vorn_seek(e.get(), target, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(vorn_position_ticks(e.get()), position);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.is_packet, 1);
    EXPECT_EQ(s.pts_ticks, position) << "target " << target << ": nothing is dropped in packet mode";
    // A host decodes from the first packet: it is a key packet, and the
    // picture at the target can be decoded from it.
    EXPECT_EQ(s.keyframe, 1) << "target " << target;
    EXPECT_LE(s.pts_ticks, std::max(target, frames.front().ticks)) << "target " << target;
    if (e->fmt->iformat->flags & AVFMT_SEEK_TO_PTS) {
        // An index of key frames by presentation time: the landing is the one
        // FFmpeg's prober makes, given the target on the stream's own clock.
        const RefPacket landing = ref_landing(media(c.clip), target + vs.start_ticks);
        ASSERT_NE(landing.pts, AV_NOPTS_VALUE);
        EXPECT_EQ(s.pts_ticks, to_ticks(landing.pts, vs.st->time_base, vs.start_ticks)) << "target " << target;
    }
}

// MP4 lands on the last key packet at or before the target (its index knows
// the key frames). MPEG-TS lands on the packet whose decoding time is nearest
// at or before it, key frame or not, and the seek then goes further back
// until it lands on a key packet.
TEST(SeekingAccuracyMp4, PacketModeLandsOnTheLastKeyPacketAtOrBeforeTheTarget) {
    NEED_CLIP("h264.mp4");
    const std::string clip = media("h264.mp4");
    for (const int64_t target : {int64_t{3} * kSecond / 10, int64_t{5} * kSecond / 10, 12 * kSecond / 10}) {
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        const int v = video_index(e.get());
        ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);
        const vorn_stream& vs = *e->streams[v];
        int64_t want = INT64_MIN;
        for (const Entry& p : vt::ffprobe_compact("-select_streams v:0 -show_entries packet=pts,flags", clip)) {
            if (!p.count("flags") || p.at("flags").find('K') == std::string::npos) continue;
            const int64_t t = to_ticks(std::stoll(p.at("pts")), vs.st->time_base, vs.start_ticks);
            if (t <= target) want = std::max(want, t);
        }
        ASSERT_NE(want, INT64_MIN);
        int64_t position = 0;
        ASSERT_EQ(vorn_seek(e.get(), target, &position), VORN_OK);
        EXPECT_EQ(position, want) << "target " << target;
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, want);
        EXPECT_EQ(s.keyframe, 1);
    }
}

// A key frame's own time, converted back into the stream's units, must not
// fall a unit short of the key frame (its time was truncated into ticks):
// the demuxer would go to the key frame before it, a whole GOP early. In
// av.mkv (milliseconds) the key frame at 1.021 s is such a time, in h264.ts
// (1/90000, a start of 1.48 s) the one at 2.44 s. MPEG-TS lands by decoding
// time alone, on packets that are no key frames; the fast seek reads on from
// there to the key frame all the same.
TEST(Seeking, BothSeeksToAKeyFramesOwnTimeLandOnIt) {
    for (const char* name : {"av.mkv", "h264.ts", "h264.mp4"}) {
        SCOPED_TRACE(name);
        NEED_CLIP(name);
        const std::string clip = media(name);
        std::vector<int64_t> keys;
        {
            Engine e(vorn_open_path(clip.c_str(), nullptr));
            ASSERT_TRUE(e);
            const vorn_stream& vs = *e->streams[video_index(e.get())];
            for (const RefFrame& f : ref_frames(clip, "v:0", vs.st->time_base, vs.start_ticks))
                if (f.key && f.ticks > 0) keys.push_back(f.ticks);
        }
        ASSERT_FALSE(keys.empty());
        for (const int64_t key : keys)
            for (const bool fast : {true, false}) {
                Engine e(vorn_open_path(clip.c_str(), nullptr));
                ASSERT_TRUE(e);
                const int v = video_index(e.get());
                int64_t position = -1;
                ASSERT_EQ(fast ? vorn_seek_fast(e.get(), key, &position) : vorn_seek(e.get(), key, &position), VORN_OK);
                const int64_t want = key;
                EXPECT_EQ(position, want) << (fast ? "fast" : "accurate") << " seek to " << key;
                vorn_sample s;
                ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
                EXPECT_EQ(s.pts_ticks, want);
                EXPECT_EQ(s.keyframe, 1);
            }
    }
}

const AccuracyCase kAccuracy[] = {
    {"Mp4BeforeFirstFrame", "h264.mp4", Where::BeforeFirstFrame},
    {"Mp4OnAFrame", "h264.mp4", Where::OnAFrame},
    {"Mp4BetweenTwoFrames", "h264.mp4", Where::BetweenTwoFrames},
    {"Mp4JustAfterAFrameInsideAGop", "h264.mp4", Where::JustAfterAFrameInsideAGop},
    {"Mp4OnAKeyFrame", "h264.mp4", Where::OnAKeyFrame},
    {"Mp4PastTheEnd", "h264.mp4", Where::PastTheEnd},
    // A stream start of 1.48 s, added back to every target; the demuxer
    // lands by decoding time, key frame or not, and the seek goes back
    // until it lands on one.
    {"TsBeforeFirstFrame", "h264.ts", Where::BeforeFirstFrame},
    {"TsOnAFrame", "h264.ts", Where::OnAFrame},
    {"TsBetweenTwoFrames", "h264.ts", Where::BetweenTwoFrames},
    {"TsJustAfterAFrameInsideAGop", "h264.ts", Where::JustAfterAFrameInsideAGop},
    {"TsOnAKeyFrame", "h264.ts", Where::OnAKeyFrame},
    {"TsPastTheEnd", "h264.ts", Where::PastTheEnd},
};

std::string accuracy_name(const ::testing::TestParamInfo<AccuracyCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(, SeekingAccuracy, ::testing::ValuesIn(kAccuracy), accuracy_name);

// ---- what follows an accurate seek ---------------------------------------------------

struct FollowCase {
    const char* name;
    const char* clip;
    int64_t target;
};

class SeekingDelivery : public ::testing::TestWithParam<FollowCase> {};

TEST_P(SeekingDelivery, EveryFrameAtOrAfterTheTargetIsDeliveredOnBothStreams) {
    const FollowCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), kDeepQueues));
    ASSERT_TRUE(e);
    const vorn_stream& vs = *e->streams[video_index(e.get())];
    const vorn_stream& as = *e->streams[audio_index(e.get())];
    std::vector<int64_t> want_video, want_audio;
    for (const RefFrame& f : ref_frames(media(c.clip), "v:0", vs.st->time_base, vs.start_ticks))
        if (f.ticks >= c.target) want_video.push_back(f.ticks);
    for (const RefFrame& f : ref_frames(media(c.clip), "a:0", as.st->time_base, as.start_ticks))
        if (f.ticks >= c.target) want_audio.push_back(f.ticks);
    std::sort(want_video.begin(), want_video.end());
    ASSERT_FALSE(want_video.empty());
    ASSERT_FALSE(want_audio.empty());

    ASSERT_EQ(vorn_seek(e.get(), c.target, nullptr), VORN_OK) << vorn_last_error(e.get());
    const Pulled got = pull_both(e.get());
    EXPECT_EQ(got.video, want_video);
    // No gap after the target: the first audio frame that starts at or after
    // it comes first, and none is missing after it.
    ASSERT_FALSE(got.audio.empty());
    EXPECT_EQ(got.audio.front(), want_audio.front());
    EXPECT_EQ(got.audio.size(), want_audio.size());
    EXPECT_EQ(got.audio, want_audio);
}

const FollowCase kFollow[] = {
    {"Mp4InsideAGop", "h264.mp4", 7 * kSecond / 10},
    {"Mp4NearTheEnd", "h264.mp4", 17 * kSecond / 10},
    {"TsInsideAGop", "h264.ts", 7 * kSecond / 10},
    {"TsLate", "h264.ts", 13 * kSecond / 10},
};

std::string follow_name(const ::testing::TestParamInfo<FollowCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(, SeekingDelivery, ::testing::ValuesIn(kFollow), follow_name);

// While an accurate seek decodes 5 s of a 10 s GOP up to its target, 25
// cues arrive for a subtitle queue of 12: the queue sheds those over before
// the target, and every cue still on screen at the target or after it comes.
TEST(Seeking, AccurateSeekIntoALongGopKeepsEveryCueFromTheTargetOn) {
    NEED_CLIP("seek_dense_cues.mkv");
    const std::string clip = media("seek_dense_cues.mkv");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->sel_sub, 2);
    constexpr int64_t kTarget = 15 * kSecond;
    ASSERT_EQ(vorn_seek(e.get(), kTarget, nullptr), VORN_OK);
    std::vector<int64_t> starts;
    vorn_sample s;
    vorn_sub_cue cue;
    while (vorn_next_sample(e.get(), 0, &s) == VORN_OK) {
        while (vorn_next_subtitle(e.get(), -1, &cue) == VORN_OK)
            if (cue.start_ticks + cue.duration_ticks > kTarget) starts.push_back(cue.start_ticks);
    }
    while (vorn_next_subtitle(e.get(), -1, &cue) == VORN_OK)
        if (cue.start_ticks + cue.duration_ticks > kTarget) starts.push_back(cue.start_ticks);
    // "dense cue N" runs from 100 + (N-1) * 200 ms for 150 ms: from the one
    // at 14.9 s (on screen until 15.05 s) to the last at 19.9 s.
    std::vector<int64_t> want;
    for (int64_t ms = 14900; ms <= 19900; ms += 200) want.push_back(ms * 10000);
    EXPECT_EQ(starts, want);
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", 2, "dropped_packets"), "0");
}

// ---- a seek to where the engine already is ------------------------------------------

// Video pulled first (it sets the position), then audio, whose demuxing fills
// the video queue: priming the video stream then needs no read.
class SeekingInPlace : public ::testing::TestWithParam<int> {};

TEST_P(SeekingInPlace, SeekToTheCurrentPositionNeitherFlushesNorMovesTheDemuxer) {
    const int mode = GetParam();
    NEED_CLIP("h264.mp4");
    const std::string clip = media("h264.mp4");
    Engine e(vorn_open_path(clip.c_str(), kDeepQueues));
    ASSERT_TRUE(e);
    const int v = video_index(e.get()), a = audio_index(e.get());
    ASSERT_EQ(vorn_sample_mode(e.get(), v, mode), VORN_OK);
    vorn_sample s;
    std::vector<int64_t> shown;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
        shown.push_back(s.pts_ticks);
    }
    const vorn_stream& vs = *e->streams[v];
    int64_t audio_last = 0;
    for (int i = 0; vs.packets.count < 8; ++i) {
        ASSERT_LT(i, 200);
        ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
        audio_last = s.pts_ticks;
    }
    const int64_t here = vorn_position_ticks(e.get());
    ASSERT_EQ(here, shown.back()) << "audio does not move the position";
    const int video_queued = vs.packets.count;
    const int audio_queued = e->streams[a]->packets.count;
    const AVPacket* video_head = vs.packets.count ? vs.packets.at(0) : nullptr;
    const int64_t byte_pos = avio_tell(e->fmt->pb);
    // The sample handed out next: the frame after the ones shown, or the
    // packet at the head of the queue.
    int64_t next_ticks;
    if (mode) {
        const auto frames = ref_frames(clip, "v:0", vs.st->time_base, vs.start_ticks);
        next_ticks = frames.at(shown.size()).ticks;
    } else {
        const int64_t t = video_head->pts != AV_NOPTS_VALUE ? video_head->pts : video_head->dts;
        next_ticks = to_ticks(t, vs.st->time_base, vs.start_ticks);
    }

    int64_t position = 0;
    ASSERT_EQ(vorn_seek(e.get(), here, &position), VORN_OK);
    EXPECT_EQ(position, next_ticks) << "the time of the sample handed out next";
    EXPECT_EQ(vorn_position_ticks(e.get()), next_ticks);
    EXPECT_EQ(avio_tell(e->fmt->pb), byte_pos) << "the demuxer did not move";
    EXPECT_EQ(e->streams[a]->packets.count, audio_queued) << "no flush";
    if (mode) {
        EXPECT_GT(vs.packets.count, 0) << "no flush";
        EXPECT_EQ(vs.frames.count, 1) << "the primed frame waits at the head";
    } else {
        EXPECT_EQ(vs.packets.count, video_queued) << "the primed packet is back in its place";
        EXPECT_EQ(vs.packets.at(0), video_head);
    }
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, next_ticks);
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_GT(s.pts_ticks, audio_last) << "audio goes on where it was";
    EXPECT_LE(s.pts_ticks, audio_last + kSecond / 40);
}

std::string mode_name(const ::testing::TestParamInfo<int>& info) { return info.param ? "Frames" : "Packets"; }

INSTANTIATE_TEST_SUITE_P(, SeekingInPlace, ::testing::Values(1, 0), mode_name);

// ---- the fast seek's window -----------------------------------------------------------

// longgop.mp4 has key frames at 0 and 4 s only.
struct FastCase {
    const char* name;
    int64_t from;    // accurate seek first (0: the fresh engine's position)
    int64_t to;
    int64_t landed;  // the key frame the fast seek ends on
};

class SeekingFastWindow : public ::testing::TestWithParam<FastCase> {};

TEST_P(SeekingFastWindow, LandsOnAKeyFrameAndDropsNothing) {
    const FastCase& c = GetParam();
    NEED_CLIP("longgop.mp4");
    const std::string clip = media("longgop.mp4");
    Engine e(vorn_open_path(clip.c_str(), kDeepQueues));
    ASSERT_TRUE(e);
    const int v = video_index(e.get()), a = audio_index(e.get());
    {
        const vorn_stream& vs = *e->streams[v];
        std::vector<int64_t> keys;
        for (const RefFrame& f : ref_frames(clip, "v:0", vs.st->time_base, vs.start_ticks))
            if (f.key) keys.push_back(f.ticks);
        ASSERT_EQ(keys, (std::vector<int64_t>{0, 4 * kSecond})) << "the clip's key frames";
    }
    if (c.from) {
        int64_t at = 0;
        ASSERT_EQ(vorn_seek(e.get(), c.from, &at), VORN_OK);
        ASSERT_NEAR(at, c.from, kSecond / 25) << "an accurate seek to about a frame time";
    }
    const int64_t from = vorn_position_ticks(e.get());
    const int64_t mid = from + static_cast<int64_t>(static_cast<double>(c.to - from) * 0.2);

    int64_t position = -1;
    ASSERT_EQ(vorn_seek_fast(e.get(), c.to, &position), VORN_OK);
    EXPECT_EQ(position, c.landed);
    EXPECT_EQ(vorn_position_ticks(e.get()), c.landed);
    if (c.to > from && c.landed < c.to) {
        // Forward: inside the window, or the window held no key frame and
        // the retries could not find one either.
        const bool key_in_window = c.to >= 4 * kSecond && 4 * kSecond >= mid;
        EXPECT_EQ(position >= mid, key_in_window);
    } else {
        EXPECT_LE(position, mid) << "backward: any key frame up to the window";
    }
    EXPECT_EQ(e->streams[v]->seek.dropping, 0);
    EXPECT_EQ(e->streams[a]->seek.dropping, 0);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, c.landed) << "the key frame itself, not dropped";
    EXPECT_EQ(s.keyframe, 1);
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_LE(s.pts_ticks, c.landed + kSecond / 10) << "audio from the key frame on, nothing dropped";
}

const FastCase kFast[] = {
    // From 0 to 5 s: the window is 1 s .. 5 s and holds the key frame at 4 s.
    {"ForwardWindowHoldsAKeyFrame", 0, 5 * kSecond, 4 * kSecond},
    // From 0 to 3 s: the window 0.6 s .. 3 s holds none; the retries end on
    // the key frame before it.
    {"ForwardWindowHoldsNone", 0, 3 * kSecond, 0},
    // A short distance: 0.06 s .. 0.3 s, a few retries before the lower bound
    // reaches the target.
    {"ForwardShortWindow", 0, 3 * kSecond / 10, 0},
    {"ForwardPastTheLastKeyFrame", 42 * kSecond / 10, 59 * kSecond / 10, 4 * kSecond},
    // From 5.6 s back to 4.4 s: any key frame up to 5.36 s.
    {"BackwardNear", 56 * kSecond / 10, 44 * kSecond / 10, 4 * kSecond},
    {"BackwardFar", 56 * kSecond / 10, 2 * kSecond, 0},
};

std::string fast_name(const ::testing::TestParamInfo<FastCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(, SeekingFastWindow, ::testing::ValuesIn(kFast), fast_name);

// Every landing on the first key frame of longgop.mp4 costs the same host
// seeks (with a one-kilobyte read buffer nothing of it is still buffered), so
// the host's seek count tells how often a fast seek repositioned: once, plus
// one per retry, the lower bound rising 0.05 s a time while it stays below
// the target, at most ten times.
struct RetryCase {
    const char* name;
    int64_t to;
    int landings;
};

class SeekingFastRetries : public ::testing::TestWithParam<RetryCase> {};

int host_seeks_for_fast_seek(int64_t to, int64_t* position) {
    vt::MemSource m;
    m.bytes = vt::read_file(media("longgop.mp4"));
    const vorn_io io = m.table();
    Engine e(vorn_open_io(&io, R"({"general":{"file_stream_read_size":1024}})"));
    EXPECT_TRUE(e);
    if (!e) return -1;
    const int before = m.seeks;
    EXPECT_EQ(vorn_seek_fast(e.get(), to, position), VORN_OK);
    return m.seeks - before;
}

TEST_P(SeekingFastRetries, RepositionOncePlusOncePerRetry) {
    NEED_CLIP("longgop.mp4");
    int64_t position = -1;
    // Backward from 0: never retried, lands on the key frame at 0.
    const int one = host_seeks_for_fast_seek(-kSecond, &position);
    ASSERT_EQ(position, 0);
    ASSERT_GT(one, 0);
    const int seeks = host_seeks_for_fast_seek(GetParam().to, &position);
    EXPECT_EQ(seeks, GetParam().landings * one);
}

const RetryCase kRetries[] = {
    // 0 to 5 s: the key frame at 4 s is inside the window 1 s .. 5 s.
    {"KeyFrameInTheWindow", 5 * kSecond, 1},
    // 0 to 3 s: the window 0.6 s .. 3 s holds none; ten retries, all
    // landing at 0 again.
    {"NoKeyFrameInTheWindow", 3 * kSecond, 11},
    // 0 to 0.3 s: lower bounds 0.11, 0.16, 0.21, 0.26 s; 0.31 s is past the
    // target, so four retries.
    {"ShortWindow", 3 * kSecond / 10, 5},
};

std::string retry_name(const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(, SeekingFastRetries, ::testing::ValuesIn(kRetries), retry_name);

TEST(SeekingFast, WithFastSeekOffTheFastSeekIsTheAccurateOne) {
    NEED_CLIP("longgop.mp4");
    const std::string clip = media("longgop.mp4");
    for (const int64_t to : {3 * kSecond, 5 * kSecond, 12 * kSecond / 10}) {
        Engine accurate(vorn_open_path(clip.c_str(), nullptr));
        Engine fast_off(vorn_open_path(clip.c_str(), R"({"general":{"fast_seek":false}})"));
        ASSERT_TRUE(accurate && fast_off);
        const vorn_stream& vs = *accurate->streams[accurate->sel_video];
        const auto frames = ref_frames(clip, "v:0", vs.st->time_base, vs.start_ticks);
        const RefFrame* want = first_at_or_after(frames, to);
        ASSERT_NE(want, nullptr);
        int64_t p1 = -1, p2 = -2;
        ASSERT_EQ(vorn_seek(accurate.get(), to, &p1), VORN_OK);
        ASSERT_EQ(vorn_seek_fast(fast_off.get(), to, &p2), VORN_OK);
        EXPECT_EQ(p1, p2);
        EXPECT_EQ(p1, want->ticks) << "dropped up to the target";
        for (int i = 0; i < 3; ++i) {
            vorn_sample s1, s2;
            ASSERT_EQ(vorn_next_sample(accurate.get(), accurate->sel_video, &s1), VORN_OK);
            ASSERT_EQ(vorn_next_sample(fast_off.get(), fast_off->sel_video, &s2), VORN_OK);
            EXPECT_EQ(s1.pts_ticks, s2.pts_ticks);
            ASSERT_EQ(vorn_next_sample(accurate.get(), accurate->sel_audio, &s1), VORN_OK);
            ASSERT_EQ(vorn_next_sample(fast_off.get(), fast_off->sel_audio, &s2), VORN_OK);
            EXPECT_EQ(s1.pts_ticks, s2.pts_ticks);
            EXPECT_GE(s1.pts_ticks, to) << "audio before the target is dropped too";
        }
    }
}

// ---- the reference stream -------------------------------------------------------------

TEST(Seeking, WithOnlyAudioTheAudioStreamIsTheReference) {
    NEED_CLIP("audio.m4a");
    const std::string clip = media("audio.m4a");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_LT(e->sel_video, 0);
    ASSERT_EQ(e->sel_audio, 0);
    const vorn_stream& as = *e->streams[0];
    const int64_t target = 11 * kSecond / 10;
    const RefFrame* want = nullptr;
    const auto frames = ref_frames(clip, "a:0", as.st->time_base, as.start_ticks);
    want = first_at_or_after(frames, target);
    ASSERT_NE(want, nullptr);
    int64_t position = 0;
    ASSERT_EQ(vorn_seek(e.get(), target, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(position, want->ticks);
    EXPECT_EQ(vorn_position_ticks(e.get()), want->ticks);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), 0, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, want->ticks);
    EXPECT_GT(s.nb_samples, 0);
}

TEST(Seeking, WithNoSelectedStreamBothSeeksAnswerInvalidState) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &s), VORN_OK);
    const int64_t here = vorn_position_ticks(e.get());
    e->sel_video = e->sel_audio = -1;  // the stream's own selected flag is not consulted
    int64_t position = 777;
    EXPECT_EQ(vorn_seek(e.get(), kSecond, &position), VORN_E_STATE);
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_STATE);
    EXPECT_STREQ(vorn_last_error(e.get()), "no selected stream");
    EXPECT_EQ(vorn_seek_fast(e.get(), kSecond, &position), VORN_E_STATE);
    EXPECT_STREQ(vorn_last_error(e.get()), "no selected stream");
    EXPECT_EQ(position, 777) << "nothing written";
    EXPECT_EQ(vorn_position_ticks(e.get()), here) << "nothing changes";
    e->sel_video = -7;  // any negative value is none
    EXPECT_EQ(vorn_seek(e.get(), 0, nullptr), VORN_E_STATE);
}

// ---- parameter sets after a seek ------------------------------------------------------

// The first unit of a start-code packet, or -1.
int first_nal_type(const vorn_sample& s) {
    if (s.size < 5 || s.data[0] != 0 || s.data[1] != 0 || s.data[2] != 0 || s.data[3] != 1) return -1;
    return s.data[4] & 0x1f;
}

// Length-prefixed H.264 (MP4, Matroska): the parameter sets come from the
// configuration record. MPEG-TS packets are already in start-code form and
// pass as they are, so they are not part of this.
TEST(Seeking, FirstH264PacketAfterASeekCarriesTheParameterSetsAgain) {
    for (const char* clip : {"h264.mp4", "av.mkv"}) {
        NEED_CLIP(clip);
        Engine e(vorn_open_path(media(clip).c_str(), nullptr));
        ASSERT_TRUE(e);
        const int v = video_index(e.get());
        ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
        EXPECT_EQ(first_nal_type(s), 7) << clip << ": the first packet";
        for (int i = 0; i < 3; ++i) ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
        EXPECT_NE(first_nal_type(s), 7) << clip << ": a later one carries none";
        ASSERT_EQ(vorn_seek(e.get(), kSecond, nullptr), VORN_OK);
        ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
        EXPECT_EQ(first_nal_type(s), 7) << clip << ": the first packet after the seek";
    }
}

// ---- bad input --------------------------------------------------------------------------

struct WildCase {
    const char* name;
    int64_t ticks;
};

class SeekingWildTargets : public ::testing::TestWithParam<WildCase> {};

// Both demuxers take every one of them: an accurate seek before the start
// hands out the first frame, one past the end drops everything and reports
// the target; a fast seek lands on a key frame or, finding no sample,
// reports the target too. The engine plays on after a seek back to the start.
TEST_P(SeekingWildTargets, AnswerOkAndLeaveTheEnginePlayable) {
    const int64_t target = GetParam().ticks;
    for (const char* clip : {"h264.mp4", "h264.ts"}) {
        NEED_CLIP(clip);
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::string(clip) + (fast ? " fast" : " accurate"));
            Engine e(vorn_open_path(media(clip).c_str(), nullptr));
            ASSERT_TRUE(e);
            vorn_sample s;
            ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &s), VORN_OK);
            int64_t position = -1;
            ASSERT_EQ((fast ? vorn_seek_fast : vorn_seek)(e.get(), target, &position), VORN_OK)
                << vorn_last_error(e.get());
            EXPECT_EQ(vorn_position_ticks(e.get()), position);
            if (target <= 0) {
                EXPECT_EQ(position, 0) << "the first frame";
            } else if (!fast) {
                EXPECT_EQ(position, target) << "every frame dropped";
                EXPECT_EQ(vorn_next_sample(e.get(), e->sel_video, &s), VORN_EOF);
            } else {
                EXPECT_LE(position, target);
                EXPECT_GE(position, 0);
            }
            for (int i = 0; i < 5; ++i) {
                const int r = vorn_next_sample(e.get(), e->sel_video, &s);
                ASSERT_TRUE(r == VORN_OK || r == VORN_EOF) << r;
            }
            ASSERT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
            EXPECT_EQ(position, 0);
            ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &s), VORN_OK);
            EXPECT_EQ(s.pts_ticks, 0);
        }
    }
}

const WildCase kWild[] = {
    {"MinusOneTick", -1},
    {"MinusTenSeconds", -10 * kSecond},
    {"FarPastTheEnd", 1000000 * kSecond},
    {"Int64Max", INT64_MAX},
    {"Int64Min", INT64_MIN},
};

std::string wild_name(const ::testing::TestParamInfo<WildCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(, SeekingWildTargets, ::testing::ValuesIn(kWild), wild_name);

// Without a seek callback the engine reaches a target ahead by reading on,
// and refuses one behind the position (with a recorded text) whatever
// FFmpeg still holds: the answer must not depend on the container. Each seek
// ahead lands as on a path: the first frame at or after the target in
// FFmpeg's own list, which is the first sample handed out.
TEST(Seeking, CallbackSourceWithoutSeekReadsOnAheadAndRefusesGoingBack) {
    NEED_CLIP("h264.ts");
    const std::string clip = media("h264.ts");
    vt::MemSource m;
    m.bytes = vt::read_file(clip);
    const vorn_io io = m.table(/*with_seek=*/false);
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->avio->seekable, 0);
    const vorn_stream& vs = *e->streams[e->sel_video];
    const auto frames = ref_frames(clip, "v:0", vs.st->time_base, vs.start_ticks);
    const struct {
        int64_t to;
        int result;
        int64_t position;  // also the first video sample's time
    } steps[] = {
        {kSecond, VORN_OK, kSecond},                        // forward, on a frame
        {kSecond / 5, VORN_E_SEEK, 104 * kSecond / 100},    // back: refused, plays on
        {15 * kSecond / 10, VORN_OK, 152 * kSecond / 100},  // between two frames: the later one
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.to);
        if (step.result == VORN_OK) {
            const RefFrame* want = first_at_or_after(frames, step.to);
            ASSERT_NE(want, nullptr);
            EXPECT_EQ(want->ticks, step.position) << "FFmpeg's frame list";
        }
        int64_t position = -1;
        ASSERT_EQ(vorn_seek(e.get(), step.to, &position), step.result) << vorn_last_error(e.get());
        if (step.result == VORN_OK) {
            EXPECT_EQ(position, step.position);
            EXPECT_EQ(vorn_position_ticks(e.get()), step.position);
        } else {
            EXPECT_EQ(position, -1) << "nothing written";
            EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_SEEK);
        }
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, step.position);
    }
}

// A seek of a host that cannot seek: counted, and answered with a negative
// value, as vorn_io's seek entry allows.
int64_t refuse_seek(void* user, int64_t, int32_t whence) {
    auto* m = static_cast<vt::MemSource*>(user);
    ++m->seeks;
    m->last_whence = whence;
    return -1;
}

// A host that refuses every seek (and cannot tell its size) has a seekable
// context, so FFmpeg asks it rather than reading on. Opening asks it twice,
// both size queries (a seek to the end); each accurate seek then asks it once,
// is refused and answers VORN_E_SEEK, recorded, without starting again
// further back and without writing the position. The engine plays on from
// where the demuxer stands.
TEST(Seeking, CallbackSourceWhoseSeekRefusesAnswersTheSeekCode) {
    NEED_CLIP("h264.ts");
    vt::MemSource m;
    m.bytes = vt::read_file(media("h264.ts"));
    vorn_io io = m.table(/*with_seek=*/false, /*with_size=*/false);
    io.seek = refuse_seek;
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(m.seeks, 2);
    EXPECT_EQ(m.last_whence, SEEK_END);
    int64_t last = -1;
    for (const int64_t to : {kSecond, kSecond / 5, 15 * kSecond / 10}) {
        SCOPED_TRACE(to);
        const int seeks = m.seeks;
        const int64_t here = vorn_position_ticks(e.get());
        int64_t position = -1;
        EXPECT_EQ(vorn_seek(e.get(), to, &position), VORN_E_SEEK);
        EXPECT_EQ(m.seeks, seeks + 1);
        EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_SEEK);
        EXPECT_STREQ(vorn_last_error(e.get()), "avformat_seek_file failed");
        EXPECT_EQ(position, -1) << "nothing written";
        EXPECT_EQ(vorn_position_ticks(e.get()), here);
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &s), VORN_OK);
        EXPECT_GT(s.pts_ticks, last);
        last = s.pts_ticks;
    }
}

// MP4 repositions by its index without reading, so the seek itself succeeds;
// the sample it points at lies behind what was read, and every read after it
// fails without reaching the end of the input. Priming must give up on such
// a read error (the position is then the target), not spin until a deadline.
// The deadline here is only a safety net against a hang.
TEST(Seeking, CallbackSourceWithoutSeekEndsPrimingOnAReadError) {
    NEED_CLIP("h264.mp4");
    vt::MemSource m;
    m.bytes = vt::read_file(media("h264.mp4"));
    const vorn_io io = m.table(/*with_seek=*/false);
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e);
    constexpr int64_t kNet = 3000;
    ASSERT_EQ(vorn_set_timeout_ms(e.get(), kNet), VORN_OK);
    const int64_t t0 = vorn_now_ms();
    int64_t position = -1;
    const int log_level = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);  // one complaint per failed read
    const int rc = vorn_seek(e.get(), kSecond, &position);
    av_log_set_level(log_level);
    const int64_t elapsed = vorn_now_ms() - t0;
    ASSERT_TRUE(rc == VORN_OK || rc == VORN_E_SEEK) << rc;
    if (rc == VORN_OK) {
        EXPECT_GE(position, kSecond) << "a frame at or after the target, or the target itself";
    }
    EXPECT_LT(elapsed, kNet) << "only the operation deadline ended the seek";
}

// ---- fast seeks in MPEG-TS and HLS -------------------------------------------------------

// The times of the key packets of the first video stream, in ticks on the
// engine's timeline, from ffprobe's packet list.
std::vector<int64_t> ref_keys(const std::string& clip, AVRational tb, int64_t start_ticks) {
    std::vector<int64_t> keys;
    for (const Entry& p : vt::ffprobe_compact("-select_streams v:0 -show_entries packet=pts,flags", clip))
        if (p.count("pts") && p.at("pts") != "N/A" && p.count("flags") && p.at("flags").find('K') != std::string::npos)
            keys.push_back(to_ticks(std::stoll(p.at("pts")), tb, start_ticks));
    std::sort(keys.begin(), keys.end());
    return keys;
}

int64_t last_key_at_or_before(const std::vector<int64_t>& keys, int64_t target) {
    int64_t best = keys.front();
    for (const int64_t k : keys)
        if (k <= target) best = k;
    return best;
}

// A fast seek lands on the last key frame at or before the target, from a
// fresh engine and from the one before; the first picture is that key frame.
// HLS refuses a target past its end (every seek does there).
void expect_fast_landings(vorn_engine* e, const std::vector<int64_t>& keys, bool past_the_end = true) {
    const int v = video_index(e);
    std::vector<int64_t> targets = {6 * kSecond, 11 * kSecond, 3 * kSecond, kSecond / 2};
    if (past_the_end) targets.push_back(20 * kSecond);
    for (const int64_t k : keys) targets.push_back(k + kSecond / 10);
    for (const int64_t to : targets) {
        SCOPED_TRACE(to);
        const int64_t want = last_key_at_or_before(keys, to);
        int64_t position = -1;
        ASSERT_EQ(vorn_seek_fast(e, to, &position), VORN_OK) << vorn_last_error(e);
        EXPECT_EQ(position, want);
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e, v, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, want);
        EXPECT_EQ(s.keyframe, 1);
    }
}

class SeekingFastTs : public ::testing::TestWithParam<const char*> {};

TEST_P(SeekingFastTs, LandsOnTheLastKeyFrameAtOrBeforeTheTarget) {
    NEED_CLIP(GetParam());
    const std::string clip = media(GetParam());
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const vorn_stream& vs = *e->streams[video_index(e.get())];
    const std::vector<int64_t> keys = ref_keys(clip, vs.st->time_base, vs.start_ticks);
    ASSERT_GE(keys.size(), 3u);
    expect_fast_landings(e.get(), keys);
}

INSTANTIATE_TEST_SUITE_P(, SeekingFastTs,
                         ::testing::Values("ts_h264_gop1.ts", "ts_h264_gop2.ts", "ts_h264_gop5.ts", "ts_mpeg2_gop1.ts",
                                           "ts_mpeg2_gop2.ts", "ts_mpeg2_gop5.ts"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             return name.substr(3, name.size() - 6);  // "h264_gop1"
                         });

// HLS goes on from its landing to the first key frame at or after the
// target; the fast seek still ends on the last one at or before it.
TEST(SeekingFastHls, LandsOnTheLastKeyFrameAtOrBeforeTheTargetOverLoopback) {
    NEED_CLIP("ts_h264_gop5.ts");
    const std::string dir = ::testing::TempDir() + "vorn_seek_hls";
    vt::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y -i " +
            quoted(media("ts_h264_gop5.ts")) + " -c copy -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename '" +
            dir + "/seg%d.ts' '" + dir + "/list.m3u8' 2>&1");
    ASSERT_FALSE(vt::read_file(dir + "/list.m3u8").empty());
    std::vector<int64_t> keys;
    {
        Engine local(vorn_open_path((dir + "/list.m3u8").c_str(), nullptr));
        ASSERT_TRUE(local);
        const vorn_stream& vs = *local->streams[video_index(local.get())];
        keys = ref_keys(media("ts_h264_gop5.ts"), vs.st->time_base, vs.start_ticks);
    }
    vt::FileServer server(dir);
    Engine e(vorn_open_path(server.url("list.m3u8").c_str(), nullptr));
    ASSERT_TRUE(e);
    expect_fast_landings(e.get(), keys, /*past_the_end=*/false);
}

// ---- sources read forward only ------------------------------------------------------------

// A callback source without a seek entry, in each container: a target ahead
// is reached by reading on (the first sample of the reference is the first
// at or after it, as FFmpeg's own list says), one behind answers VORN_E_SEEK
// with a text and the engine plays on from where it stood.
class SeekingForwardOnly : public ::testing::TestWithParam<const char*> {};

TEST_P(SeekingForwardOnly, AheadReadsOnAndBehindIsRefused) {
    NEED_CLIP(GetParam());
    const std::string clip = media(GetParam());
    vt::MemSource m;
    m.bytes = vt::read_file(clip);
    const vorn_io io = m.table(/*with_seek=*/false);
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e) << vorn_open_failure.text;
    const bool has_video = e->sel_video >= 0;
    const int ref = has_video ? e->sel_video : e->sel_audio;
    const vorn_stream& rs = *e->streams[ref];
    const auto frames = ref_frames(clip, has_video ? "v:0" : "a:0", rs.st->time_base, rs.start_ticks);
    int64_t last = INT64_MIN;
    for (const int64_t to : {kSecond, 25 * kSecond / 10}) {
        SCOPED_TRACE(to);
        const RefFrame* want = first_at_or_after(frames, to);
        ASSERT_NE(want, nullptr);
        int64_t position = -1;
        ASSERT_EQ(vorn_seek(e.get(), to, &position), VORN_OK) << vorn_last_error(e.get());
        EXPECT_EQ(position, want->ticks);
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e.get(), ref, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, want->ticks);
        if (has_video && e->sel_audio >= 0) {
            ASSERT_EQ(vorn_next_sample(e.get(), e->sel_audio, &s), VORN_OK);
            EXPECT_GE(s.pts_ticks + s.duration_ticks, to) << "sound from the target on";
            ASSERT_EQ(vorn_next_sample(e.get(), ref, &s), VORN_OK);
        }
        last = s.pts_ticks;
    }
    int64_t position = -1;
    EXPECT_EQ(vorn_seek(e.get(), kSecond / 2, &position), VORN_E_SEEK);
    EXPECT_EQ(position, -1) << "nothing written";
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_SEEK);
    EXPECT_NE(std::string(vorn_last_error(e.get())).find("reads forward only"), std::string::npos);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), ref, &s), VORN_OK) << "plays on";
    EXPECT_GT(s.pts_ticks, last);
}

INSTANTIATE_TEST_SUITE_P(, SeekingForwardOnly,
                         ::testing::Values("fwd.mkv", "fwd.webm", "fwd.mp4", "fwd.wav", "fwd.ts", "fwd.ogg", "fwd.flac",
                                           "fwd.avi"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             return name.substr(4);  // "mkv"
                         });

// A fast seek of such a source in packet mode starts at the last key packet
// at or before the target that lies ahead.
TEST(SeekingForwardOnlyPackets, FastSeekStartsAtTheLastKeyPacketAtOrBeforeTheTarget) {
    NEED_CLIP("fwd.mkv");
    const std::string clip = media("fwd.mkv");
    vt::MemSource m;
    m.bytes = vt::read_file(clip);
    const vorn_io io = m.table(/*with_seek=*/false);
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e);
    const int v = e->sel_video;
    ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);
    const vorn_stream& vs = *e->streams[v];
    const std::vector<int64_t> keys = ref_keys(clip, vs.st->time_base, vs.start_ticks);
    const int64_t to = 25 * kSecond / 10;
    int64_t position = -1;
    ASSERT_EQ(vorn_seek_fast(e.get(), to, &position), VORN_OK);
    EXPECT_EQ(position, last_key_at_or_before(keys, to));
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, last_key_at_or_before(keys, to));
    EXPECT_EQ(s.keyframe, 1);
}

TEST(Seeking, NullAndClosedEnginesAnswerWithoutRecording) {
    NEED_CLIP("h264.mp4");
    int64_t position = 5;
    EXPECT_EQ(vorn_seek(nullptr, 0, &position), VORN_E_INVALID);
    EXPECT_EQ(vorn_seek_fast(nullptr, 0, &position), VORN_E_INVALID);
    EXPECT_EQ(vorn_position_ticks(nullptr), 0);
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_close(e.get());
    EXPECT_EQ(vorn_seek(e.get(), kSecond, &position), VORN_E_CLOSED);
    EXPECT_EQ(vorn_seek_fast(e.get(), kSecond, &position), VORN_E_CLOSED);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_CLOSED) << "the refusal is recorded";
    EXPECT_STREQ(vorn_last_error(e.get()), "engine closed");
}

TEST(Seeking, BothSeeksRestartTheOperationDeadline) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_timeout_ms(e.get(), 60000), VORN_OK);
    for (const auto seek : {vorn_seek, vorn_seek_fast}) {
        e->deadline.start_ms = vorn_now_ms() - 3600 * 1000;  // long past: a pull would time out
        ASSERT_EQ(seek(e.get(), kSecond, nullptr), VORN_OK) << vorn_last_error(e.get());
        EXPECT_GE(e->deadline.start_ms, vorn_now_ms() - 60000);
    }
}

}  // namespace
