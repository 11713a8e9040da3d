// What a host needs to show the picture: the display aspect ratio ("dar")
// and the clockwise quarter turn ("rotation"), through the field queries
// and the information document, against what ffprobe reads from the same
// file; and the engine's own picture, turned by its answer, against the
// picture FFmpeg's tool shows after turning it itself.
#include <rapidjson/document.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// The first video stream as ffprobe reports it, or a null value when
// ffprobe gives nothing usable.
struct Probe {
    rapidjson::Document doc;
    const rapidjson::Value* video = nullptr;
};

bool probe_video(const std::string& path, Probe& p) {
    const std::string text = vt::run("ffprobe -v error -select_streams v:0 -show_streams -of json " +
                                     vt::quoted(path) + " 2>/dev/null");
    p.doc.Parse(text.c_str());
    if (p.doc.HasParseError() || !p.doc.IsObject() || !p.doc.HasMember("streams") || p.doc["streams"].Empty())
        return false;
    p.video = &p.doc["streams"][0];
    return true;
}

// ffprobe's display_aspect_ratio, "" where it prints N/A or nothing.
std::string probe_dar(const rapidjson::Value& v) {
    if (!v.HasMember("display_aspect_ratio")) return "";
    const std::string dar = v["display_aspect_ratio"].GetString();
    return dar == "N/A" ? "" : dar;
}

// ffprobe's rotation is counter-clockwise, in whole degrees, only where a
// display matrix is present; the engine answers the clockwise quarter turn.
int probe_clockwise_quarter_turn(const rapidjson::Value& v) {
    if (!v.HasMember("side_data_list")) return 0;
    for (const auto& sd : v["side_data_list"].GetArray()) {
        if (!sd.HasMember("rotation")) continue;
        const long quarters = std::lround(-sd["rotation"].GetDouble() / 90.0) % 4;
        return static_cast<int>((quarters + 4) % 4) * 90;
    }
    return 0;
}

const rapidjson::Value& first_video(const rapidjson::Document& doc) { return doc["video"][0]; }

struct AspectCase {
    const char* name;
    const char* clip;
    const char* dar;  // the display aspect ratio a person would expect
};

const AspectCase kAspectCases[] = {
    {"Square320x240", "av.mkv", "4:3"},
    {"Square160x120", "one_chapter.mkv", "4:3"},
    {"Square1280x720", "disp_hd.mp4", "16:9"},
    {"OddSizeReducesExactly", "odd.mkv", "683:383"},
    {"Pal43InTheBitstream", "disp_pal43.mp4", "4:3"},
    {"Pal169InTheBitstream", "disp_pal169.mkv", "16:9"},
    {"ContainerAspectOverSquareCodecPixels", "disp_container.mkv", "16:9"},
    {"TurnedClipKeepsItsCodedShape", "disp_tag90.mp4", "4:3"},
};

class DisplayAspect : public ::testing::TestWithParam<AspectCase> {};

TEST_P(DisplayAspect, FieldAndDocumentGiveFfprobesDisplayAspectRatio) {
    const AspectCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string path = media(c.clip);
    Probe probe;
    ASSERT_TRUE(probe_video(path, probe)) << "ffprobe gave no usable answer";
    EXPECT_EQ(probe_dar(*probe.video), c.dar) << "the clip is not what the case expects";

    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "dar"), c.dar);
    rapidjson::Document doc;
    doc.Parse(vorn_info_json(e.get()));
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ(first_video(doc)["dar"].GetString(), c.dar);
}

INSTANTIATE_TEST_SUITE_P(Geometry, DisplayAspect, ::testing::ValuesIn(kAspectCases),
                         vt::case_name<AspectCase>);

// The sample aspect stays what the codec says; only the display aspect
// takes the container's word.
TEST(DisplayAspectSources, SarFieldKeepsTheCodecsRatioUnderAContainerAspect) {
    NEED_CLIP("disp_container.mkv");
    Engine e(vorn_open_path(media("disp_container.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "sar"), "1:1");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "dar"), "16:9");
}

// No sample aspect anywhere: ffprobe prints N/A; the field says "1:1" and
// the document the picture's own width and height, unreduced, as they did
// before the display aspect was computed.
TEST(DisplayAspectSources, UnknownSampleAspectKeepsTheFallbackAnswers) {
    NEED_CLIP("disp_nosar.mkv");
    const std::string path = media("disp_nosar.mkv");
    Probe probe;
    if (probe_video(path, probe)) {
        EXPECT_EQ(probe_dar(*probe.video), "") << "the clip should have no known aspect";
    }
    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "dar"), "1:1");
    rapidjson::Document doc;
    doc.Parse(vorn_info_json(e.get()));
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_STREQ(first_video(doc)["dar"].GetString(), "320:240");
}

TEST(DisplayAspectSources, OnlyVideoStreamsAnswer) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(vorn_stream_field(e.get(), "audio", 0, "dar"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "audio", 0, "rotation"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", 1, "rotation"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", 0, "rotation"), "0");
    vorn_close(e.get());
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "rotation"), "") << "no streams after close";
}

struct RotationCase {
    const char* name;
    const char* clip;
    const char* rotation;
};

