// The frame grab and the checksum report against FFmpeg's own tools: the
// frame chosen for a time, its BGRA pixels at the picture's true size, the
// framemd5 columns in the decoder's format and converted, reports and grabs
// made after a seek or after idling past the deadline, and the argument
// rules.
#include <chrono>
#include <sstream>
#include <thread>

#include "test_support.h"

using vt::Engine;
using vt::lines_of;
using vt::media;
using vt::quoted;

namespace {

void collect(void* user, const char* text, int64_t length) {
    static_cast<std::string*>(user)->append(text, static_cast<size_t>(length));
}

std::string report_of(vorn_engine* e, int stream, const char* pix_fmt = nullptr, int* rc = nullptr) {
    std::string text;
    const int r = vorn_framemd5(e, stream, pix_fmt, collect, &text);
    if (rc) *rc = r;
    return text;
}

// The frame lines of a framemd5 report reduced to what both writers agree
// on: "size, hash" (the time columns of the ffmpeg tool are in its encoder's
// time base).
std::vector<std::string> size_hash(const std::string& report) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(report)) {
        if (line[0] == '#') continue;
        const size_t hash = line.rfind(',');
        const size_t size = line.rfind(',', hash - 1);
        out.push_back(line.substr(size + 1));
    }
    return out;
}

// The pts column of the engine's report.
std::vector<int64_t> pts_column(const std::string& report) {
    std::vector<int64_t> out;
    for (const std::string& line : lines_of(report)) {
        if (line[0] == '#') continue;
        long long dts = 0, pts = 0;
        sscanf(line.c_str(), "0, %lld, %lld", &dts, &pts);
        EXPECT_EQ(dts, pts);
        out.push_back(pts);
    }
    return out;
}

std::string ffmpeg_framemd5(const std::string& clip, const char* extra = "") {
    return vt::run("ffmpeg -v error -i " + quoted(clip) + " -map 0:v:0 " + extra + " -f framemd5 -");
}

struct ProbedFrame {
    int64_t best_effort;  // stream time base
    int64_t start_ticks, reach_ticks;

    // On screen at `ticks`: from its start up to (not including) its end;
    // a frame without duration from its start on.
    bool shown_at_or_after(int64_t ticks) const { return start_ticks >= ticks || reach_ticks > ticks; }
};

// The decoded frames of the first video stream, in presentation order, on
// the engine's time line (the stream's start taken off).
std::vector<ProbedFrame> probe_frames(const std::string& clip, int64_t start_ticks) {
    int num = 1, den = 1;
    sscanf(vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 " + quoted(clip))
               .c_str(),
           "%d/%d", &num, &den);
    std::vector<ProbedFrame> out;
    for (const std::string& line :
         lines_of(vt::run("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp,pkt_duration "
                          "-of csv=p=0 " + quoted(clip)))) {
        long long t = 0, d = 0;
        sscanf(line.c_str(), "%lld,%lld", &t, &d);
        const auto ticks = [&](long long v) {
            return static_cast<int64_t>(static_cast<double>(num) / den * static_cast<double>(v) * 10000000.0);
        };
        const int64_t start = ticks(t) - start_ticks;
        out.push_back({t, start, d > 0 ? std::max(start, start + ticks(d)) : start});
    }
    return out;
}

// Frame k of the clip as the ffmpeg tool converts it to BGRA.
std::string ffmpeg_bgra(const std::string& clip, size_t k) {
    return vt::run("ffmpeg -v error -i " + quoted(clip) + " -map 0:v:0 -vf 'select=eq(n\\," + std::to_string(k) +
                   ")' -vsync 0 -frames:v 1 -sws_flags bilinear -pix_fmt bgra -f rawvideo -");
}

struct Grab {
    int rc = 0;
    int32_t width = 0, height = 0, stride = 0;
    std::string rows;  // width x 4 bytes a row, the stride's padding left out
};

