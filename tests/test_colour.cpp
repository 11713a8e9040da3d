// Conversions to RGB against FFmpeg's own: the playback's BGRA pictures, the
// frame grab and its PNG, and the checksum report's RGB columns, on clips
// tagged with each matrix and range (and untagged), byte for byte with the
// ffmpeg tool's bilinear scale filter. The YUV outputs keep the decoded
// values, as ffmpeg's tool converts them.
#include <cmath>
#include <functional>

#include "test_support.h"

using vt::Engine;
using vt::media;
using vt::quoted;

namespace {

struct ColourCase {
    const char* name;
    const char* clip;
    int grab_frame;  // the frame the grab is aimed at, counted from 0
    friend void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }
};

const ColourCase kColourCases[] = {
    {"Bt601TvRange", "colour_601_tv.mp4", 3},
    {"Bt601PcRangeYuvj", "colour_601_pc.mp4", 3},
    {"Bt709TvRange", "colour_709_tv.mp4", 3},
    {"Bt709PcRange", "colour_709_pc.mkv", 3},
    {"Bt709Av1", "colour_av1.mkv", 3},
    // 1280x720 full range: the BGRA conversion runs in slices.
    {"Bt709PcRangeHdYuvj", "colour_phone.mp4", 2},
    {"Bt2020TenBit", "colour_2020.mkv", 3},
    {"UntaggedHdIsBt601", "disp_hd.mp4", 0},
    {"MjpegYuvj", "colour_mjpeg.avi", 3},
    {"PngRgb", "colour_png.mkv", 3},
    // Rows of RGB24 that end in part of a run of 8 pixels.
    {"OddWidth724", "colour_724.mp4", 2},
};

constexpr const char* kOnlyBgra =
    "{\"video\":{\"output_allow_nv12\":false,\"output_allow_iyuv\":false,\"output_allow_10bit\":false,"
    "\"output_allow_bgra8\":true}}";

constexpr const char* kOnlyRgb24 =
    "{\"video\":{\"output_allow_nv12\":false,\"output_allow_iyuv\":false,\"output_allow_10bit\":false,"
    "\"output_allow_rgb24\":true}}";

// The clip's pictures through the ffmpeg tool's filter chain `vf`, one after
// another, packed.
std::string ffmpeg_raw(const std::string& clip, const std::string& vf) {
    return vt::run("ffmpeg -nostdin -v error -i " + quoted(clip) + " -map 0:v:0 -vf '" + vf +
                   "' -fps_mode passthrough -f rawvideo -");
}

// The clip's pictures as the ffmpeg tool converts them to BGRA, one after
// another, each `width` x 4 bytes a row.
std::string ffmpeg_bgra(const std::string& clip, const std::string& select = "") {
    return ffmpeg_raw(clip, select + "scale=flags=bilinear,format=bgra");
}

// PSNR of the colour bytes of two BGRA buffers of one size (alpha left
// out); infinite when they are equal.
double psnr_bgr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        sum += d * d;
        ++n;
    }
    return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// `height` rows of `row_bytes` each, taken from rows `stride` bytes apart.
std::string packed_rows(const uint8_t* data, int row_bytes, int height, int stride) {
    std::string out;
    for (int y = 0; y < height; ++y)
        out.append(reinterpret_cast<const char*>(data) + static_cast<ptrdiff_t>(y) * stride,
                   static_cast<size_t>(row_bytes));
    return out;
}

// Pulls every video sample of an engine; `each` sees them in order.
int pull_video(vorn_engine* e, const std::function<void(const vorn_sample&)>& each) {
    const int v = vorn_stream_selected(e, "video");
    if (v < 0) return v;
    for (int n = 0; n < 10000; ++n) {
        vorn_sample s;
        const int r = vorn_next_sample(e, v, &s);
        if (r != VORN_OK) return r;
        each(s);
    }
    return VORN_OK;
}

// The frame's planes packed, as ffmpeg's rawvideo writes them.
std::string packed_picture(const vorn_sample& s) {
    if (s.pix_fmt == VORN_PIX_FMT_NV12)
        return packed_rows(s.plane[0], s.width, s.height, s.linesize[0]) +
               packed_rows(s.plane[1], s.width, (s.height + 1) / 2, s.linesize[1]);
    const int bytes = s.pix_fmt == VORN_PIX_FMT_RGB24 ? 3 : 4;
    return packed_rows(s.plane[0], s.width * bytes, s.height, s.linesize[0]);
}

