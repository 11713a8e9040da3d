// Where a seek lands when the timeline is not the plain one: cover pictures,
// which have no timeline and are never aimed at; reordered pictures in
// containers indexed by decoding time; and frames without any timestamp.
// Each against FFmpeg's own tools, times to the tick and pictures by MD5.
#include "test_timeline.h"

using vt::Engine;
using vt::media;
using namespace vt::timeline;

namespace {

using vt::timeline::PrintTo;

// ---- cover pictures -----------------------------------------------------------------------

class CoverArt : public ::testing::TestWithParam<ClipCase> {};

// The picture is the default video but has no timeline: the seek aims at
// the sound, lands on the first audio frame at or after the target, and
// the picture is still there to pull.
TEST_P(CoverArt, AccurateSeekAimsAtTheSoundAndKeepsThePicture) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const Probe& p = probed(media(c.clip));
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0) << "the cover is the default video";
    ASSERT_EQ(p.picture, -1) << "the only video stream is the cover";
    ASSERT_EQ(a, p.sound);
    EXPECT_EQ(e->start_offset_ticks, p.zero) << "the sound's start";
    const auto& audio = p.frames.at(a);
    const int want = first_at_or_after(audio, 2 * kSecond);
    ASSERT_GE(want, 0);

    int64_t position = -1;
    ASSERT_EQ(vorn_seek(e.get(), 2 * kSecond, &position), VORN_OK) << vorn_last_error(e.get());
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, audio[static_cast<size_t>(want)].ticks);
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "the picture after the seek";
}

TEST_P(CoverArt, FastSeekAimsAtTheSoundAndKeepsThePicture) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0);
    int64_t position = -1;
    ASSERT_EQ(vorn_seek_fast(e.get(), 2 * kSecond, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_GE(position, 0);
    EXPECT_LE(position, 2 * kSecond) << "a key frame at or before the target";
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_LE(s.pts_ticks, 2 * kSecond);
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "the picture after the seek";
}

const ClipCase kCovers[] = {
    {"Mp3Id3Picture", "clock_cover.mp3"},
    {"FlacPicture", "clock_cover.flac"},
    {"M4aCoverArt", "clock_cover.m4a"},
};

INSTANTIATE_TEST_SUITE_P(, CoverArt, ::testing::ValuesIn(kCovers), vt::case_name<ClipCase>);

// ---- reordered pictures indexed by decode time ------------------------------------------------

class SeekLanding : public ::testing::TestWithParam<ClipCase> {};

// The frames a seek must find: every one shown just before a key frame
// (its GOP's last, decoded before the key frame's GOP ends in the index),
// and a few others: the first, one inside the first GOP, a key frame, the last.
std::vector<size_t> landing_targets(const std::vector<Frame>& frames) {
    std::set<size_t> picked;
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        if (frames[i + 1].key) picked.insert(i);
    picked.insert(0);
    picked.insert(std::min<size_t>(5, frames.size() - 1));
    for (size_t i = 1; i < frames.size(); ++i)
        if (frames[i].key) {
            picked.insert(i);
            break;
        }
    picked.insert(frames.size() - 1);
    return {picked.begin(), picked.end()};
}

// An accurate seek to a frame's own time hands out that frame: its time and
// its picture as FFmpeg decodes and converts it to NV12.
TEST_P(SeekLanding, AccurateSeekHandsOutExactlyTheFrameAtTheTarget) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string clip = media(c.clip);
    const Probe& p = probed(clip);
    ASSERT_GE(p.picture, 0);
    const auto& frames = p.frames.at(p.picture);
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    ASSERT_EQ(ref.lines.size(), frames.size());
    const auto targets = landing_targets(frames);
    ASSERT_GE(targets.size(), 7u) << "at least three frames before a key frame";
    for (const size_t i : targets) {
        SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(frames[i].ticks));
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        const int v = vorn_stream_selected(e.get(), "video");
        int64_t position = -1;
        ASSERT_EQ(vorn_seek(e.get(), frames[i].ticks, &position), VORN_OK) << vorn_last_error(e.get());
        EXPECT_EQ(position, frames[i].ticks);
        vorn_sample s;
        const int rc = vorn_next_sample(e.get(), v, &s);
        EXPECT_EQ(rc, VORN_OK);
        if (rc != VORN_OK) continue;  // the other targets still tell their own story
        EXPECT_EQ(s.pts_ticks, frames[i].ticks);
        ASSERT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
        ASSERT_EQ(s.width, 320);
        ASSERT_EQ(s.height, 240);
        EXPECT_EQ(nv12_md5(s), ref.lines[i].hash);
    }
}

