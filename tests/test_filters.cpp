// The host's filter chains: pictures and samples against what FFmpeg's own
// tools make with the same chain after the same output conversion, one graph
// per input shape, chains that cannot be built (tried once per text, the
// reason recorded) or that hold frames back letting frames through
// unfiltered, switching a chain off, the setters' argument checks, and the
// time base the buffer source is given.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "test_support.h"

using vt::Engine;
using vt::hex;
using vt::media;
using vt::quoted;

namespace {



// MD5 of the visible rows of an NV12 picture, packed one row after another
// the way FFmpeg's framemd5 hashes a picture: the luma rows, then the
// interleaved chroma rows, `width` bytes each.
std::string nv12_md5(const uint8_t* const plane[2], const int linesize[2], int width, int height) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int y = 0; y < height; ++y) av_md5_update(md5, plane[0] + static_cast<ptrdiff_t>(y) * linesize[0], width);
    for (int y = 0; y < (height + 1) / 2; ++y)
        av_md5_update(md5, plane[1] + static_cast<ptrdiff_t>(y) * linesize[1], width);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    return hex(digest);
}

std::string sample_md5(const vorn_sample& s) {
    const int linesize[2] = {s.linesize[0], s.linesize[1]};
    return nv12_md5(s.plane, linesize, s.width, s.height);
}

std::string frame_md5(const AVFrame* f) {
    const uint8_t* const plane[2] = {f->data[0], f->data[1]};
    return nv12_md5(plane, f->linesize, f->width, f->height);
}