Grab grab(vorn_engine* e, int64_t ticks, int accurate = 1) {
    Grab g;
    uint8_t* pixels = nullptr;
    g.rc = vorn_grab_frame(e, ticks, accurate, &g.width, &g.height, &g.stride, &pixels);
    if (g.rc == VORN_OK) {
        for (int y = 0; y < g.height; ++y)
            g.rows.append(reinterpret_cast<const char*>(pixels) + static_cast<size_t>(y) * g.stride,
                          static_cast<size_t>(g.width) * 4);
        free(pixels);
    }
    return g;
}

// ---- the checksum report ---------------------------------------------------------

TEST(FrameMd5, HeaderLinesAsWritten) {
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    const AVRational tb = e->streams[v]->st->time_base;
    const std::vector<std::string> lines = lines_of(report_of(e.get(), v));
    ASSERT_GT(lines.size(), 10u);
    const std::vector<std::string> want = {"#format: frame checksums",
                                           "#version: 2",
                                           "#hash: MD5",
                                           "#software: Lavf63.1.102",
                                           "#tb 0: " + std::to_string(tb.num) + "/" + std::to_string(tb.den),
                                           "#media_type 0: video",
                                           "#codec_id 0: rawvideo",
                                           "#dimensions 0: 320x240",
                                           "#sar 0: 1/1",
                                           "#stream#, dts,        pts, duration,     size, hash"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10), want);
    char line[128];
    snprintf(line, sizeof line, "0, %10d, %10d, %8d, %8d, ", 0, 0, 1, 115200);
    EXPECT_EQ(lines[10].substr(0, strlen(line)), line);
}

struct Md5Case {
    const char* clip;
    const char* pix_fmt;  // null: the decoder's format
    const char* ffmpeg_extra;
    const char* name;
};

class FrameMd5Clips : public testing::TestWithParam<Md5Case> {};

// Size and hash of every frame equal the ffmpeg tool's framemd5, in the
// decoder's format (also at a picture size playback scales up to a multiple
// of 4) and converted, to formats whose rows and planes are no multiple of
// the hash's block (odd widths, 4x4 chroma, a bit per pixel); the time
// columns are the frames' own timestamps.
TEST_P(FrameMd5Clips, ColumnsEqualFfmpegs) {
    const Md5Case& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string clip = media(c.clip);
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    int rc = -99;
    const std::string report = report_of(e.get(), v, c.pix_fmt, &rc);
    EXPECT_EQ(rc, VORN_OK);
    const auto want = size_hash(ffmpeg_framemd5(clip, c.ffmpeg_extra));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(size_hash(report), want);
    std::vector<int64_t> probed;
    for (const auto& f : probe_frames(clip, 0)) probed.push_back(f.best_effort);
    EXPECT_EQ(pts_column(report), probed);
    EXPECT_EQ(e->streams[v]->raw_output, 0) << "restored";
}

INSTANTIATE_TEST_SUITE_P(
    , FrameMd5Clips,
    testing::Values(Md5Case{"h264.mp4", nullptr, "", "H264"}, Md5Case{"hevc10.mkv", nullptr, "", "Hevc10Bit"},
                    Md5Case{"odd.mkv", nullptr, "", "ScaledForPlayback"},
                    Md5Case{"h264.mp4", "gray", "-pix_fmt gray -sws_flags bilinear", "H264Gray"},
                    Md5Case{"hevc10.mkv", "gray", "-pix_fmt gray -sws_flags bilinear", "Hevc10BitGray"},
                    Md5Case{"h264.mp4", "yuv420p", "", "SameFormatNamed"},
                    Md5Case{"odd.mkv", "yuv410p", "-pix_fmt yuv410p -sws_flags bilinear", "OddSizeYuv410p"},
                    Md5Case{"odd.mkv", "monow", "-pix_fmt monow -sws_flags bilinear", "OddSizeMonow"},
                    Md5Case{"odd.mkv", "rgb24", "-pix_fmt rgb24 -sws_flags bilinear", "OddSizeRgb24"}),
    [](const auto& md5_case) { return std::string(md5_case.param.name); });