// Every video frame of `clip` opened with `config`, packed one after
// another; each must come as `pix_fmt`, and the engine must reach the end.
std::string pulled(const char* clip, const char* config, int pix_fmt, int* frames = nullptr) {
    Engine e(vorn_open_path(media(clip).c_str(), config));
    EXPECT_TRUE(e);
    if (!e) return "";
    std::string got;
    int n = 0;
    const int last = pull_video(e.get(), [&](const vorn_sample& s) {
        EXPECT_EQ(s.pix_fmt, pix_fmt);
        got += packed_picture(s);
        ++n;
    });
    EXPECT_EQ(last, VORN_EOF);
    if (frames) *frames = n;
    return got;
}

class ColourToRgb : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourToRgb, BgraSamplesEqualFfmpegsScaleFilter) {
    const ColourCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string got = pulled(c.clip, kOnlyBgra, VORN_PIX_FMT_BGRA);
    const std::string want = ffmpeg_bgra(media(c.clip));
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size()) << "pictures of another count or size";
    const double db = psnr_bgr(got, want);
    RecordProperty("psnr_db", std::to_string(db));
    EXPECT_TRUE(got == want) << "PSNR " << db << " dB against ffmpeg's conversion";
}

// RGB24 frames come in one pass with the same matrix and range: ffmpeg's
// conversion to rgb24, byte for byte.
TEST_P(ColourToRgb, Rgb24SamplesEqualFfmpegsScaleFilter) {
    const ColourCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string got = pulled(c.clip, kOnlyRgb24, VORN_PIX_FMT_RGB24);
    const std::string want = ffmpeg_raw(media(c.clip), "scale=flags=bilinear,format=rgb24");
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size()) << "pictures of another count or size";
    EXPECT_TRUE(got == want);
}

// The grab's pixels and the PNG it writes are the picture ffmpeg's tool
// converts from the same frame.
TEST_P(ColourToRgb, GrabAndItsPngEqualFfmpegsScaleFilter) {
    const ColourCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::string want =
        ffmpeg_bgra(media(c.clip), "select=eq(n\\," + std::to_string(c.grab_frame) + "),");
    ASSERT_FALSE(want.empty());
    // The middle of the frame: every clip runs at a constant rate from 0.
    const int64_t fps = std::string(c.clip) == "disp_hd.mp4" ? 5 : 25;
    const int64_t at = (2 * c.grab_frame + 1) * 10000000 / (2 * fps);
    int32_t width = 0, height = 0, stride = 0;
    uint8_t* pixels = nullptr;
    ASSERT_EQ(vorn_grab_frame(e.get(), at, 1, &width, &height, &stride, &pixels), VORN_OK);
    const std::string grabbed = packed_rows(pixels, width * 4, height, stride);
    free(pixels);
    ASSERT_EQ(grabbed.size(), want.size());
    const double db = psnr_bgr(grabbed, want);
    RecordProperty("psnr_db", std::to_string(db));
    EXPECT_TRUE(grabbed == want) << "PSNR " << db << " dB against ffmpeg's conversion";

    vt::ScratchDir scratch("colour");
    const std::string png = scratch.file("grab.png");
    ASSERT_EQ(vorn_grab_frame_to_file(e.get(), at, 1, png.c_str()), VORN_OK);
    const std::string written =
        vt::run("ffmpeg -nostdin -v error -i " + quoted(png) + " -pix_fmt bgra -f rawvideo -");
    EXPECT_TRUE(written == want) << "PNG: PSNR " << psnr_bgr(written, want) << " dB";
}

void collect(void* user, const char* text, int64_t length) {
    static_cast<std::string*>(user)->append(text, static_cast<size_t>(length));
}

// The size and hash columns of a framemd5 report's frame lines.
std::vector<std::string> size_hash(const std::string& report) {
    std::vector<std::string> out;
    for (const std::string& line : vt::lines_of(report)) {
        if (line[0] == '#') continue;
        const size_t hash = line.rfind(',');
        out.push_back(line.substr(line.rfind(',', hash - 1) + 1));
    }
    return out;
}