// The hash column of a framemd5 report, one entry per frame.
std::vector<std::string> framemd5_hashes(const std::string& report) {
    std::vector<std::string> hashes;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::string hash = line.substr(line.rfind(',') + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

// Pulls samples of one stream until the first result that is not VORN_OK and
// returns that result; `each` sees every sample with its position.
int pull_all(vorn_engine* e, int stream, const std::function<void(int, const vorn_sample&)>& each) {
    for (int n = 0; n < 100000; ++n) {
        vorn_sample s;
        const int r = vorn_next_sample(e, stream, &s);
        if (r != VORN_OK) return r;
        each(n, s);
    }
    ADD_FAILURE() << "stream " << stream << " never ended";
    return VORN_OK;
}

struct Picture {
    std::string md5;
    int64_t pts_ticks;
};

// The frames of a framemd5 report: hash and pts, the pts taken from the
// report's time base into ticks.
std::vector<Picture> framemd5_pictures(const std::string& report) {
    std::vector<Picture> frames;
    AVRational tb{0, 1};
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#tb 0: ", 0) == 0) {
            EXPECT_EQ(std::sscanf(line.c_str() + 7, "%d/%d", &tb.num, &tb.den), 2) << line;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long pts = 0;  // stream, dts, pts, duration, size, hash
        if (std::sscanf(line.c_str(), "%*d, %*d, %lld,", &pts) != 1 || tb.num <= 0 || tb.den <= 0) {
            ADD_FAILURE() << "not a framemd5 frame line: " << line;
            continue;
        }
        std::string hash = line.substr(line.rfind(',') + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        frames.push_back({hash, av_rescale_q(pts, tb, AVRational{1, 10000000})});
    }
    return frames;
}

// The engine's last error after a run.
struct Recorded {
    int code = 0;
    std::string message;
};

// Every picture of the clip's selected video stream, with the video chain
// `chain` installed before the first pull (none for null). Without
// `recorded` the run must record no error.
std::vector<Picture> pictures(const char* clip, const char* chain, int* builds = nullptr,
                              Recorded* recorded = nullptr) {
    std::vector<Picture> got;
    Engine e(vorn_open_path(media(clip).c_str(), nullptr));
    EXPECT_TRUE(e);
    if (!e) return got;
    const int v = vorn_stream_selected(e.get(), "video");
    EXPECT_GE(v, 0);
    if (chain) {
        EXPECT_EQ(vorn_set_video_filter(e.get(), chain), VORN_OK);
    }
    const int last = pull_all(e.get(), v, [&](int, const vorn_sample& s) {
        EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
        got.push_back({sample_md5(s), s.pts_ticks});
    });
    EXPECT_EQ(last, VORN_EOF);
    if (recorded)
        *recorded = {vorn_last_error_code(e.get()), vorn_last_error(e.get())};
    else
        EXPECT_EQ(vorn_last_error_code(e.get()), 0) << "a chain that builds records nothing in the engine";
    if (builds) *builds = vorn_filter_builds(e.get(), 1);
    return got;
}

std::vector<std::string> md5s(const std::vector<Picture>& pics) {
    std::vector<std::string> out;
    for (const Picture& p : pics) out.push_back(p.md5);
    return out;
}

// The whole selected audio stream as bytes, with the audio chain `chain`.
std::string audio_bytes(const char* clip, const char* chain, Recorded* recorded = nullptr) {
    std::string got;
    Engine e(vorn_open_path(media(clip).c_str(), nullptr));
    EXPECT_TRUE(e);
    if (!e) return got;
    const int a = vorn_stream_selected(e.get(), "audio");
    EXPECT_GE(a, 0);
    if (chain) {
        EXPECT_EQ(vorn_set_audio_filter(e.get(), chain), VORN_OK);
    }
    const int last = pull_all(e.get(), a, [&](int, const vorn_sample& s) {
        EXPECT_EQ(s.sample_fmt, AV_SAMPLE_FMT_S16) << "the chain keeps the output format";
        EXPECT_EQ(s.channels, 2);
        EXPECT_EQ(s.size, static_cast<int64_t>(s.nb_samples) * 2 * 2);
        got.append(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size));
    });
    EXPECT_EQ(last, VORN_EOF);
    if (recorded) *recorded = {vorn_last_error_code(e.get()), vorn_last_error(e.get())};
    return got;
}

// An engine record that never opened anything, for feeding frames to the
// chains directly; no stream is selected, so no stream lends a time base.
Engine bare_engine() {
    auto* e = static_cast<vorn_engine*>(calloc(1, sizeof(vorn_engine)));
    if (e) e->sel_video = e->sel_audio = e->sel_sub = e->sel_sub2 = -1;
    return Engine(e);
}

struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

// An NV12 picture whose luma is a left-to-right ramp (x & 255) and whose
// chroma is flat, so a mirrored copy is easy to tell.
Frame nv12_frame(int width, int height, int64_t pts = 0, AVRational time_base = {0, 1}) {
    Frame f(av_frame_alloc());
    f->format = AV_PIX_FMT_NV12;
    f->width = width;
    f->height = height;
    f->pts = pts;
    f->time_base = time_base;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x & 255);
    for (int y = 0; y < height / 2; ++y) memset(f->data[1] + y * f->linesize[1], 128, static_cast<size_t>(width));
    return f;
}

// Interleaved S16 stereo at 48 kHz, every sample `value`.
Frame s16_frame(int nb_samples, int16_t value, int64_t pts = 0) {
    Frame f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_S16;
    f->sample_rate = 48000;
    av_channel_layout_default(&f->ch_layout, 2);
    f->nb_samples = nb_samples;
    f->pts = pts;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    auto* samples = reinterpret_cast<int16_t*>(f->data[0]);
    for (int i = 0; i < nb_samples * 2; ++i) samples[i] = value;
    return f;
}

// Passes a frame through the engine's chain of its kind; the result owns
// whatever frame the call left (the same one or the filtered one).
Frame apply(vorn_engine* e, int video, Frame f) {
    AVFrame* raw = f.release();
    EXPECT_EQ(vorn_filter_apply(e, video, &raw), VORN_OK);
    return Frame(raw);
}

// ---- FilterChainVideo: pictures through a video chain ----------------------------