// After a seek the queued frames were converted for playback; the report
// still hashes the decoder's pictures, from the first frame at the target.
TEST(FrameMd5, AfterASeekEqualsFfmpegFromThatFrame) {
    const std::string clip = media("h264.mp4");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    const auto frames = probe_frames(clip, e->streams[v]->start_ticks);
    const auto all = size_hash(ffmpeg_framemd5(clip));
    ASSERT_EQ(frames.size(), all.size());
    for (const int64_t target : {int64_t{10000000}, int64_t{10200000}, int64_t{0}}) {
        SCOPED_TRACE(target);
        int64_t position = 0;
        ASSERT_EQ(vorn_seek(e.get(), target, &position), VORN_OK);
        ASSERT_GT(e->streams[v]->frames.count, 0) << "the seek left its converted frame queued";
        size_t first = 0;
        while (first < frames.size() && frames[first].start_ticks < target) ++first;
        const auto want = std::vector<std::string>(all.begin() + static_cast<long>(first), all.end());
        EXPECT_EQ(size_hash(report_of(e.get(), v)), want);
    }
}

// A paletted picture (PNG in Matroska decodes to PAL8) is hashed as the
// ffmpeg tool packs it: its 99-byte rows, then the 256 palette entries.
TEST(FrameMd5, PalettedPicturesHashTheirPaletteAsFfmpegDoes) {
    NEED_CLIP("md5_pal8.mkv");
    const std::string clip = media("md5_pal8.mkv");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_EQ(e->streams[v]->dec->pix_fmt, AV_PIX_FMT_PAL8);
    const auto want = size_hash(ffmpeg_framemd5(clip));
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(want[0].substr(0, want[0].find(',')), "     4687") << "99 x 37 + 1024";
    EXPECT_EQ(size_hash(report_of(e.get(), v)), want);
}

// A picture size change inside the stream gives the converted frames of
// each part their own size: the report of the joined stream is the reports
// of its parts one after the other (the ffmpeg tool would scale the second
// part to the first part's size, so it is no reference here).
TEST(FrameMd5, ConvertedFramesFollowAPictureSizeChange) {
    const std::string dir = testing::TempDir();
    std::string joined;
    std::vector<std::string> want;
    for (const char* name : {"md5_part_64x48.h264", "md5_part_90x34.h264"}) {
        NEED_CLIP(name);
        const std::string part = media(name);
        const std::vector<uint8_t> bytes = vt::read_file(part);
        joined.append(bytes.begin(), bytes.end());
        Engine e(vorn_open_path(part.c_str(), nullptr));
        ASSERT_TRUE(e);
        const auto hashes = size_hash(report_of(e.get(), vorn_stream_selected(e.get(), "video"), "gray"));
        EXPECT_EQ(hashes, size_hash(ffmpeg_framemd5(part, "-pix_fmt gray -sws_flags bilinear")));
        want.insert(want.end(), hashes.begin(), hashes.end());
    }
    const std::string path = dir + "vorn_md5_joined.h264";
    vt::write_file(path, joined);
    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(size_hash(report_of(e.get(), vorn_stream_selected(e.get(), "video"), "gray")), want);
}

TEST(FrameMd5, StreamAtItsEndGivesTheHeaderOnly) {
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    const int v = vorn_stream_selected(e.get(), "video");
    report_of(e.get(), v);
    int rc = -99;
    const auto lines = lines_of(report_of(e.get(), v, nullptr, &rc));
    EXPECT_EQ(rc, VORN_OK);
    EXPECT_EQ(lines.size(), 7u);
}

TEST(FrameMd5, ArgumentsAreCheckedBeforeAnythingIsEmitted) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    std::string text;
    EXPECT_EQ(vorn_framemd5(nullptr, 0, nullptr, collect, &text), VORN_E_INVALID);
    EXPECT_EQ(vorn_framemd5(e.get(), 0, nullptr, nullptr, &text), VORN_E_INVALID);
    EXPECT_EQ(vorn_framemd5(e.get(), -1, nullptr, collect, &text), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_framemd5(e.get(), 5, nullptr, collect, &text), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_framemd5(e.get(), 1, nullptr, collect, &text), VORN_E_INVALID) << "audio";
    EXPECT_EQ(vorn_framemd5(e.get(), 2, nullptr, collect, &text), VORN_E_INVALID) << "subtitles";
    EXPECT_EQ(vorn_framemd5(e.get(), 0, "no_such_format", collect, &text), VORN_E_INVALID);
    EXPECT_TRUE(text.empty());
    vorn_close(e.get());
    EXPECT_EQ(vorn_framemd5(e.get(), 0, nullptr, collect, &text), VORN_E_NOT_FOUND) << "no streams after close";
    EXPECT_TRUE(text.empty());
}