// The checksum report converts as ffmpeg's -pix_fmt does: to RGB with the
// stream's matrix and range, and to NV12 with its range.
TEST_P(ColourToRgb, ChecksumReportEqualsFfmpegsInRgbAndNv12) {
    const ColourCase& c = GetParam();
    NEED_CLIP(c.clip);
    for (const char* pix_fmt : {"rgb24", "nv12"}) {
        SCOPED_TRACE(pix_fmt);
        // A report runs from where the engine is to the end: one engine each.
        Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
        ASSERT_TRUE(e);
        std::string report;
        ASSERT_EQ(vorn_framemd5(e.get(), vorn_stream_selected(e.get(), "video"), pix_fmt, collect, &report),
                  VORN_OK);
        const std::string want =
            vt::run("ffmpeg -nostdin -v error -i " + quoted(media(c.clip)) + " -map 0:v:0 -pix_fmt " +
                    pix_fmt + " -sws_flags bilinear -fps_mode passthrough -f framemd5 -");
        ASSERT_FALSE(size_hash(want).empty());
        EXPECT_EQ(size_hash(report), size_hash(want));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ColourToRgb, ::testing::ValuesIn(kColourCases), vt::case_name<ColourCase>);

struct YuvCase {
    const char* name;
    const char* clip;
    const char* config;
    int pix_fmt;
    int bytes_per_sample;
    const char* ffmpeg_pix_fmt;
    friend void PrintTo(const YuvCase& c, std::ostream* os) { *os << c.name; }
};

class ColourYuv : public ::testing::TestWithParam<YuvCase> {};

// NV12 and P010 keep the decoded values (no matrix is applied): the planes
// are ffmpeg's conversion to the same format.
TEST_P(ColourYuv, PlanesEqualFfmpegsConversion) {
    const YuvCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), c.config));
    ASSERT_TRUE(e);
    std::string got;
    const int last = pull_video(e.get(), [&](const vorn_sample& s) {
        ASSERT_EQ(s.pix_fmt, c.pix_fmt);
        got += packed_rows(s.plane[0], s.width * c.bytes_per_sample, s.height, s.linesize[0]);
        got += packed_rows(s.plane[1], s.width * c.bytes_per_sample, (s.height + 1) / 2, s.linesize[1]);
    });
    EXPECT_EQ(last, VORN_EOF);
    const std::string want =
        vt::run("ffmpeg -nostdin -v error -i " + quoted(media(c.clip)) + " -map 0:v:0 -pix_fmt " +
                c.ffmpeg_pix_fmt + " -sws_flags bilinear -fps_mode passthrough -f rawvideo -");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
}

constexpr const char* kNv12 =
    "{\"video\":{\"output_allow_nv12\":true,\"output_allow_iyuv\":false,\"output_allow_10bit\":false,"
    "\"output_allow_bgra8\":true}}";
constexpr const char* kP010 =
    "{\"video\":{\"output_allow_nv12\":true,\"output_allow_iyuv\":false,\"output_allow_10bit\":true,"
    "\"output_allow_bgra8\":true}}";

INSTANTIATE_TEST_SUITE_P(
    Table, ColourYuv,
    ::testing::Values(YuvCase{"Bt709TvToNv12", "colour_709_tv.mp4", kNv12, VORN_PIX_FMT_NV12, 1, "nv12"},
                      YuvCase{"Bt709Av1ToNv12", "colour_av1.mkv", kNv12, VORN_PIX_FMT_NV12, 1, "nv12"},
                      YuvCase{"Bt2020TenBitToP010", "colour_2020.mkv", kP010, VORN_PIX_FMT_P010, 2, "p010le"},
                      // yuvj to NV12 comes to limited range, as ffmpeg's tool brings it.
                      YuvCase{"YuvjToNv12", "colour_601_pc.mp4", kNv12, VORN_PIX_FMT_NV12, 1, "nv12"}),
    vt::case_name<YuvCase>);

// ---- resize on decode ----------------------------------------------------

struct ResizeCase {
    const char* name;
    const char* clip;
    const char* allow;  // the video keys that pick the output format
    const char* size;   // the size and interpolation keys
    const char* vf;     // ffmpeg's filters for the same pictures
    int pix_fmt;
    int width, height;  // of every frame
    friend void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }
};

constexpr const char* kAllowBgra =
    "\"output_allow_nv12\":false,\"output_allow_iyuv\":false,\"output_allow_10bit\":false,"
    "\"output_allow_bgra8\":true";
constexpr const char* kAllowRgb24 =
    "\"output_allow_nv12\":false,\"output_allow_iyuv\":false,\"output_allow_10bit\":false,"
    "\"output_allow_rgb24\":true";
constexpr const char* kAllowNv12 = "\"output_allow_nv12\":true,\"output_allow_iyuv\":false";