// The engine converts to NV12 (bilinear) first and filters after, so the
// reference converts in the same place: format=nv12 before the chain, with
// the graph's scaler set to bilinear by -sws_flags.
TEST(FilterChainVideo, HflipPicturesEqualFfmpegsHflipAfterNv12Conversion) {
    NEED_CLIP("h264.mp4");
    const auto got = pictures("h264.mp4", "hflip");
    const auto want = framemd5_hashes(vt::run("ffmpeg -nostdin -v error -i " + quoted(media("h264.mp4")) +
                                              " -map 0:v -vf format=nv12,hflip -sws_flags bilinear"
                                              " -fps_mode passthrough -f framemd5 -"));
    ASSERT_EQ(want.size(), 50u);
    EXPECT_EQ(md5s(got), want);
    const auto plain = pictures("h264.mp4", nullptr);
    ASSERT_EQ(plain.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i].md5, plain[i].md5) << "picture " << i << " was not flipped";
        EXPECT_EQ(got[i].pts_ticks, plain[i].pts_ticks) << "picture " << i << ": a chain that keeps times keeps them";
    }
}

TEST(FilterChainVideo, OneGraphIsBuiltAtTheFirstPictureAndReusedOverTheClip) {
    NEED_CLIP("h264.mp4");
    int builds = 0;
    const auto got = pictures("h264.mp4", "hflip", &builds);
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(builds, 1);
}

TEST(FilterChainVideo, ChangeOfPictureSizeOrFormatRebuildsTheGraph) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 0) << "nothing is built before a frame arrives";

    for (int i = 0; i < 3; ++i) {
        Frame f = apply(e.get(), 1, nv12_frame(1280, 720, i));
        ASSERT_EQ(f->width, 1280);
        EXPECT_EQ(f->data[0][0], (1280 - 1) & 255) << "mirrored";
        EXPECT_EQ(f->format, AV_PIX_FMT_NV12);
    }
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1);

    Frame small = apply(e.get(), 1, nv12_frame(640, 360, 3));
    EXPECT_EQ(small->width, 640);
    EXPECT_EQ(small->height, 360);
    EXPECT_EQ(small->data[0][0], (640 - 1) & 255);
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 2);
    apply(e.get(), 1, nv12_frame(640, 360, 4));
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 2);

    // Same size, another format.
    Frame planar(av_frame_alloc());
    planar->format = AV_PIX_FMT_YUV420P;
    planar->width = 640;
    planar->height = 360;
    ASSERT_EQ(av_frame_get_buffer(planar.get(), 0), 0);
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) planar->data[0][y * planar->linesize[0] + x] = static_cast<uint8_t>(x);
    Frame out = apply(e.get(), 1, std::move(planar));
    EXPECT_EQ(out->format, AV_PIX_FMT_YUV420P) << "the output keeps the format that came in";
    EXPECT_EQ(out->data[0][0], 639 & 255);
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 3);
}

TEST(FilterChainVideo, ChainThatScalesHandsOutTheNewSize) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_EQ(vorn_set_video_filter(e.get(), "scale=160:120"), VORN_OK);
    int n = 0;
    EXPECT_EQ(pull_all(e.get(), v,
                       [&](int, const vorn_sample& s) {
                           ++n;
                           EXPECT_EQ(s.width, 160);
                           EXPECT_EQ(s.height, 120);
                           EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
                       }),
              VORN_EOF);
    EXPECT_EQ(n, 50);
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1);
}

// ---- FilterChainFailure: chains FFmpeg cannot build or run ------------------------

struct BadChain {
    const char* name;
    const char* spec;
    const char* reason;  // what the recorded error says after the text
};

class FilterChainFailure : public ::testing::TestWithParam<BadChain> {};

