// The information document: strict JSON for every fixture clip and after
// close, members in their documented order and types, values that agree with
// what ffprobe reads from the same file, the selection block, escaping of
// titles, and the 16-slot answer ring behind the chapter field queries.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_scratch.h"
#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// Each name is a parameter of MediaInfoClips and also becomes part of the test name, with its dots
// replaced.
const char* const kClips[] = {"av.mkv", "h264.mp4", "hevc10.mkv", "audio.m4a", "odd.mkv", "h264.ts"};

// Strict parse: default flags refuse comments, trailing commas, NaN and
// anything after the root value.
::testing::AssertionResult parse_strict(const char* text, rapidjson::Document& doc) {
    doc.Parse(text);
    if (doc.HasParseError())
        return ::testing::AssertionFailure() << rapidjson::GetParseError_En(doc.GetParseError()) << " at offset "
                                             << doc.GetErrorOffset() << " of: " << text;
    // Callers look up members straight away, and RapidJSON asserts when that is done on anything
    // but an object, so a different root is turned into a test failure here.
    if (!doc.IsObject()) return ::testing::AssertionFailure() << "root is not an object: " << text;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> member_names(const rapidjson::Value& object) {
    std::vector<std::string> names;
    // RapidJSON keeps members in the order of the text, duplicates included, so comparing this
    // list checks order, completeness and uniqueness together.
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) names.emplace_back(it->name.GetString());
    return names;
}

const std::vector<std::string> kTopLevel = {"format",   "chapters",  "attachments",    "video",     "audio",
                                            "subtitle", "selection", "duration_ticks", "bytes_read"};
// Compared with the closed form below, an open engine adds probe_score and iformat_long_name at
// the end.
const std::vector<std::string> kFormatOpen = {"format_name", "title",      "duration_ticks", "bitrate",
                                              "start_time_ticks", "nb_streams", "probe_score",    "iformat_long_name"};
const std::vector<std::string> kFormatClosed = {"format_name", "title",           "duration_ticks",
                                                "bitrate",     "start_time_ticks", "nb_streams"};
// Every stream object is this head, a middle that depends on its kind, and the common tail, joined
// by stream_members.
const std::vector<std::string> kStreamHead = {"index", "codec", "profile", "level"};
const std::vector<std::string> kVideoMiddle = {"width",           "height",    "sar",         "dar",
                                               "rotation",        "fps",       "pix_fmt",     "bits_per_raw_sample",
                                               "color_primaries", "color_trc", "color_space", "color_range",
                                               "hdr_format"};
const std::vector<std::string> kAudioMiddle = {"channels", "channel_layout", "sample_rate", "bits_per_sample"};
const std::vector<std::string> kSubtitleMiddle = {"image_type"};
const std::vector<std::string> kStreamTail = {"language",    "bitrate",  "disposition", "is_default",  "is_forced",
                                              "is_external", "hw_accel", "decoder",     "stream_index"};

// Gives 4 + 13 + 9 = 26 names for video, 4 + 4 + 9 = 17 for audio and 4 + 1 + 9 = 14 for
// subtitles. A member added to the document has to be added at the same position in these lists.
std::vector<std::string> stream_members(const std::vector<std::string>& middle) {
    std::vector<std::string> names = kStreamHead;
    names.insert(names.end(), middle.begin(), middle.end());
    names.insert(names.end(), kStreamTail.begin(), kStreamTail.end());
    return names;
}

// Parsed document of an engine; the engine's text is copied before anything
// else can rewrite its buffer.
struct Info {
    std::string text;
    // Parse does not work in place, so the document holds its own strings and does not point into
    // `text`. A Document cannot be copied, which is why read_info fills one passed by reference.
    rapidjson::Document doc;
};

::testing::AssertionResult read_info(vorn_engine* e, Info& info) {
    info.text = vorn_info_json(e);
    return parse_strict(info.text.c_str(), info.doc);
}

// A file that reads as empty counts as not written, which catches a tool that failed after
// creating its output.
bool file_has_bytes(const std::string& path) { return !vt::read_file(path).empty(); }