// A grab at a frame's own time gives that frame as FFmpeg converts it to BGRA.
TEST_P(SeekLanding, GrabAtAFramesTimeGivesThatPicture) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string clip = media(c.clip);
    const Probe& p = probed(clip);
    ASSERT_GE(p.picture, 0);
    const auto& frames = p.frames.at(p.picture);
    const Md5Report& ref = framemd5_cached(clip, kAsGrabbed);
    ASSERT_EQ(ref.lines.size(), frames.size());
    for (const size_t i : landing_targets(frames)) {
        SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(frames[i].ticks));
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        int32_t width = 0, height = 0, stride = 0;
        uint8_t* pixels = nullptr;
        const int rc = vorn_grab_frame(e.get(), frames[i].ticks, 1, &width, &height, &stride, &pixels);
        EXPECT_EQ(rc, VORN_OK);
        if (rc != VORN_OK) continue;
        ASSERT_EQ(width, 320);
        ASSERT_EQ(height, 240);
        const uint8_t* planes[1] = {pixels};
        const int strides[1] = {stride}, rows[1] = {height};
        EXPECT_EQ(md5_of_rows(planes, strides, rows, 1, width * 4), ref.lines[i].hash);
        free(pixels);
    }
}

const ClipCase kLandings[] = {
    {"AviMpeg4", "clock_bf_mpeg4.avi"},
    {"AviH264", "clock_bf_h264.avi"},
};

INSTANTIATE_TEST_SUITE_P(, SeekLanding, ::testing::ValuesIn(kLandings), vt::case_name<ClipCase>);

// ---- frames without timestamps -------------------------------------------------------------

// The times FFmpeg's tool gives the frames of a stream without timestamps,
// in ticks: its framemd5 times (in 1/frame rate) brought exactly to the
// stream's own time base (1/1200000 for raw H.264), then converted with the
// engine's arithmetic. (Straight from 1/25 they would be a tick above some of
// the engine's: 1.64 s is 1968000 units, which the double product makes
// 16399999.99.. ticks, truncated.)
std::vector<Frame> untimed_reference(const std::string& clip) {
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    const Probe& p = probed(clip);
    std::vector<Frame> frames;
    if (!p.time_base.count(0)) return frames;
    for (const Md5Line& l : ref.lines)
        frames.push_back({ticks_of(av_rescale_q(l.pts, ref.tb, p.time_base.at(0)), p.time_base.at(0)) - p.zero, false});
    return frames;
}

// A raw H.264 stream: each frame after the one before, the first at 0, as
// FFmpeg's tool times them; the pictures as it decodes them.
TEST(UntimedFrames, EveryFrameIsTimedAsFfmpegTimesItWithItsPicture) {
    NEED_CLIP("clock_raw.h264");
    const std::string clip = media("clock_raw.h264");
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    ASSERT_EQ(ref.tb.num, 1);
    ASSERT_EQ(ref.tb.den, 25);
    ASSERT_EQ(ref.lines.size(), 75u);
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    std::vector<int64_t> got, want;
    std::vector<std::string> got_md5, want_md5;
    for (const Frame& f : untimed_reference(clip)) want.push_back(f.ticks);
    for (const Md5Line& l : ref.lines) want_md5.push_back(l.hash);
    vorn_sample s;
    int rc;
    while ((rc = vorn_next_sample(e.get(), v, &s)) == VORN_OK) {
        got.push_back(s.pts_ticks);
        got_md5.push_back(nv12_md5(s));
    }
    EXPECT_EQ(rc, VORN_EOF);
    EXPECT_TRUE(same_times(got, want));
    EXPECT_EQ(got_md5, want_md5);
}

TEST(UntimedFrames, SeekDecodesFromTheStartToTheTarget) {
    NEED_CLIP("clock_raw.h264");
    const std::string clip = media("clock_raw.h264");
    const Md5Report& ref = framemd5_cached(clip, kAsPlayed);
    ASSERT_EQ(ref.lines.size(), 75u);
    const std::vector<Frame> frames = untimed_reference(clip);
    const int want = first_at_or_after(frames, 15 * kSecond / 10);
    ASSERT_EQ(want, 38);
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    vorn_sample s;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "played past the target";
    int64_t position = -1;
    ASSERT_EQ(vorn_seek(e.get(), 15 * kSecond / 10, &position), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(position, frames[38].ticks);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, frames[38].ticks);
    EXPECT_EQ(nv12_md5(s), ref.lines[38].hash);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.pts_ticks, frames[39].ticks) << "and on from there";
}

TEST(UntimedFrames, GrabToFileAtTwoSecondsWritesThatPicture) {
    NEED_CLIP("clock_raw.h264");
    const std::string clip = media("clock_raw.h264");
    const Md5Report& ref = framemd5_cached(clip, kAsGrabbed);
    ASSERT_EQ(ref.lines.size(), 75u);
    vt::ScratchDir dir("clock");
    ASSERT_FALSE(dir.path.empty());
    const std::string png = dir.file("two.png");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_grab_frame_to_file(e.get(), 2 * kSecond, 1, png.c_str()), VORN_OK) << vorn_last_error(e.get());
    const Md5Report written = ffmpeg_framemd5(png, "-pix_fmt bgra");
    ASSERT_EQ(written.lines.size(), 1u);
    EXPECT_EQ(written.lines[0].hash, ref.lines[50].hash) << "the frame shown from 2 s";
}

}  // namespace