// FFmpeg answers EINVAL for most of these alike; the recorded reason tells
// them apart the way FFmpeg's log does.
TEST_P(FilterChainFailure, IsBuiltOnceRecordedWithItsReasonAndPicturesPassUnfiltered) {
    NEED_CLIP("h264.mp4");
    int builds = 0;
    Recorded recorded;
    const auto got = pictures("h264.mp4", GetParam().spec, &builds, &recorded);
    const auto plain = pictures("h264.mp4", nullptr);
    ASSERT_EQ(plain.size(), 50u);
    EXPECT_EQ(md5s(got), md5s(plain));
    EXPECT_EQ(builds, 1) << "a text that failed is not tried again with later pictures";
    EXPECT_EQ(recorded.code, VORN_E_INVALID);
    EXPECT_EQ(recorded.message,
              "video filter \"" + std::string(GetParam().spec) + "\": " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    FilterChainBad, FilterChainFailure,
    ::testing::Values(
        BadChain{"UnknownFilter", "nosuchfilter", "No such filter: 'nosuchfilter'"},
        BadChain{"EmptyOptionValues", "scale=w=:h",
                 "Error initializing filter 'scale' with args 'w=:h': Invalid argument"},
        BadChain{"EmptyChainLink", "hflip,,", "No such filter: ''"},
        BadChain{"UnknownOption", "hflip=nosuchoption=1",
                 "Error initializing filter 'hflip' with args 'nosuchoption=1': Option not found"},
        BadChain{"BadOptionValueAfterAGoodFilter", "hflip,scale=w=abc:h=120",
                 "Error initializing filter 'scale' with args 'w=abc:h=120': Invalid argument"},
        BadChain{"UnconnectedOutput", "split",
                 "Output pad \"output1\" of the filter \"split\" is not connected"},
        BadChain{"WrongMediaKind", "volume=0.5",
                 "Media type mismatch: 'volume' takes audio, the chain is given video"},
        BadChain{"UnbalancedBracket", "[in", "Mismatched '[' found in the following: \"[in\""},
        BadChain{"TrailingText", "hflip [x] junk", "Unable to parse graph description substring: \"junk\""}),
    [](const ::testing::TestParamInfo<BadChain>& p) { return std::string(p.param.name); });

TEST(FilterChainFailureAudio, BadOptionIsRecordedAndSamplesPassUnfiltered) {
    NEED_CLIP("h264.mp4");
    Recorded recorded;
    const std::string got = audio_bytes("h264.mp4", "volume=abc", &recorded);
    EXPECT_TRUE(got == audio_bytes("h264.mp4", nullptr)) << "the samples differ from a run without the chain";
    EXPECT_EQ(recorded.code, VORN_E_INVALID);
    EXPECT_EQ(recorded.message,
              "audio filter \"volume=abc\": Error initializing filter 'volume' with args 'abc': "
              "Invalid argument");
}

TEST(FilterChainFailureDirect, FrameThatTheSourceRefusesComesBackUntouched) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "nosuchfilter"), VORN_OK);
    Frame f = nv12_frame(64, 48);
    AVFrame* raw = f.get();
    const std::string before = frame_md5(raw);
    EXPECT_EQ(vorn_filter_apply(e.get(), 1, &raw), VORN_OK);
    EXPECT_EQ(raw, f.get()) << "the same frame, not a copy";
    EXPECT_EQ(frame_md5(raw), before);
    // No slot, no frame: nothing to do.
    AVFrame* none = nullptr;
    EXPECT_EQ(vorn_filter_apply(e.get(), 1, &none), VORN_OK);
    EXPECT_EQ(vorn_filter_apply(e.get(), 0, &raw), VORN_OK);
    EXPECT_EQ(raw, f.get());
}

// A failed text stays failed through new picture shapes; only a text set by
// the host (even the same one) is built again.
TEST(FilterChainFailureDirect, FailedTextIsTriedAgainOnlyAfterANewText) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "nosuchfilter"), VORN_OK);
    for (const int width : {64, 64, 96, 64}) apply(e.get(), 1, nv12_frame(width, 48));
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1);

    ASSERT_EQ(vorn_set_video_filter(e.get(), "nosuchfilter"), VORN_OK);
    apply(e.get(), 1, nv12_frame(64, 48));
    apply(e.get(), 1, nv12_frame(64, 48));
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1) << "the same text, set again, is built again once";

    ASSERT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
    const Frame out = apply(e.get(), 1, nv12_frame(64, 48));
    EXPECT_EQ(out->data[0][0], 63) << "the new chain mirrors the ramp";
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1);
    EXPECT_STREQ(vorn_last_error(e.get()), "video filter \"nosuchfilter\": No such filter: 'nosuchfilter'")
        << "a chain that builds leaves the old record as it is";
}