class MediaInfoClips : public ::testing::TestWithParam<const char*> {};

TEST_P(MediaInfoClips, ParsesStrictlyOpenAndClosed) {
    NEED_CLIP(GetParam());
    Engine e(vorn_open_path(media(GetParam()).c_str(), nullptr));
    ASSERT_TRUE(e);
    Info info;
    ASSERT_TRUE(read_info(e.get(), info));
    // Spaces may sit inside names ("Matroska / WebM"); line breaks and tabs
    // may not appear raw anywhere, strings included.
    EXPECT_EQ(info.text.find_first_of("\n\t\r"), std::string::npos) << "one line";
    // Closing ends the media but not the engine: the pointer stays valid and the document must
    // still be complete JSON.
    vorn_close(e.get());
    Info closed;
    ASSERT_TRUE(read_info(e.get(), closed));
}

TEST_P(MediaInfoClips, MembersComeInDocumentedOrderAndTypes) {
    NEED_CLIP(GetParam());
    Engine e(vorn_open_path(media(GetParam()).c_str(), nullptr));
    ASSERT_TRUE(e);
    Info info;
    ASSERT_TRUE(read_info(e.get(), info));
    const rapidjson::Document& d = info.doc;
    // The whole vector is compared, so an added, missing, renamed or moved member fails.
    EXPECT_EQ(member_names(d), kTopLevel);
    EXPECT_EQ(member_names(d["format"]), kFormatOpen);
    EXPECT_TRUE(d["format"]["nb_streams"].IsInt());
    // IsInt64 also accepts values that fit in 32 bits, so short clips pass as well.
    EXPECT_TRUE(d["format"]["duration_ticks"].IsInt64());
    EXPECT_TRUE(d["format"]["probe_score"].IsInt());
    EXPECT_EQ(member_names(d["selection"]),
              (std::vector<std::string>{"video", "audio", "subtitle_primary", "subtitle_secondary"}));
    // A clip without chapters or attachments passes these loops with an empty array.
    for (const auto& chapter : d["chapters"].GetArray())
        EXPECT_EQ(member_names(chapter), (std::vector<std::string>{"title", "start_ticks", "duration_ticks"}));
    for (const auto& attachment : d["attachments"].GetArray())
        EXPECT_EQ(member_names(attachment), (std::vector<std::string>{"index", "filename", "mimetype", "bytes"}));

    // `middle` is a reference to one of the lists above, which live as long as the program, so
    // nothing is copied or left dangling.
    const struct {
        const char* group;
        const std::vector<std::string>& middle;
    } groups[] = {{"video", kVideoMiddle}, {"audio", kAudioMiddle}, {"subtitle", kSubtitleMiddle}};
    int listed = 0;
    for (const auto& g : groups) {
        ASSERT_TRUE(d[g.group].IsArray()) << g.group;
        // The document and the count query must list the same number of streams for each kind.
        EXPECT_EQ(static_cast<int>(d[g.group].Size()), vorn_stream_count(e.get(), g.group)) << g.group;
        for (const auto& s : d[g.group].GetArray()) {
            ++listed;
            EXPECT_EQ(member_names(s), stream_members(g.middle)) << g.group;
            EXPECT_TRUE(s["index"].IsInt());
            EXPECT_TRUE(s["codec"].IsString());
            EXPECT_TRUE(s["profile"].IsInt());
            EXPECT_TRUE(s["level"].IsInt());
            EXPECT_TRUE(s["bitrate"].IsInt64());
            EXPECT_TRUE(s["disposition"].IsInt());
            EXPECT_TRUE(s["is_default"].IsBool());
            EXPECT_TRUE(s["is_forced"].IsBool());
            EXPECT_TRUE(s["is_external"].IsFalse());
            // The last member repeats the first, so both must carry the container's stream index.
            EXPECT_EQ(s["stream_index"].GetInt(), s["index"].GetInt());
            // The group is a C string, so it is wrapped in std::string to compare the text and not
            // the pointers.
            if (std::string(g.group) == "video") {
                // IsNumber accepts a rate written either as an integer or with a fraction.
                EXPECT_TRUE(s["fps"].IsNumber());
                EXPECT_TRUE(s["width"].IsInt());
                EXPECT_TRUE(s["sar"].IsString());
                EXPECT_TRUE(s["dar"].IsString());
                EXPECT_TRUE(s["rotation"].IsInt());
            }
            if (std::string(g.group) == "audio") {
                EXPECT_TRUE(s["sample_rate"].IsInt());
            }
        }
    }
    // Not an equality, because the container's count can include attachments and data streams that
    // are in none of the three arrays.
    EXPECT_LE(listed, d["format"]["nb_streams"].GetInt());
}

