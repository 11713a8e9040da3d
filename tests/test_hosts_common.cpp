// The pieces the host programs share (hosts/common): TIME on the command
// line, read alike by the tool and the player; configuration texts built
// and joined through a JSON writer; PNG pictures as FFmpeg decodes them.
// A program of its own on the public header and the shared library, as the
// hosts are; it runs the tool, the player and ffmpeg as a user would.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/config_json.h"
#include "common/png_writer.h"
#include "common/time_text.h"
#include "test_scratch.h"

extern char** environ;

namespace {

// Runs a program (looked up in PATH) with its output to `out_path` (or
// nowhere) and answers its exit status; -1 when it did not start or ended
// by a signal. No shell: the arguments go as they are.
int run(const std::vector<std::string>& args, const std::string& out_path = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- TIME

struct TimeCase {
    const char* name;
    const char* text;
    std::optional<int64_t> ticks;  // nothing: not a TIME
    friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name << " '" << c.text << "'"; }
};

constexpr int64_t kS = hosts::kTicksPerSecond;

class TimeForms : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeForms, ReadToTheTick) {
    const TimeCase& c = GetParam();
    EXPECT_EQ(hosts::parse_time_ticks(c.text), c.ticks);
}

// Both hosts take a TIME before they open anything: a bad one is a usage
// error (status 2), a good one gets as far as the file, which is missing
// (status 1). The player plays from the start on: a time before it is
// refused there alone.
TEST_P(TimeForms, ReadAlikeByTheToolAndThePlayer) {
    const TimeCase& c = GetParam();
    const bool is_time = c.ticks.has_value();
    const std::string missing = "/nonexistent/clip.mkv";
    EXPECT_EQ(run({VORN_TOOL_PATH, "play", missing, "--start", c.text}), is_time ? 1 : 2) << "vorn play --start";
#ifdef VORN_PLAYER_PATH
    const bool is_playable = is_time && *c.ticks >= 0;
    for (const char* option : {"--start", "--exit-at"})
        EXPECT_EQ(run({VORN_PLAYER_PATH, missing, option, c.text}), is_playable ? 1 : 2) << "vorn-player " << option;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeForms,
    ::testing::Values(TimeCase{"Zero", "0", 0}, TimeCase{"Seconds", "90", 90 * kS},
                      TimeCase{"Decimals", "3.5", 35 * kS / 10}, TimeCase{"NoWhole", ".5", kS / 2},
                      TimeCase{"TrailingDot", "2.", 2 * kS}, TimeCase{"SeventhDecimal", "0.0000001", 1},
                      TimeCase{"EighthDecimalCut", "1.23456789", 12345678},
                      TimeCase{"ManySixDecimals", "1.500000", 15 * kS / 10},
                      TimeCase{"MinutesSeconds", "1:02", 62 * kS}, TimeCase{"MinutesPadded", "01:02.5", 625 * kS / 10},
                      TimeCase{"MinutesPastAnHour", "100:00", 6000 * kS},
                      TimeCase{"Hours", "1:00:00", 3600 * kS}, TimeCase{"HoursShortMinutes", "2:3:04.25", 7384 * kS + kS / 4},
                      TimeCase{"Negative", "-1", -kS}, TimeCase{"NegativeMinutes", "-0:30", -30 * kS},
                      TimeCase{"Empty", "", std::nullopt}, TimeCase{"Sign", "-", std::nullopt},
                      TimeCase{"Dot", ".", std::nullopt}, TimeCase{"Exponent", "1e2", std::nullopt},
                      TimeCase{"Infinity", "inf", std::nullopt}, TimeCase{"NotANumber", "nan", std::nullopt},
                      TimeCase{"Plus", "+5", std::nullopt}, TimeCase{"LeadingSpace", " 5", std::nullopt},
                      TimeCase{"TrailingSpace", "5 ", std::nullopt}, TimeCase{"Hex", "0x10", std::nullopt},
                      TimeCase{"Comma", "1,5", std::nullopt}, TimeCase{"TwoDots", "1.2.3", std::nullopt},
                      TimeCase{"SixtySeconds", "1:60", std::nullopt}, TimeCase{"SixtyMinutes", "1:60:00", std::nullopt},
                      TimeCase{"ThreeDigitSeconds", "12:345", std::nullopt}, TimeCase{"FourFields", "1:2:3:4", std::nullopt},
                      TimeCase{"EmptySeconds", "1:", std::nullopt}, TimeCase{"EmptyMinutes", ":5", std::nullopt},
                      TimeCase{"Words", "soon", std::nullopt},
                      TimeCase{"BeyondTicks", "999999999999999999", std::nullopt}),
    vt::case_name<TimeCase>);

