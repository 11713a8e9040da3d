// Texts that are not UTF-8 in real files: the information document stays
// valid UTF-8 JSON for a strict reader, each value the one ffprobe prints for
// the same file, while the field answers keep the bytes FFmpeg gives and are
// cut, where they are cut at all, between characters.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>

#include <string>

#include "test_scratch.h"
#include "test_support.h"

using vt::Engine;

namespace {

constexpr unsigned kStrict = rapidjson::kParseValidateEncodingFlag;

::testing::AssertionResult parse_utf8(const std::string& text, rapidjson::Document& doc) {
    doc.Parse<kStrict>(text.c_str());
    if (doc.HasParseError())
        return ::testing::AssertionFailure() << rapidjson::GetParseError_En(doc.GetParseError()) << " at offset "
                                             << doc.GetErrorOffset() << " of: " << text;
    return ::testing::AssertionSuccess();
}

bool is_utf8(const std::string& text) {
    rapidjson::StringStream in(text.c_str());
    rapidjson::StringBuffer out;
    while (in.Peek() != '\0')
        if (!rapidjson::UTF8<>::Validate(in, out)) return false;
    return true;
}

std::string string_at(const rapidjson::Value& object, const char* name) {
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return "(absent)";
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

std::string tag(const rapidjson::Value& entry, const char* name) {
    const auto tags = entry.FindMember("tags");
    return tags == entry.MemberEnd() ? "(absent)" : string_at(tags->value, name);
}

// A Matroska file of two FFV1 pictures whose container title, two chapter
// titles, video stream title and language and attachment file name all hold
// `value` (the chapters and the title through an FFmpeg metadata file).
std::string titled_clip(const vt::ScratchDir& dir, const std::string& value) {
    vt::write_file(dir.file("meta.txt"), ";FFMETADATA1\ntitle=" + value +
                                             "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=40\ntitle=" + value +
                                             "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=40\nEND=80\ntitle=" + value + "\n");
    vt::write_file(dir.file("notes.txt"), "attached\n");
    const std::string out = dir.file("titled.mkv");
    const std::string v = vt::quoted(value);
    vt::run("ffmpeg -nostdin -v error -y -f lavfi -i color=s=16x16:r=25:d=0.08 -i " + vt::quoted(dir.file("meta.txt")) +
            " -map 0 -map_metadata 1 -map_chapters 1 -c:v ffv1 -metadata:s:v:0 title=" + v +
            " -metadata:s:v:0 language=" + v + " -attach " + vt::quoted(dir.file("notes.txt")) +
            " -metadata:s:t:0 mimetype=text/plain -metadata:s:t:0 filename=" + v + " " + vt::quoted(out) + " 2>&1");
    return out;
}

struct TagCase {
    const char* name;
    std::string value;
    friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }
};

class Utf8Tags : public ::testing::TestWithParam<TagCase> {};

TEST_P(Utf8Tags, DocumentIsStrictUtf8AndHoldsFfprobesValues) {
    const TagCase& c = GetParam();
    vt::ScratchDir dir("utf8");
    ASSERT_FALSE(dir.path.empty());
    const std::string clip = titled_clip(dir, c.value);
    ASSERT_FALSE(vt::read_file(clip).empty()) << "ffmpeg wrote no file";

    rapidjson::Document want;
    ASSERT_TRUE(parse_utf8(vt::run("ffprobe -v error -show_format -show_streams -show_chapters -of json " +
                                   vt::quoted(clip)),
                           want));
    ASSERT_EQ(want["chapters"].Size(), 2u);
    const rapidjson::Value* video = nullptr;
    const rapidjson::Value* attachment = nullptr;
    for (const auto& s : want["streams"].GetArray()) {
        const std::string type = string_at(s, "codec_type");
        if (type == "video") video = &s;
        if (type == "attachment") attachment = &s;
    }
    ASSERT_NE(video, nullptr);
    ASSERT_NE(attachment, nullptr);

    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    rapidjson::Document got;
    ASSERT_TRUE(parse_utf8(vorn_info_json(e.get()), got));
    EXPECT_EQ(string_at(got["format"], "title"), tag(want["format"], "title"));
    ASSERT_EQ(got["video"].Size(), 1u);
    EXPECT_EQ(string_at(got["video"][0], "language"), tag(*video, "language"));
    ASSERT_EQ(got["chapters"].Size(), 2u);
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(string_at(got["chapters"][i], "title"), tag(want["chapters"][i], "title")) << "chapter " << i;
    ASSERT_EQ(got["attachments"].Size(), 1u);
    EXPECT_EQ(string_at(got["attachments"][0], "filename"), tag(*attachment, "filename"));

    // The field answers are FFmpeg's own bytes.
    EXPECT_EQ(std::string(vorn_stream_field(e.get(), "video", 0, "title")), c.value);
    EXPECT_EQ(std::string(vorn_stream_field(e.get(), "video", 0, "language")), c.value);
    EXPECT_EQ(std::string(vorn_chapter_field(e.get(), 1, "title")), c.value);
    EXPECT_EQ(std::string(vorn_attachment_field(e.get(), 0, "filename")), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Tags,
    ::testing::Values(TagCase{"Latin1", "Caf\xE9 \xFF\xFE"}, TagCase{"LoneContinuationByte", "a\x80z"},
                      TagCase{"OverlongNul", "a\xC0\x80z"}, TagCase{"OverlongSlash", "a\xE0\x80\xAFz"},
                      TagCase{"Surrogate", "a\xED\xA0\x80z"}, TagCase{"PastTheLastCodePoint", "a\xF4\x90\x80\x80z"},
                      TagCase{"FiveByteForm", "a\xF8\x88\x80\x80\x80z"},
                      TagCase{"FourByteCutAfterOne", "a\xF0z"}, TagCase{"FourByteCutAfterTwo", "a\xF0\x9Fz"},
                      TagCase{"FourByteCutAfterThree", "a\xF0\x9F\x98z"}, TagCase{"FourByteCutAtTheEnd", "a\xF0\x9F\x98"},
                      TagCase{"ValidMultiByte", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"}),
    vt::case_name<TagCase>);

// 4,200 bytes of three-byte characters after one plain byte, as an
// attachment's file name and MIME type: the answers are cut to their slots
// (255 and 127 bytes) before the character that would not fit whole, and
// the document shows the same texts.
TEST(Utf8Answers, AnswersCutToTheirSlotsEndBetweenCharacters) {
    vt::ScratchDir dir("utf8");
    ASSERT_FALSE(dir.path.empty());
    std::string name = "x";
    for (int i = 0; i < 1400; ++i) name += "\xE6\x97\xA5";
    const std::string mime = "xy" + name.substr(1, 600);
    vt::write_file(dir.file("notes.txt"), "attached\n");
    const std::string clip = dir.file("long.mkv");
    vt::run("ffmpeg -nostdin -v error -y -f lavfi -i color=s=16x16:r=25:d=0.08 -c:v ffv1 -attach " +
            vt::quoted(dir.file("notes.txt")) + " -metadata:s:t:0 mimetype=" + vt::quoted(mime) +
            " -metadata:s:t:0 filename=" + vt::quoted(name) + " " + vt::quoted(clip) + " 2>&1");
    ASSERT_FALSE(vt::read_file(clip).empty()) << "ffmpeg wrote no file";

    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::string filename = vorn_attachment_field(e.get(), 0, "filename");
    const std::string mimetype = vorn_attachment_field(e.get(), 0, "mimetype");
    EXPECT_EQ(filename, name.substr(0, 1 + 84 * 3));  // 256 bytes would split the 85th character
    EXPECT_EQ(mimetype, mime.substr(0, 2 + 41 * 3));  // 128 bytes would split the 42nd
    rapidjson::Document got;
    ASSERT_TRUE(parse_utf8(vorn_info_json(e.get()), got));
    EXPECT_EQ(string_at(got["attachments"][0], "filename"), filename);
    EXPECT_EQ(string_at(got["attachments"][0], "mimetype"), mimetype);
}

// The error text quotes the host's filter text; cut to its 511 bytes, it
// ends before the character that would not fit whole.
TEST(Utf8Answers, ErrorTextCutToItsSlotEndsBetweenCharacters) {
    NEED_CLIP("av.mkv");
    Engine e(vorn_open_path(vt::media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    std::string spec = "x";
    for (int i = 0; i < 300; ++i) spec += "\xE6\x97\xA5";
    ASSERT_EQ(vorn_set_video_filter(e.get(), spec.c_str()), VORN_OK);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), vorn_stream_selected(e.get(), "video"), &s), VORN_OK);
    ASSERT_EQ(vorn_last_error_code(e.get()), VORN_E_INVALID);
    const std::string text = vorn_last_error(e.get());
    const std::string head = "video filter \"" + spec;
    EXPECT_EQ(text, head.substr(0, 14 + 1 + (511 - 15) / 3 * 3)) << "cut before the first character past 511 bytes";
    EXPECT_TRUE(is_utf8(text));
}

}  // namespace