// ffprobe reads the same file with the same FFmpeg; every fact both report
// must agree.
TEST_P(MediaInfoClips, AgreesWithFfprobe) {
    NEED_CLIP(GetParam());
    const std::string path = media(GetParam());
    const std::string probe_text =
        vt::run("ffprobe -v error -show_format -show_streams -of json " + vt::quoted(path) + " 2>/dev/null");
    rapidjson::Document probe;
    // Parsed without parse_strict so that the failure message can show all that ffprobe printed,
    // even nothing.
    probe.Parse(probe_text.c_str());
    // The suite installs ffprobe: no answer from it is a failure, not a skip.
    ASSERT_TRUE(!probe.HasParseError() && probe.IsObject() && probe.HasMember("streams"))
        << "ffprobe gave no usable answer: " << probe_text;

    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    Info info;
    ASSERT_TRUE(read_info(e.get(), info));
    const rapidjson::Document& d = info.doc;

    const rapidjson::Value& pf = probe["format"];
    const rapidjson::Value& f = d["format"];
    EXPECT_STREQ(f["format_name"].GetString(), pf["format_name"].GetString());
    // ffprobe leaves out members it has no value for, and RapidJSON asserts on a missing name, so
    // optional ones are tested with HasMember before they are read.
    if (pf.HasMember("format_long_name")) {
        EXPECT_STREQ(f["iformat_long_name"].GetString(), pf["format_long_name"].GetString());
    }
    EXPECT_EQ(f["nb_streams"].GetInt(), pf["nb_streams"].GetInt());
    if (pf.HasMember("duration")) {
        // ffprobe prints seconds as a string, and a tick is 100 ns, so "2.100000" becomes
        // 21,000,000 ticks. Its six decimals resolve one microsecond, which is 10 ticks and the
        // tolerance below.
        const double probe_ticks = std::strtod(pf["duration"].GetString(), nullptr) * 1e7;
        EXPECT_NEAR(static_cast<double>(f["duration_ticks"].GetInt64()), probe_ticks, 10.0);
        EXPECT_NEAR(static_cast<double>(d["duration_ticks"].GetInt64()), probe_ticks, 10.0);
    }

    // Counts the streams really compared, so the test cannot pass by skipping all of them.
    int compared = 0;
    for (const auto& ps : probe["streams"].GetArray()) {
        const std::string type = ps["codec_type"].GetString();
        // Kinds other than these three, such as attachments and data, have no array in the
        // document and are skipped.
        const char* group = type == "video" ? "video" : type == "audio" ? "audio" : type == "subtitle" ? "subtitle" : nullptr;
        if (!group) continue;
        const int index = ps["index"].GetInt();
        const rapidjson::Value* found = nullptr;
        // The position in a group's array is not the stream index, so the entry is searched for by
        // its "index" member. The pointer stays valid because the document is not changed
        // afterwards.
        for (const auto& s : d[group].GetArray())
            if (s["index"].GetInt() == index) found = &s;
        // Must be fatal, since the pointer is dereferenced on the next line.
        ASSERT_NE(found, nullptr) << "stream " << index << " missing from the " << group << " array";
        const rapidjson::Value& s = *found;
        // Adds the clip and stream to every failure in the rest of this iteration.
        SCOPED_TRACE(std::string(GetParam()) + " stream " + std::to_string(index));
        ++compared;

        if (ps.HasMember("codec_name")) {
            EXPECT_STREQ(s["codec"].GetString(), ps["codec_name"].GetString());
        }
        if (ps.HasMember("profile")) {
            // ffprobe names the profile when the codec's descriptor knows it,
            // else prints the number.
            const char* probe_profile = ps["profile"].GetString();
            char* end = nullptr;
            const long number = std::strtol(probe_profile, &end, 10);
            // The text counts as a number only if it is not empty and strtol consumed all of it.
            // "100" is compared as a number, while "High" stops at its first letter and goes on to
            // the comparison by name.
            if (*probe_profile && *end == '\0') {
                EXPECT_EQ(s["profile"].GetInt(), number);
            } else if (std::string(probe_profile) != "unknown") {
                // The document reports the profile as a number, so it is turned back into a name
                // through the codec's descriptor and compared with the name ffprobe printed.
                const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(s["codec"].GetString());
                ASSERT_NE(desc, nullptr);
                const char* name = avcodec_profile_name(desc->id, s["profile"].GetInt());
                // A number without a known name becomes an empty string, which gives a readable
                // mismatch instead of a null pointer in the comparison.
                EXPECT_STREQ(name ? name : "", probe_profile);
            }
        }
        if (ps.HasMember("level") && ps["level"].IsInt()) {
            EXPECT_EQ(s["level"].GetInt(), ps["level"].GetInt());
        }

        if (type == "video") {
            EXPECT_EQ(s["width"].GetInt(), ps["width"].GetInt());
            EXPECT_EQ(s["height"].GetInt(), ps["height"].GetInt());
            // "N/A" is ffprobe's text for an unset ratio, not a value the document has to repeat.
            if (ps.HasMember("display_aspect_ratio") && std::string(ps["display_aspect_ratio"].GetString()) != "N/A") {
                EXPECT_STREQ(s["dar"].GetString(), ps["display_aspect_ratio"].GetString());
            }
            if (ps.HasMember("pix_fmt")) {
                const std::string want = ps["pix_fmt"].GetString();
                // An unknown pixel format is an empty string in the document, where ffprobe writes
                // "unknown".
                EXPECT_EQ(s["pix_fmt"].GetString(), want == "unknown" ? "" : want);
            }
            // The names agree except for the transfer curve, which ffprobe calls color_transfer.
            const struct {
                const char* ours;
                const char* theirs;
            } colours[] = {{"color_primaries", "color_primaries"},
                           {"color_trc", "color_transfer"},
                           {"color_space", "color_space"},
                           {"color_range", "color_range"}};
            for (const auto& c : colours) {
                if (ps.HasMember(c.theirs)) {
                    EXPECT_STREQ(s[c.ours].GetString(), ps[c.theirs].GetString()) << c.ours;
                }
            }
        }
        if (type == "audio") {
            EXPECT_EQ(s["channels"].GetInt(), ps["channels"].GetInt());
            if (ps.HasMember("channel_layout") && std::string(ps["channel_layout"].GetString()) != "unknown") {
                EXPECT_STREQ(s["channel_layout"].GetString(), ps["channel_layout"].GetString());
            }
            // ffprobe writes the sample rate as a string but the channel count as a number, hence
            // the conversion for this one only.
            EXPECT_EQ(s["sample_rate"].GetInt(), std::atoi(ps["sample_rate"].GetString()));
        }

        // A stream without a language tag must report an empty string, not leave the member out.
        const char* language = "";
        if (ps.HasMember("tags") && ps["tags"].HasMember("language")) language = ps["tags"]["language"].GetString();
        EXPECT_STREQ(s["language"].GetString(), language);
        const rapidjson::Value& disposition = ps["disposition"];
        EXPECT_EQ(s["is_default"].GetBool(), disposition["default"].GetInt() != 0);
        EXPECT_EQ(s["is_forced"].GetBool(), disposition["forced"].GetInt() != 0);
        // The flags appear twice in the document, as booleans and as bits of the disposition mask.
        // Checking both against ffprobe keeps the two forms from drifting apart.
        EXPECT_EQ((s["disposition"].GetInt() & AV_DISPOSITION_DEFAULT) != 0, disposition["default"].GetInt() != 0);
        EXPECT_EQ((s["disposition"].GetInt() & AV_DISPOSITION_FORCED) != 0, disposition["forced"].GetInt() != 0);
    }
    EXPECT_GT(compared, 0);
}