// ---- FilterChainAudio: samples through an audio chain -----------------------------

// The engine converts to S16 first, so the reference does too (aformat),
// and both run volume at its default float precision with a conversion to
// float and back around it.
TEST(FilterChainAudio, VolumeHalvesTheS16SamplesAsFfmpegDoes) {
    NEED_CLIP("h264.mp4");
    const std::string got = audio_bytes("h264.mp4", "volume=0.5");
    const std::string want = vt::run("ffmpeg -nostdin -v error -i " + quoted(media("h264.mp4")) +
                                     " -map 0:a -af aformat=sample_fmts=s16,volume=0.5 -f s16le -");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the samples differ";
    EXPECT_FALSE(got == audio_bytes("h264.mp4", nullptr)) << "the chain changed nothing";
}

TEST(FilterChainAudio, SourceTakesItsShapeFromTheFirstFrame) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_audio_filter(e.get(), "volume=0.5:precision=fixed"), VORN_OK);
    Frame out = apply(e.get(), 0, s16_frame(1024, 1000, 480));
    ASSERT_EQ(out->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(out->sample_rate, 48000);
    EXPECT_EQ(out->ch_layout.nb_channels, 2);
    ASSERT_EQ(out->nb_samples, 1024);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(out->data[0])[0], 500);
    EXPECT_EQ(out->pts, 480);
    EXPECT_EQ(vorn_filter_builds(e.get(), 0), 1);
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), -1) << "the video slot is separate";
    // A video chain is never asked about audio frames and the other way round.
    ASSERT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
    apply(e.get(), 0, s16_frame(1024, 1000, 1504));
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 0);
}

// ---- FilterChainSwitch: installing, replacing and removing chains -----------------

TEST(FilterChainSwitch, EmptyOrNullTextSwitchesFilteringOffAtTheNextPicture) {
    NEED_CLIP("h264.mp4");
    const auto plain = pictures("h264.mp4", nullptr);
    const auto flipped = pictures("h264.mp4", "hflip");
    ASSERT_EQ(plain.size(), 50u);
    ASSERT_EQ(flipped.size(), 50u);
    for (const char* off : {"", static_cast<const char*>(nullptr)}) {
        Engine e(vorn_open_path(media("h264.mp4").c_str(), R"({"general":{"queue_max_frames":1}})"));
        ASSERT_TRUE(e);
        const int v = vorn_stream_selected(e.get(), "video");
        ASSERT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
        std::vector<std::string> got;
        pull_all(e.get(), v, [&](int n, const vorn_sample& s) {
            got.push_back(sample_md5(s));
            if (n == 9) {
                EXPECT_EQ(vorn_set_video_filter(e.get(), off), VORN_OK);
                EXPECT_EQ(e->vfilter, nullptr);
                EXPECT_EQ(vorn_filter_builds(e.get(), 1), -1);
            }
        });
        ASSERT_EQ(got.size(), 50u);
        // Pictures already decoded into the queue (at most the queue's bound
        // plus the one the decoder held) were filtered before the switch.
        size_t first_plain = 10;
        while (first_plain < got.size() && got[first_plain] == flipped[first_plain].md5) ++first_plain;
        EXPECT_LE(first_plain, 12u) << "filtering went on after the chain was removed";
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], flipped[i].md5) << i;
        for (size_t i = first_plain; i < got.size(); ++i) EXPECT_EQ(got[i], plain[i].md5) << i;
    }
}

