// One clock per input, against FFmpeg's own tools: streams that start apart
// stay apart (every time less one zero: the picture's start, else the
// sound's), in files and over HTTP into a playlist that starts late; and
// seeks that aim at that clock.
#include <memory>

#include "test_loopback.h"
#include "test_timeline.h"

using vt::Engine;
using vt::media;
using namespace vt::timeline;

namespace {

using vt::FileServer;
using vt::timeline::PrintTo;

// The clip's engine: opened by path, or over the loopback server when the
// clip is a playlist directory (the server must outlive the engine).
struct Opened {
    std::unique_ptr<FileServer> server;
    Engine engine;
    std::string probe_path;  // what ffprobe reads: the file, or the playlist on disk
};

Opened open_clip(const char* clip, bool over_http) {
    Opened o;
    if (over_http) {
        o.server = std::make_unique<FileServer>(media(clip));
        o.probe_path = media(clip) + "/x.m3u8";
        if (o.server->port() > 0) o.engine.reset(vorn_open_path(o.server->url("x.m3u8").c_str(), nullptr));
    } else {
        o.probe_path = media(clip);
        o.engine.reset(vorn_open_path(o.probe_path.c_str(), nullptr));
    }
    return o;
}

// ---- every stream against the one zero --------------------------------------------------

struct ClockCase {
    const char* name;
    const char* clip;
    bool over_http;
};

class Clock : public ::testing::TestWithParam<ClockCase> {};

// Every video and audio sample is at its ffprobe time less the input's one
// zero, so streams that start apart are handed out apart by as much.
TEST_P(Clock, EveryStreamKeepsItsDistanceFromTheOneZero) {
    const ClockCase& c = GetParam();
    NEED_CLIP(c.clip);
    Opened o = open_clip(c.clip, c.over_http);
    ASSERT_TRUE(o.engine) << vorn_last_open_failure(nullptr);
    vorn_engine* e = o.engine.get();
    const Probe& p = probed(o.probe_path);
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    ASSERT_EQ(v, p.picture);
    ASSERT_EQ(a, p.sound);
    EXPECT_EQ(e->start_offset_ticks, p.zero);
    for (int i = 0; i < e->nb_streams; ++i) EXPECT_EQ(e->streams[i]->start_ticks, p.zero) << "stream " << i;

    const Played got = play_to_end(e);
    // A packet lost at a full queue is a frame missing below; the count
    // says which queue lost it.
    for (const char* kind : {"video", "audio"})
        EXPECT_STREQ(vorn_stream_field(e, kind, 0, "dropped_packets"), "0") << kind << " packets lost at a full queue";
    ASSERT_FALSE(p.frames.at(v).empty());
    ASSERT_FALSE(p.frames.at(a).empty());
    EXPECT_TRUE(times_among(got.video, times(p.frames.at(v)))) << "video";
    EXPECT_TRUE(times_among(got.audio, times(p.frames.at(a)))) << "audio";
    EXPECT_TRUE(same_times(got.video, times(p.frames.at(v)))) << "video";
    EXPECT_TRUE(same_times(got.audio, times(p.frames.at(a)))) << "audio";
    // The distance itself, as the host sees it.
    if (!got.video.empty() && !got.audio.empty()) {
        EXPECT_EQ(got.audio.front() - got.video.front(), p.frames.at(a).front().ticks - p.frames.at(v).front().ticks);
    }
}

const ClockCase kClocks[] = {
    {"MatroskaSoundASecondLate", "clock_late_audio.mkv", false},
    {"MpegTsSoundASecondLate", "clock_late_audio.ts", false},
    {"Mp4EditListOfBFrames", "clock_bframes.mp4", false},
    {"Mp4PictureHalfASecondLate", "clock_late_video.mp4", false},
    {"HlsOverLoopback", "clock_hls", true},
    {"AviMpeg4BFrames", "clock_bf_mpeg4.avi", false},
    {"AviH264BFrames", "clock_bf_h264.avi", false},
};

INSTANTIATE_TEST_SUITE_P(, Clock, ::testing::ValuesIn(kClocks), vt::case_name<ClockCase>);

// ---- seeks on a playlist that starts late ------------------------------------------------

struct LateStartCase {
    const char* name;
    int64_t target;
};

class SeekLateStart : public ::testing::TestWithParam<LateStartCase> {};

// Targets are host times: the playlist's 1.4 s and more of stream time are
// added back before the demuxer sees them, so 0 and anything before it land
// on the first frame, and a later time on the first frame at or after it;
// both from a fresh open and after playing to 1.5 s (a time no target has:
// a seek to where the engine stands moves nothing).
TEST_P(SeekLateStart, HlsOverLoopbackLandsOnTheFirstFrameAtOrAfterTheTarget) {
    const LateStartCase& c = GetParam();
    NEED_CLIP("clock_hls");
    for (const bool played_first : {false, true}) {
        SCOPED_TRACE(played_first ? "after playing to 1.5 s" : "from a fresh open");
        Opened o = open_clip("clock_hls", true);
        ASSERT_TRUE(o.engine) << vorn_last_open_failure(nullptr);
        vorn_engine* e = o.engine.get();
        const Probe& p = probed(o.probe_path);
        const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
        ASSERT_GT(p.zero, kSecond) << "the playlist starts late";
        const auto& video = p.frames.at(v);
        const auto& audio = p.frames.at(a);
        const int want_v = first_at_or_after(video, c.target), want_a = first_at_or_after(audio, c.target);
        ASSERT_GE(want_v, 0);
        ASSERT_GE(want_a, 0);
        vorn_sample s;
        if (played_first) {
            const Played got = play(e, [&](const std::vector<int64_t>&) { return false; }, 15 * kSecond / 10);
            ASSERT_FALSE(got.video.empty());
        }
        // On a fresh open a seek to 0 is a seek to where the engine stands:
        // nothing moves and the next samples are the first ones, the sound's
        // from before 0 (it starts 0.02 s before the picture).
        const bool stands_there = vorn_position_ticks(e) == c.target;
        const size_t first_audio = stands_there ? 0 : static_cast<size_t>(want_a);

        int64_t position = -1;
        const int rc = vorn_seek(e, c.target, &position);
        EXPECT_EQ(rc, VORN_OK) << vorn_last_error(e);
        if (rc != VORN_OK) continue;  // the other start still tells its own story
        EXPECT_EQ(position, video[static_cast<size_t>(want_v)].ticks);
        ASSERT_EQ(vorn_next_sample(e, v, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, video[static_cast<size_t>(want_v)].ticks) << "video, target " << c.target;
        ASSERT_EQ(vorn_next_sample(e, a, &s), VORN_OK);
        EXPECT_EQ(s.pts_ticks, audio[first_audio].ticks) << "audio, target " << c.target;
    }
}

const LateStartCase kLateStarts[] = {
    {"ToZero", 0},
    {"HalfASecondBeforeZero", -kSecond / 2},
    {"BeforeTheStreamsOwnZero", -2 * kSecond},
    {"ToATimeBelowTheStartOffset", kSecond},
    {"IntoTheThirdSegment", 25 * kSecond / 10},
};

INSTANTIATE_TEST_SUITE_P(, SeekLateStart, ::testing::ValuesIn(kLateStarts), vt::case_name<LateStartCase>);

}  // namespace