// The tag each clip was copied with is the opposite turn of what FFmpeg
// 5.1 shows (see make_media.sh); the answers follow the display matrix.
const RotationCase kRotationCases[] = {
    {"NoDisplayMatrix", "disp_plain.mp4", "0"},
    {"MatrixTurningCounterClockwise", "disp_tag90.mp4", "270"},
    {"MatrixTurningHalfWay", "disp_tag180.mp4", "180"},
    {"MatrixTurningClockwise", "disp_tag270.mp4", "90"},
    {"NinetyNineDegreesRoundToAQuarterTurn", "disp_tag100.mp4", "270"},
    {"MatroskaWithoutMatrix", "av.mkv", "0"},
};

class DisplayRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(DisplayRotation, FieldAndDocumentGiveTheClockwiseQuarterTurnFfprobeReads) {
    const RotationCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string path = media(c.clip);
    Probe probe;
    ASSERT_TRUE(probe_video(path, probe)) << "ffprobe gave no usable answer";
    EXPECT_EQ(std::to_string(probe_clockwise_quarter_turn(*probe.video)), c.rotation)
        << "the clip is not what the case expects";

    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "rotation"), c.rotation);
    rapidjson::Document doc;
    doc.Parse(vorn_info_json(e.get()));
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_TRUE(first_video(doc)["rotation"].IsInt());
    EXPECT_EQ(std::to_string(first_video(doc)["rotation"].GetInt()), c.rotation);
}

INSTANTIATE_TEST_SUITE_P(Geometry, DisplayRotation, ::testing::ValuesIn(kRotationCases),
                         vt::case_name<RotationCase>);

// The luma of the first picture, w x h bytes.
struct Luma {
    int w = 0, h = 0;
    std::vector<uint8_t> y;
};

// Turns a picture clockwise by 0, 90, 180 or 270 degrees, as a host does.
Luma turn_clockwise(const Luma& in, int degrees) {
    Luma out;
    const bool sideways = degrees == 90 || degrees == 270;
    out.w = sideways ? in.h : in.w;
    out.h = sideways ? in.w : in.h;
    out.y.resize(in.y.size());
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x) {
            int ox = x, oy = y;
            if (degrees == 90) ox = in.h - 1 - y, oy = x;
            if (degrees == 180) ox = in.w - 1 - x, oy = in.h - 1 - y;
            if (degrees == 270) ox = y, oy = in.w - 1 - x;
            out.y[static_cast<size_t>(oy) * out.w + ox] = in.y[static_cast<size_t>(y) * in.w + x];
        }
    return out;
}

// FFmpeg's tool turns pictures by the display matrix on its own; turning the
// engine's untouched picture by the engine's answer must give the same
// pixels. Quarter turns only: for the 99-degree matrix the tool rotates by
// 99 degrees, which no host that turns by quarters reproduces.
const RotationCase kQuarterTurnCases[] = {
    {"NoDisplayMatrix", "disp_plain.mp4", "0"},
    {"MatrixTurningCounterClockwise", "disp_tag90.mp4", "270"},
    {"MatrixTurningHalfWay", "disp_tag180.mp4", "180"},
    {"MatrixTurningClockwise", "disp_tag270.mp4", "90"},
};

class DisplayRotationPixels : public ::testing::TestWithParam<RotationCase> {};

TEST_P(DisplayRotationPixels, EnginePictureTurnedByTheAnswerIsWhatFfmpegShows) {
    const RotationCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string path = media(c.clip);
    // IYUV lets the decoder's 4:2:0 picture through without any conversion.
    Engine e(vorn_open_path(path.c_str(), R"({"video":{"output_allow_iyuv":true}})"));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_GE(v, 0);
    vorn_sample s{};
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    ASSERT_EQ(s.is_packet, 0);
    Luma engine;
    engine.w = std::atoi(vorn_stream_field(e.get(), "video", 0, "width"));
    engine.h = std::atoi(vorn_stream_field(e.get(), "video", 0, "height"));
    ASSERT_LE(engine.w, s.width);
    ASSERT_LE(engine.h, s.height);
    for (int y = 0; y < engine.h; ++y)
        engine.y.insert(engine.y.end(), s.plane[0] + static_cast<ptrdiff_t>(y) * s.linesize[0],
                        s.plane[0] + static_cast<ptrdiff_t>(y) * s.linesize[0] + engine.w);
    ASSERT_STREQ(vorn_stream_field(e.get(), "video", 0, "rotation"), c.rotation);
    const Luma turned = turn_clockwise(engine, std::atoi(c.rotation));

    const std::string shown = vt::run("ffmpeg -nostdin -v error -i " + vt::quoted(path) +
                                      " -frames:v 1 -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    const size_t luma_bytes = turned.y.size();
    ASSERT_GE(shown.size(), luma_bytes) << "ffmpeg gave no picture";
    EXPECT_EQ(std::string(turned.y.begin(), turned.y.end()), shown.substr(0, luma_bytes))
        << "turned " << c.rotation << " degrees clockwise";
}

INSTANTIATE_TEST_SUITE_P(Geometry, DisplayRotationPixels, ::testing::ValuesIn(kQuarterTurnCases),
                         vt::case_name<RotationCase>);

}  // namespace