// ---- the frame grab ------------------------------------------------------------

// For each target, the frame on screen then (the one whose start and
// duration span it; on a boundary the frame starting there), its pixels as
// the ffmpeg tool converts it to BGRA with the bilinear scaler.
TEST(FrameGrab, FrameCoveringTheTargetAsFfmpegConvertsIt) {
    const std::string clip = media("h264.mp4");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    const auto frames = probe_frames(clip, e->streams[v]->start_ticks);
    ASSERT_EQ(frames.size(), 50u);
    // before the first frame, on a frame's start, inside a frame, the last
    // frame's last tick, a target the seek reaches backwards
    for (const int64_t target : {int64_t{-5000000}, int64_t{4000000}, int64_t{4100000}, int64_t{19999999},
                                 int64_t{12345678}, int64_t{0}}) {
        SCOPED_TRACE(target);
        size_t k = 0;
        while (k < frames.size() && !frames[k].shown_at_or_after(target)) ++k;
        ASSERT_LT(k, frames.size());
        if (target == 4000000) {
            EXPECT_EQ(k, 10u) << "on a boundary, the frame that starts there";
        }
        const Grab g = grab(e.get(), target);
        ASSERT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.width, 320);
        EXPECT_EQ(g.height, 240);
        EXPECT_EQ(g.stride % 32, 0);
        EXPECT_GE(g.stride, g.width * 4);
        EXPECT_TRUE(g.rows == ffmpeg_bgra(clip, k)) << "frame " << k;
    }
}

// A picture playback scales up to a multiple of 4 (1366x766 is handed out as
// NV12 1368x768) is grabbed at its true size, not stretched; also at the
// position a seek left it, with its converted frame queued.
TEST(FrameGrab, TrueSizeOfAPictureScaledForPlayback) {
    NEED_CLIP("odd.mkv");
    const std::string clip = media("odd.mkv");
    const std::string want = ffmpeg_bgra(clip, 2);
    ASSERT_EQ(want.size(), 1366u * 766 * 4);
    for (const bool after_seek : {false, true}) {
        SCOPED_TRACE(after_seek ? "after a seek to the same time" : "from the start");
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        const int64_t at = probe_frames(clip, e->streams[0]->start_ticks)[2].start_ticks + 1;
        if (after_seek) {
            int64_t position = 0;
            ASSERT_EQ(vorn_seek(e.get(), at, &position), VORN_OK);
            ASSERT_EQ(e->streams[0]->frames.at(0)->width, 1368) << "queued converted";
        }
        const Grab g = grab(e.get(), at);
        ASSERT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.width, 1366);
        EXPECT_EQ(g.height, 766);
        EXPECT_TRUE(g.rows == want);
    }
}