// The primary subtitle chosen at open, from ffprobe's stream list: with
// "auto_select_forced" on (the default) the first subtitle stream flagged
// forced. When none is, `candidates` ends up with every subtitle stream:
// which of them FFmpeg's own search prefers is left to FFmpeg.
int forced_subtitle(const rapidjson::Value& streams, std::vector<int>* candidates) {
    for (const auto& ps : streams.GetArray()) {
        if (std::string(ps["codec_type"].GetString()) != "subtitle") continue;
        // Returning here can leave earlier unforced streams in `candidates`, so the caller may
        // rely on that list only when the result is negative.
        if (ps["disposition"]["forced"].GetInt()) return ps["index"].GetInt();
        candidates->push_back(ps["index"].GetInt());
    }
    // Returned both when no subtitle stream exists and when none is forced; an empty `candidates`
    // tells the first case from the second.
    return AVERROR_STREAM_NOT_FOUND;
}

// The selection at open is FFmpeg's default choice: the video and audio
// streams the ffmpeg tool maps by itself (one of each kind at most, so its
// rule and FFmpeg's best-stream search agree on these clips), and the forced
// subtitle. A kind the clip lacks holds the failure of that search. The
// selection queries answer the same.
TEST_P(MediaInfoClips, SelectionEqualsTheSelectionQueries) {
    NEED_CLIP(GetParam());
    const std::string path = media(GetParam());
    vt::ToolChoice tool;
    ASSERT_TRUE(vt::ffmpeg_default_choice(path, &tool));
    const std::string probe_text =
        vt::run("ffprobe -v error -show_streams -of json " + vt::quoted(path) + " 2>&1");
    rapidjson::Document probe;
    ASSERT_TRUE(parse_strict(probe_text.c_str(), probe));
    ASSERT_TRUE(probe.HasMember("streams"));
    // With two streams of a kind the tool's rule (largest picture, most
    // channels) and FFmpeg's search (default flag, frames seen, bitrate) may
    // part; this table's clips have one at most.
    int videos = 0, audios = 0;
    for (const auto& ps : probe["streams"].GetArray()) {
        videos += std::string(ps["codec_type"].GetString()) == "video";
        audios += std::string(ps["codec_type"].GetString()) == "audio";
    }
    // These are fatal because the comparison with the tool's choice means nothing once a kind has
    // two streams. A clip added to the table has to meet this limit.
    ASSERT_LE(videos, 1);
    ASSERT_LE(audios, 1);
    std::vector<int> unforced;
    const int forced = forced_subtitle(probe["streams"], &unforced);

    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    Info info;
    ASSERT_TRUE(read_info(e.get(), info));
    const rapidjson::Value& sel = info.doc["selection"];
    // The tool reports a missing kind as a negative number, which is mapped to the exact error
    // code the engine stores.
    const int want_video = tool.video < 0 ? AVERROR_STREAM_NOT_FOUND : tool.video;
    const int want_audio = tool.audio < 0 ? AVERROR_STREAM_NOT_FOUND : tool.audio;
    EXPECT_EQ(sel["video"].GetInt(), want_video);
    EXPECT_EQ(sel["audio"].GetInt(), want_audio);
    // With a forced stream its index is expected, and with no subtitles at all the error code,
    // both of which `forced` already holds. Only unforced streams leave a choice open: with
    // subtitles at 2 and 3, either passes but an error code does not.
    if (forced >= 0 || unforced.empty()) {
        EXPECT_EQ(sel["subtitle_primary"].GetInt(), forced);
    } else {
        EXPECT_NE(std::find(unforced.begin(), unforced.end(), sel["subtitle_primary"].GetInt()), unforced.end())
            << sel["subtitle_primary"].GetInt();
    }
    EXPECT_EQ(sel["video"].GetInt(), vorn_stream_selected(e.get(), "video"));
    EXPECT_EQ(sel["audio"].GetInt(), vorn_stream_selected(e.get(), "audio"));
    EXPECT_EQ(sel["subtitle_primary"].GetInt(), vorn_stream_selected(e.get(), "subtitle"));
    // Only the type is checked, since nothing here selects a secondary subtitle.
    EXPECT_TRUE(sel["subtitle_secondary"].IsInt());
}