// ---- configuration JSON

// The text a writer made, read back as strictly as the engine reads.
rapidjson::Document parsed(const std::string& text) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    return d;
}

struct EscapeCase {
    const char* name;
    std::string value;
    const char* written;  // how it stands in the text, between its quotes
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ConfigEscaping, ValuesAndKeysReadBackAsGiven) {
    const EscapeCase& c = GetParam();
    hosts::ConfigText config;
    config.group("sub\"titles").set_string(c.value, c.value).set_int("n", 1);
    const std::optional<std::string> text = config.text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(std::string("\"") + c.written + "\""), std::string::npos) << *text;
    const rapidjson::Document d = parsed(*text);
    ASSERT_FALSE(d.HasParseError()) << *text;
    ASSERT_TRUE(d.HasMember("sub\"titles")) << *text;
    const rapidjson::Value& group = d["sub\"titles"];
    const rapidjson::Value key(c.value.data(), static_cast<rapidjson::SizeType>(c.value.size()));
    ASSERT_TRUE(group.HasMember(key)) << *text;
    const rapidjson::Value& value = group[key];
    EXPECT_EQ(std::string(value.GetString(), value.GetStringLength()), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigEscaping,
    ::testing::Values(EscapeCase{"Plain", "hflip", "hflip"}, EscapeCase{"Quote", "a\"b", "a\\\"b"},
                      EscapeCase{"Backslash", "C:\\fonts\\", "C:\\\\fonts\\\\"},
                      EscapeCase{"Controls", std::string("a\x01\n\t\x1f", 5) + std::string(1, '\0') + "z",
                                 "a\\u0001\\n\\t\\u001F\\u0000z"},
                      EscapeCase{"NonAscii", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"}),
    vt::case_name<EscapeCase>);

TEST(ConfigText, GroupsAndNumbersInTheOrderGiven) {
    hosts::ConfigText config;
    config.group("video").set_bool("output_allow_nv12", true).set_bool("output_allow_bgra8", false);
    config.group("general").set_int("queue_max_packets", 24).set_int("open_timeout_ms", -1);
    EXPECT_EQ(config.text(),
              "{\"video\":{\"output_allow_nv12\":true,\"output_allow_bgra8\":false},"
              "\"general\":{\"queue_max_packets\":24,\"open_timeout_ms\":-1}}");
    EXPECT_EQ(hosts::ConfigText().text(), "{}");
}

// No JSON carries bytes that are not UTF-8, and the engine would refuse the
// whole text: nothing is made.
TEST(ConfigText, TextThatIsNotUtf8MakesNoConfiguration) {
    hosts::ConfigText value;
    value.group("subtitles").set_string("font", "caf\xe9");
    EXPECT_FALSE(value.text());
    hosts::ConfigText key;
    key.group("g\xff").set_int("n", 1);
    EXPECT_FALSE(key.text());
}

// A user's text keeps what the engine reads of it: members in order with
// duplicates, numbers with every digit, strings with their escapes.
TEST(ConfigJoin, MembersOfEachTextInTurn) {
    const std::optional<std::string> joined = hosts::join_config_objects(
        {" { \"video\" : {\"fps\": 25.000, \"n\": -0, \"big\": 18446744073709551616},\n"
         "\"video\": {\"a\": [1, {\"b\": null}]}, \"s\": \"q\\\"\\u00e9\\\\\" } ",
         "{}", "{\"audio\":{\"max_decoder_threads\":1}}"});
    EXPECT_EQ(joined,
              "{\"video\":{\"fps\":25.000,\"n\":-0,\"big\":18446744073709551616},"
              "\"video\":{\"a\":[1,{\"b\":null}]},\"s\":\"q\\\"\xc3\xa9\\\\\","
              "\"audio\":{\"max_decoder_threads\":1}}");
}

struct NotObject {
    const char* name;
    std::string text;
    friend void PrintTo(const NotObject& c, std::ostream* os) { *os << c.name; }
};

class ConfigJoinRefuses : public ::testing::TestWithParam<NotObject> {};

TEST_P(ConfigJoinRefuses, ATextThatIsNotAStrictObject) {
    EXPECT_FALSE(hosts::join_config_objects({"{\"a\":1}", GetParam().text}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigJoinRefuses,
    ::testing::Values(NotObject{"Empty", ""}, NotObject{"Array", "[{\"a\":1}]"}, NotObject{"Number", "3"},
                      NotObject{"String", "\"{}\""}, NotObject{"Unclosed", "{\"a\":1"},
                      NotObject{"TrailingText", "{\"a\":1} {}"}, NotObject{"TrailingComma", "{\"a\":1,}"},
                      NotObject{"Comment", "{/* x */}"}, NotObject{"NotUtf8", "{\"a\":\"\xff\"}"},
                      NotObject{"NaN", "{\"a\":NaN}"}),
    vt::case_name<NotObject>);

// ---- PNG

struct PngCase {
    const char* name;
    hosts::PngPicture::Layout layout;
    int width;
    int height;
    friend void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }
};

class PngWriter : public ::testing::TestWithParam<PngCase> {};

// Rows with bytes past their end (the stride), pixels that differ everywhere,
// and for a paletted picture indices past the palette: what ffmpeg decodes
// is the picture, the palette applied and the indices past it transparent
// black. The large case takes several stored blocks.
TEST_P(PngWriter, DecodesToTheSamePixels) {
    const PngCase& c = GetParam();
    using Layout = hosts::PngPicture::Layout;
    const int channels = c.layout == Layout::kRgb ? 3 : c.layout == Layout::kRgba ? 4 : 1;
    const size_t stride = static_cast<size_t>(c.width) * channels + 5;
    std::vector<uint8_t> rows(stride * c.height);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>((i * 131 + i / 7) & 0xff);
    std::vector<uint32_t> palette(40);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = static_cast<uint32_t>(i * 0x01030507u) | (i % 3 == 0 ? 0xff000000u : (i * 6u) << 24);
    hosts::PngPicture picture;
    picture.layout = c.layout;
    picture.width = c.width;
    picture.height = c.height;
    picture.rows = rows.data();
    picture.stride = stride;
    picture.palette = palette.data();
    picture.palette_count = static_cast<int>(palette.size());

    vt::ScratchDir dir("hosts-png");
    const std::string png = dir.file("picture.png");
    const std::string raw = dir.file("picture.raw");
    ASSERT_EQ(hosts::write_png(picture, png.c_str()), "");
    const char* decoded_format = c.layout == Layout::kRgb ? "rgb24" : "rgba";
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", decoded_format, "-"}, raw), 0);

    std::string expected;
    for (int y = 0; y < c.height; ++y) {
        const uint8_t* row = rows.data() + stride * y;
        if (c.layout != Layout::kPalette) {
            expected.append(reinterpret_cast<const char*>(row), static_cast<size_t>(c.width) * channels);
            continue;
        }
        for (int x = 0; x < c.width; ++x) {
            const uint32_t argb = row[x] < palette.size() ? palette[row[x]] : 0;
            for (const int shift : {16, 8, 0, 24}) expected.push_back(static_cast<char>(argb >> shift));
        }
    }
    const std::string got = read_file(raw);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the decoded pixels differ from the picture written";
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngWriter,
                         ::testing::Values(PngCase{"Rgb", hosts::PngPicture::Layout::kRgb, 37, 23},
                                           PngCase{"RgbSeveralBlocks", hosts::PngPicture::Layout::kRgb, 321, 241},
                                           PngCase{"Rgba", hosts::PngPicture::Layout::kRgba, 19, 11},
                                           PngCase{"Palette", hosts::PngPicture::Layout::kPalette, 64, 9}),
                         vt::case_name<PngCase>);

// A picture that cannot be written leaves no file behind and says why.
TEST(PngWriterFails, WithTheReasonAndNoFile) {
    const uint8_t pixel[3] = {1, 2, 3};
    hosts::PngPicture picture;
    picture.width = 1;
    picture.height = 1;
    picture.rows = pixel;
    picture.stride = 3;
    EXPECT_NE(hosts::write_png(picture, "/nonexistent/picture.png"), "");
    vt::ScratchDir dir("hosts-png");
    hosts::PngPicture empty;
    const std::string path = dir.file("empty.png");
    EXPECT_EQ(hosts::write_png(empty, path.c_str()), "no picture to write");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