TEST(FilterChainSwitch, RemovingTheChainLeavesTheNextFrameUnfiltered) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
    EXPECT_EQ(apply(e.get(), 1, nv12_frame(64, 48))->data[0][0], 63);
    ASSERT_EQ(vorn_set_video_filter(e.get(), ""), VORN_OK);
    EXPECT_EQ(e->vfilter, nullptr);
    Frame f = nv12_frame(64, 48);
    AVFrame* raw = f.get();
    EXPECT_EQ(vorn_filter_apply(e.get(), 1, &raw), VORN_OK);
    EXPECT_EQ(raw, f.get());
    EXPECT_EQ(raw->data[0][0], 0);
}

TEST(FilterChainSwitch, NewTextDiscardsTheOldGraph) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
    apply(e.get(), 1, nv12_frame(64, 48));
    ASSERT_EQ(vorn_filter_builds(e.get(), 1), 1);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "vflip"), VORN_OK);
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 0) << "a fresh slot";
    Frame f = apply(e.get(), 1, nv12_frame(64, 48));
    EXPECT_EQ(f->data[0][0], 0) << "vflip keeps the ramp's direction";
    EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1);
}

TEST(FilterChainSwitch, NullEngineIsInvalid) {
    EXPECT_EQ(vorn_set_video_filter(nullptr, "hflip"), VORN_E_INVALID);
    EXPECT_EQ(vorn_set_audio_filter(nullptr, "volume=0.5"), VORN_E_INVALID);
    EXPECT_EQ(vorn_set_video_filter(nullptr, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_set_audio_filter(nullptr, ""), VORN_E_INVALID);
    EXPECT_EQ(vorn_filter_builds(nullptr, 1), -1);
}

TEST(FilterChainSwitch, SettersWorkOnAClosedEngineAndTheSlotsOutliveClose) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_audio_filter(e.get(), "volume=0.5"), VORN_OK);
    vorn_close(e.get());
    EXPECT_NE(e->afilter, nullptr) << "closing leaves the slots in place";
    EXPECT_EQ(vorn_set_video_filter(e.get(), "hflip"), VORN_OK);
    EXPECT_NE(e->vfilter, nullptr);
    EXPECT_EQ(vorn_set_video_filter(e.get(), "vflip"), VORN_OK);
    EXPECT_EQ(vorn_set_audio_filter(e.get(), nullptr), VORN_OK);
    EXPECT_EQ(e->afilter, nullptr);
    EXPECT_EQ(vorn_last_error_code(e.get()), 0);
    // The record is released with the slot still set (checked by the leak run).
}

// ---- FilterChainHolding: chains that hold frames back or emit extra ones ----------

// reverse gives nothing back before the end of its input, which never comes:
// every picture passes unfiltered while it fills.
TEST(FilterChainHolding, ChainThatHoldsEveryFrameLetsAllPicturesThroughUnfiltered) {
    NEED_CLIP("h264.mp4");
    int builds = 0;
    const auto got = pictures("h264.mp4", "reverse", &builds);
    const auto plain = pictures("h264.mp4", nullptr);
    EXPECT_EQ(md5s(got), md5s(plain));
    EXPECT_EQ(builds, 1) << "the graph was built, it only emitted nothing";
}

// tpad puts one padding picture in front: each call takes one picture out,
// so the chain's output runs one behind its input from then on.
TEST(FilterChainHolding, ExtraFramesComeOutOnePerLaterCall) {
    NEED_CLIP("h264.mp4");
    const auto got = pictures("h264.mp4", "tpad=start=1:color=black");
    const auto plain = pictures("h264.mp4", nullptr);
    ASSERT_EQ(got.size(), plain.size()) << "one picture out per picture in";
    ASSERT_EQ(got.size(), 50u);
    EXPECT_NE(got[0].md5, plain[0].md5) << "the padding picture comes first";
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].md5, plain[i - 1].md5) << i;
}