// Bytes of one packed frame of the case's format and size.
size_t picture_bytes(const ResizeCase& c) {
    const size_t pixels = static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
    if (c.pix_fmt == VORN_PIX_FMT_NV12) return pixels * 3 / 2;
    return pixels * (c.pix_fmt == VORN_PIX_FMT_RGB24 ? 3 : 4);
}

class Resize : public ::testing::TestWithParam<ResizeCase> {};

// The resized frames are ffmpeg's scale filter's, byte for byte; a side left
// out follows the aspect as the filter's -1 does, and NV12 is resized to the
// multiple of 4 at or above the size.
TEST_P(Resize, FramesEqualFfmpegsScaleFilter) {
    const ResizeCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string config = std::string("{\"video\":{") + c.allow + "," + c.size + "}}";
    int frames = 0;
    const std::string got = pulled(c.clip, config.c_str(), c.pix_fmt, &frames);
    EXPECT_GT(frames, 1);
    const std::string want = ffmpeg_raw(media(c.clip), c.vf);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size()) << "pictures of another count or size";
    EXPECT_EQ(got.size() % static_cast<size_t>(frames), 0u);
    EXPECT_EQ(got.size() / static_cast<size_t>(frames), picture_bytes(c)) << "frames of another size";
    EXPECT_TRUE(got == want);
}

// A size no picture may have (FFmpeg's bound) converts nothing: the frames
// keep the decoder's format, as any frame the engine cannot convert does.
TEST(ResizeRefused, SizeBeyondFfmpegsBoundLeavesFramesAsDecoded) {
    NEED_CLIP("colour_601_tv.mp4");
    Engine e(vorn_open_path(media("colour_601_tv.mp4").c_str(),
                            "{\"video\":{\"output_width\":100000,\"output_height\":100000}}"));
    ASSERT_TRUE(e);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), vorn_stream_selected(e.get(), "video"), &s), VORN_OK);
    EXPECT_EQ(s.pix_fmt, VORN_PIX_FMT_YUV420P);
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 240);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resize,
    ::testing::Values(
        ResizeCase{"BothSidesDownBgra", "colour_709_tv.mp4", kAllowBgra,
                   "\"output_width\":320,\"output_height\":180", "scale=320:180:flags=bilinear,format=bgra",
                   VORN_PIX_FMT_BGRA, 320, 180},
        ResizeCase{"WidthOnlyDownRgb24Bicubic", "colour_709_tv.mp4", kAllowRgb24,
                   "\"output_width\":250,\"output_interpolation\":\"bicubic\"",
                   "scale=250:-1:flags=bicubic,format=rgb24", VORN_PIX_FMT_RGB24, 250, 141},
        ResizeCase{"HeightOnlyUpRgb24Lanczos", "colour_601_tv.mp4", kAllowRgb24,
                   "\"output_height\":401,\"output_interpolation\":\"lanczos\"",
                   "scale=-1:401:flags=lanczos,format=rgb24", VORN_PIX_FMT_RGB24, 535, 401},
        ResizeCase{"BothSidesUpBgraNeighbor", "colour_601_pc.mp4", kAllowBgra,
                   "\"output_width\":480,\"output_height\":300,\"output_interpolation\":\"neighbor\"",
                   "scale=480:300:flags=neighbor,format=bgra", VORN_PIX_FMT_BGRA, 480, 300},
        // 576 rows from 1280x720 full range: the conversion runs in slices.
        ResizeCase{"SlicedHdRgb24", "colour_phone.mp4", kAllowRgb24, "\"output_width\":1024",
                   "scale=1024:-1:flags=bilinear,format=rgb24", VORN_PIX_FMT_RGB24, 1024, 576},
        ResizeCase{"TenBitRgb24Area", "colour_2020.mkv", kAllowRgb24,
                   "\"output_width\":200,\"output_height\":100,\"output_interpolation\":\"area\"",
                   "scale=200:100:flags=area,format=rgb24", VORN_PIX_FMT_RGB24, 200, 100},
        // 322x181 comes as 324x184, the whole picture resized to it.
        ResizeCase{"WidthOnlyNv12Padded", "colour_709_tv.mp4", kAllowNv12, "\"output_width\":322",
                   "scale=324:184:flags=bilinear,format=nv12", VORN_PIX_FMT_NV12, 324, 184}),
    vt::case_name<ResizeCase>);

}  // namespace