// After a grab the engine plays on from the frame after the grabbed one,
// in its output format again.
TEST(FrameGrab, PlaybackGoesOnConvertedAfterAGrab) {
    Engine e(vorn_open_path(media("odd.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(grab(e.get(), 0).rc, VORN_OK);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), 0, &s), VORN_OK);
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
    EXPECT_EQ(s.width, 1368);
    EXPECT_EQ(s.pts_ticks, 400000) << "the frame after the grabbed one";
    EXPECT_EQ(e->streams[0]->raw_output, 0);
}

TEST(FrameGrab, PastTheLastFrameNothingIsWritten) {
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    int32_t w = -1, h = -1, stride = -1;
    uint8_t* pixels = reinterpret_cast<uint8_t*>(&w);
    EXPECT_EQ(vorn_grab_frame(e.get(), 50000000, 1, &w, &h, &stride, &pixels), VORN_EOF);
    EXPECT_EQ(w, -1) << "outputs untouched";
    EXPECT_EQ(pixels, reinterpret_cast<uint8_t*>(&w));
    const std::string path = testing::TempDir() + "vorn_grab_none.png";
    remove(path.c_str());
    EXPECT_EQ(vorn_grab_frame_to_file(e.get(), 50000000, 1, path.c_str()), VORN_EOF);
    EXPECT_FALSE(std::ifstream(path).good());
}

// Pictures written to a file are the grabbed pixels, whatever the format.
TEST(FrameGrab, ToFileWritesTheGrabbedPicture) {
    const std::string clip = media("h264.mp4");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    const Grab g = grab(e.get(), 10000000);
    ASSERT_EQ(g.rc, VORN_OK);
    for (const char* name : {"vorn_grab.png", "vorn_grab.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = testing::TempDir() + name;
        ASSERT_EQ(vorn_grab_frame_to_file(e.get(), 10000000, 1, path.c_str()), VORN_OK);
        const std::string decoded = vt::run("ffmpeg -v error -i " + quoted(path) + " -f rawvideo -pix_fmt bgra -");
        EXPECT_TRUE(decoded == g.rows);
    }
    EXPECT_EQ(vorn_grab_frame_to_file(e.get(), 0, 1, "/nonexistent/dir/x.png"), VORN_E_NOT_FOUND);
}

TEST(FrameGrab, ArgumentsAndState) {
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    int32_t w, h, stride;
    uint8_t* pixels;
    EXPECT_EQ(vorn_grab_frame(nullptr, 0, 1, &w, &h, &stride, &pixels), VORN_E_INVALID);
    EXPECT_EQ(vorn_grab_frame(e.get(), 0, 1, nullptr, &h, &stride, &pixels), VORN_E_INVALID);
    EXPECT_EQ(vorn_grab_frame(e.get(), 0, 1, &w, nullptr, &stride, &pixels), VORN_E_INVALID);
    EXPECT_EQ(vorn_grab_frame(e.get(), 0, 1, &w, &h, nullptr, &pixels), VORN_E_INVALID);
    EXPECT_EQ(vorn_grab_frame(e.get(), 0, 1, &w, &h, &stride, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_grab_frame_to_file(e.get(), 0, 1, nullptr), VORN_E_INVALID);
    Engine audio(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    EXPECT_EQ(vorn_grab_frame(audio.get(), 0, 1, &w, &h, &stride, &pixels), VORN_E_STATE);
    EXPECT_STREQ(vorn_last_error(audio.get()), "no video stream");
    vorn_close(e.get());
    EXPECT_EQ(vorn_grab_frame(e.get(), 0, 1, &w, &h, &stride, &pixels), VORN_E_CLOSED);
    EXPECT_EQ(vorn_grab_frame_to_file(e.get(), 0, 1, "x.png"), VORN_E_CLOSED);
}

// A fast grab lands on a key frame at or before the target and returns the
// first frame there that reaches it.
TEST(FrameGrab, FastGrabReachesTheTarget) {
    const std::string clip = media("h264.mp4");
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    const int v = vorn_stream_selected(e.get(), "video");
    const auto frames = probe_frames(clip, e->streams[v]->start_ticks);
    const Grab g = grab(e.get(), 15000000, /*accurate=*/0);
    ASSERT_EQ(g.rc, VORN_OK);
    size_t k = 0;
    while (k < frames.size() && !frames[k].shown_at_or_after(15000000)) ++k;
    EXPECT_TRUE(g.rows == ffmpeg_bgra(clip, k));
}

// A host that set a deadline and then idled longer (a paused player, a
// thumbnail on hover) still gets its grab and its report.
TEST(FrameTools, IdlingPastTheDeadlineDoesNotFailTheNextCall) {
    // The deadline leaves each call ample time on a loaded 2-core machine
    // under the sanitizers; the idling is longer still.
    Engine e(vorn_open_path(media("h264.mp4").c_str(), R"({"general":{"open_timeout_ms":500}})"));
    ASSERT_TRUE(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(grab(e.get(), 10000000).rc, VORN_OK);
    int64_t position = 0;
    ASSERT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(size_hash(report_of(e.get(), vorn_stream_selected(e.get(), "video"))).size(), 50u);
}

}  // namespace