// fps=5 on the 25 fps clip makes the ffmpeg tool's ten pictures, each an
// input picture unchanged, timed at the start of its fifth of a second. The
// chain gives one out only when the picture after the one it shows arrives
// (that one tells it the fifth is over), and the engine hands it out in that
// picture's place, with its earlier time; every other picture the chain
// swallows passes through unfiltered, so the count stays the clip's.
TEST(FilterChainHolding, RateChangingChainPassesTheFramesItSwallowsUnfiltered) {
    NEED_CLIP("h264.mp4");
    const auto got = pictures("h264.mp4", "fps=5");
    const auto plain = pictures("h264.mp4", nullptr);
    const auto chain = framemd5_pictures(vt::run("ffmpeg -nostdin -v error -i " + quoted(media("h264.mp4")) +
                                                 " -map 0:v -vf format=nv12,fps=5 -sws_flags bilinear"
                                                 " -fps_mode passthrough -f framemd5 -"));
    ASSERT_EQ(plain.size(), 50u);
    ASSERT_EQ(chain.size(), 10u) << "2 s at 5 pictures a second";
    std::vector<Picture> want = plain;
    for (const Picture& p : chain) {
        const auto shown =
            std::find_if(plain.begin(), plain.end(), [&](const Picture& q) { return q.md5 == p.md5; });
        ASSERT_NE(shown, plain.end()) << "fps keeps pictures as they are: " << p.md5;
        const size_t next = static_cast<size_t>(shown - plain.begin()) + 1;
        ASSERT_LT(next, want.size());
        want[next] = p;
    }
    ASSERT_EQ(got.size(), want.size()) << "one picture out per picture in";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].md5, want[i].md5) << "picture " << i;
        EXPECT_EQ(got[i].pts_ticks, want[i].pts_ticks) << "picture " << i;
    }
}

// ---- FilterChainTiming: the time base given to the video source -------------------

// setpts=PTS+1/TB moves a picture by one second of the source's time base,
// which makes that time base visible in the filtered picture's pts.
TEST(FilterChainTiming, SourceTimeBaseFollowsTheFrameOrFallsBack) {
    struct Case {
        AVRational frame_tb;
        int64_t shift;
    };
    for (const Case c : {Case{{1, 1000}, 1000}, Case{{0, 0}, 25}, Case{{0, 1}, 1}, Case{{1, 0}, 25}}) {
        Engine e = bare_engine();
        ASSERT_TRUE(e);
        ASSERT_EQ(vorn_set_video_filter(e.get(), "setpts=PTS+1/TB"), VORN_OK);
        Frame out = apply(e.get(), 1, nv12_frame(64, 48, 7, c.frame_tb));
        EXPECT_EQ(out->pts, 7 + c.shift) << c.frame_tb.num << "/" << c.frame_tb.den;
        EXPECT_EQ(out->best_effort_timestamp, out->pts);
        EXPECT_EQ(vorn_filter_builds(e.get(), 1), 1);
    }
}

// Decoded frames carry no time base of their own; the stream's is used, so
// a chain that moves pictures by one second moves the delivered times by
// one second.
TEST(FilterChainTiming, DecodedPicturesAreTimedInTheirStreamsTimeBase) {
    NEED_CLIP("h264.mp4");
    const auto got = pictures("h264.mp4", "setpts=PTS+1/TB");
    const auto plain = pictures("h264.mp4", nullptr);
    ASSERT_EQ(got.size(), plain.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].pts_ticks - plain[i].pts_ticks, 10000000, 1) << i;
        EXPECT_EQ(got[i].md5, plain[i].md5) << i;
    }
}

// A chain with its own output time base (settb) hands its times back in the
// time base the pictures came in.
TEST(FilterChainTiming, FilteredTimesReturnToTheInputTimeBase) {
    Engine e = bare_engine();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_video_filter(e.get(), "settb=1/10"), VORN_OK);
    Frame out = apply(e.get(), 1, nv12_frame(64, 48, 2500, {1, 1000}));
    EXPECT_EQ(out->pts, 2500);
    EXPECT_EQ(out->time_base.num, 1);
    EXPECT_EQ(out->time_base.den, 1000);
}

}  // namespace