// The generator turns "av.mkv" into "av_mkv", because GoogleTest allows only letters, digits and
// underscores in parameter names. Two clips that differ only in a dot and an underscore would
// collide.
INSTANTIATE_TEST_SUITE_P(MediaInfo, MediaInfoClips, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

TEST(MediaInfoSelection, AudioOnlyReportsTheSearchFailureForVideo) {
    NEED_CLIP("audio.m4a");
    Engine e(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    ASSERT_TRUE(e);
    Info info;
    ASSERT_TRUE(read_info(e.get(), info));
    // The member must hold the negative error code itself, not 0, which would be a valid stream
    // index and is in fact the audio stream below.
    EXPECT_EQ(info.doc["selection"]["video"].GetInt(), AVERROR_STREAM_NOT_FOUND);
    EXPECT_EQ(info.doc["selection"]["audio"].GetInt(), 0);
}

TEST(MediaInfoClose, KeepsTablesAndDropsStreams) {
    NEED_CLIP("av.mkv");
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    Info open;
    // Read before the close and kept as its own copy, so it can serve as the reference for what
    // must survive.
    ASSERT_TRUE(read_info(e.get(), open));
    vorn_close(e.get());
    Info closed;
    ASSERT_TRUE(read_info(e.get(), closed));
    const rapidjson::Document& d = closed.doc;
    EXPECT_EQ(member_names(d), kTopLevel);
    EXPECT_EQ(member_names(d["format"]), kFormatClosed);
    // Facts about the container itself are reset to empty strings and zeros, while their members
    // stay present.
    EXPECT_STREQ(d["format"]["format_name"].GetString(), "");
    EXPECT_STREQ(d["format"]["title"].GetString(), "");
    EXPECT_EQ(d["format"]["bitrate"].GetInt64(), 0);
    EXPECT_EQ(d["format"]["nb_streams"].GetInt(), 0);
    for (const char* group : {"video", "audio", "subtitle"}) EXPECT_TRUE(d[group].Empty()) << group;
    // The fixed counts here and for the attachments keep the equalities from passing with two
    // empty arrays.
    EXPECT_EQ(d["chapters"].Size(), 3u);
    // RapidJSON compares values deeply, so every title and time must be unchanged.
    EXPECT_EQ(d["chapters"], open.doc["chapters"]);
    EXPECT_EQ(d["attachments"].Size(), 1u);
    EXPECT_EQ(d["attachments"], open.doc["attachments"]);
    // The selection keeps its stream indices even though the stream arrays are now empty, so after
    // a close they must not be looked up there.
    EXPECT_EQ(d["selection"], open.doc["selection"]);
    EXPECT_EQ(d["duration_ticks"], open.doc["duration_ticks"]);
    EXPECT_EQ(d["format"]["duration_ticks"], open.doc["format"]["duration_ticks"]);
}

TEST(MediaInfoEscaping, ChapterTitleWithQuotesComesBackExactly) {
    NEED_CLIP("av.mkv");
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    Info info;
    ASSERT_TRUE(read_info(e.get(), info));
    ASSERT_EQ(info.doc["chapters"].Size(), 3u);
    EXPECT_STREQ(info.doc["chapters"][0]["title"].GetString(), "Opening");
    // The parser removes the escapes, so this shows that the title survives the round trip.
    EXPECT_STREQ(info.doc["chapters"][1]["title"].GetString(), "Middle \"part\"");
    EXPECT_STREQ(info.doc["chapters"][2]["title"].GetString(), "End");
    // The raw text is searched as well, to pin the form written: a backslash before each inner
    // quote and no space after the colon.
    EXPECT_NE(info.text.find(R"("title":"Middle \"part\"")"), std::string::npos);
}

// Control bytes, a backslash and a tab in a container and a chapter title,
// written into a copy of h264.mp4 through an FFmpeg metadata file. Two
// chapters, since a lone chapter is not listed.
TEST(MediaInfoEscaping, ControlBytesStayValidJson) {
    NEED_CLIP("h264.mp4");
    const vt::ScratchDir scratch("info");
    // Fatal, because with an empty path the files below would be written to the root directory.
    ASSERT_FALSE(scratch.path.empty());
    // The text below passes through two layers of escapes, first C++ and then the metadata format.
    // Four backslashes in the source are two in the file and one in the title.
    const std::string dir = scratch.path;
    // The metadata file escapes backslash and line feed with a backslash.
    vt::write_file(dir + "/meta.txt",
                   ";FFMETADATA1\n"
                   "title=a\"b\\\\c\td\x01" "e\\\nf\x1f\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                   "title=say \"hi\"\x02\\\nbye\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\n"
                   "title=plain\n");
    const std::string out = dir + "/titled.mkv";
    // The second input supplies only the title and the chapters, while all streams come from the
    // clip and are copied without encoding.
    vt::run("ffmpeg -v error -y -i " + vt::quoted(media("h264.mp4")) + " -i " + vt::quoted(dir + "/meta.txt") +
            " -map 0 -map_metadata 1 -map_chapters 1 -c copy " + vt::quoted(out) + " 2>&1");
    ASSERT_TRUE(file_has_bytes(out)) << "ffmpeg could not write the titled copy";
    {
        Engine e(vorn_open_path(out.c_str(), nullptr));
        ASSERT_TRUE(e);
        Info info;
        ASSERT_TRUE(read_info(e.get(), info));
        // The literal is split after \x01 because a hex escape takes every hex digit that follows,
        // and "\x01e" would be the single byte 0x1E.
        EXPECT_STREQ(info.doc["format"]["title"].GetString(), "a\"b\\c\td\x01" "e\nf\x1f");
        ASSERT_EQ(info.doc["chapters"].Size(), 2u);
        EXPECT_STREQ(info.doc["chapters"][0]["title"].GetString(), "say \"hi\"\x02\nbye");
        EXPECT_NE(info.text.find("\\u0001"), std::string::npos);
        EXPECT_NE(info.text.find("\\u000a"), std::string::npos);
        EXPECT_NE(info.text.find("\\u0009"), std::string::npos);
    }
}

TEST(MediaInfoRing, SeventeenthAnswerReusesTheFirstSlot) {
    NEED_CLIP("av.mkv");
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // The returned pointer refers to a slot in the engine's ring. It is kept to see when that slot
    // is written again, so no other query that answers from the ring may be added between the
    // calls in this test.
    const char* first = vorn_chapter_field(e.get(), 0, "start_ticks");
    ASSERT_STREQ(first, "0");
    std::vector<const char*> slots{first};
    // Fifteen more answers fill the ring. They ask for chapter 1, whose text "7000000" differs
    // from the first answer "0", so an early overwrite of slot 0 would show.
    for (int i = 1; i < 16; ++i) slots.push_back(vorn_chapter_field(e.get(), 1, "start_ticks"));
    EXPECT_STREQ(first, "0") << "sixteen answers fit in the ring";
    for (size_t i = 0; i < slots.size(); ++i)
        for (size_t j = i + 1; j < slots.size(); ++j) EXPECT_NE(slots[i], slots[j]) << i << " " << j;
    const char* seventeenth = vorn_chapter_field(e.get(), 2, "start_ticks");
    // Equal addresses show that the ring holds exactly 16 slots and wraps to the oldest one.
    EXPECT_EQ(seventeenth, first);
    // The old pointer now reads the start of chapter 2. A caller who needs an answer beyond the
    // next fifteen must copy it.
    EXPECT_STREQ(first, "14000000");
    // Only one slot was rewritten; the second answer keeps its text until an eighteenth arrives.
    EXPECT_STREQ(slots[1], "7000000");
}

}  // namespace
