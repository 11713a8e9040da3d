// Field queries and the shape of the information document: the answer
// ring, kind restrictions, the disposition word, chapter and attachment
// fields, the BT.2020 hint, and the documented member order.
#include <rapidjson/document.h>

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// Also where the answer counter wraps, after 2^32 answers.
TEST(FieldQuery, SeventeenthRingAnswerReusesTheFirstSlot) {
    // 0xFFFFFFF8 is eight below 2^32, so the second round carries the counter through zero midway
    // through the sixteen answers. The ring must not jump there, which holds because 16 divides
    // 2^32 evenly.
    for (const uint32_t start : {0u, 0xFFFFFFF8u}) {
        SCOPED_TRACE(start);
        Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
        ASSERT_TRUE(e);
        // The counter is set in the engine record itself, before the first query, since reaching
        // the wrap by asking would take billions of calls.
        e->answers.next = start;
        const char* first = vorn_stream_field(e.get(), "all", 0, "index");
        EXPECT_STREQ(first, "0");
        std::vector<const char*> slots{first};
        // Fifteen more answers fill the rest of the ring; i % 5 keeps the position inside the
        // clip's five streams.
        for (int i = 1; i < 16; ++i) slots.push_back(vorn_stream_field(e.get(), "all", i % 5, "index"));
        // Addresses are compared here, not texts: at i = 5, 10 and 15 the answer is "0" again, but
        // it has to sit in another slot.
        for (int i = 1; i < 16; ++i) EXPECT_NE(slots[i], first) << "sixteen distinct slots";
        EXPECT_STREQ(first, "0") << "still intact after fifteen more answers";
        // Position 3 is asked because its text differs from "0", so the overwritten slot shows
        // through the old pointer.
        const char* seventeenth = vorn_stream_field(e.get(), "all", 3, "index");
        EXPECT_EQ(seventeenth, first);
        // The pointer from the first call now reads the new text. A caller that needs an answer
        // for longer than fifteen further answers has to copy it.
        EXPECT_STREQ(first, "3");
    }
}

// Positions count within the kind asked for, while "index" is the stream's place in the file. Here
// the order is one video, one audio, two subtitles and one attachment, so subtitle 1 is stream 3.
TEST(FieldQuery, KindsRestrictFieldsAndTextsAreExact) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_stream_count(e.get(), "all"), 5);
    // A null kind counts the same streams as "all".
    EXPECT_EQ(vorn_stream_count(e.get(), nullptr), 5);
    EXPECT_EQ(vorn_stream_count(e.get(), "Video"), 0) << "letter case matters";
    EXPECT_EQ(vorn_stream_count(e.get(), "subtitle"), 2);
    // A field that does not belong to the kind gives an empty text, just like an unknown field
    // name or a position out of range, so the caller cannot tell these cases apart by the answer.
    EXPECT_STREQ(vorn_stream_field(e.get(), "audio", 0, "width"), "") << "video only";
    EXPECT_STRNE(vorn_stream_field(e.get(), "audio", 0, "bitrate"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "width"), "320");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "channel_layout"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "audio", 0, "channel_layout"), "stereo");
    // The word is the flag value in decimal, a slash, then the flag's name. The slash stays when
    // no flag is set, as in "0/" for the video.
    EXPECT_STREQ(vorn_stream_field(e.get(), "subtitle", 1, "disposition"), "64/forced");
    EXPECT_STREQ(vorn_stream_field(e.get(), "subtitle", 0, "disposition"), "1/default");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "disposition"), "0/");
    EXPECT_STREQ(vorn_stream_field(e.get(), "subtitle", 0, "language"), "eng");
    EXPECT_STREQ(vorn_stream_field(e.get(), "subtitle", 1, "is_forced"), "true");
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", 4, "kind"), "attachment");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "is_external"), "false");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "no_such_field"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 1, "codec"), "") << "no second video stream";
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", -1, "codec"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "data", 0, "codec"), "");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, nullptr), "");
    EXPECT_STREQ(vorn_stream_field(nullptr, "video", 0, "codec"), "");
    EXPECT_EQ(vorn_av_subtitle_count(e.get()), 2);
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), 1, "index"), 3);
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), 1, "image_type"), 0);
    // This track does have a language, "eng", yet the integer query answers 0 for it. Only the
    // positions outside the list, 2 and -1, give -1.
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), 0, "language"), 0);
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), 2, "index"), -1);
    EXPECT_EQ(vorn_av_subtitle_track(e.get(), -1, "index"), -1);
}

TEST(FieldQuery, ChapterAndAttachmentFieldsNeverAnswerEmptyForAValidPosition) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // The title comes back with its plain quote marks; no JSON escaping is applied to field
    // answers.
    EXPECT_STREQ(vorn_chapter_field(e.get(), 1, "title"), "Middle \"part\"");
    // Ticks are 100 ns units, so 7000000 is 0.7 s, and with the same duration this chapter ends at
    // 1.4 s.
    EXPECT_STREQ(vorn_chapter_field(e.get(), 1, "start_ticks"), "7000000");
    EXPECT_STREQ(vorn_chapter_field(e.get(), 1, "duration_ticks"), "7000000");
    EXPECT_STREQ(vorn_chapter_field(e.get(), 2, "anything"), "6000000") << "any other name gives the duration";
    EXPECT_STREQ(vorn_chapter_field(e.get(), 3, "title"), "");
    EXPECT_STREQ(vorn_attachment_field(e.get(), 0, "filename"), "note.txt");
    EXPECT_STREQ(vorn_attachment_field(e.get(), 0, "mimetype"), "text/plain");
    EXPECT_STREQ(vorn_attachment_field(e.get(), 0, "bytes"), "21");
    EXPECT_STREQ(vorn_attachment_field(e.get(), 0, "index"), "4");
    // An unknown name falls back to the stream index, so a misspelt field yields a plausible
    // number instead of an empty text.
    EXPECT_STREQ(vorn_attachment_field(e.get(), 0, "other"), "4");
    EXPECT_STREQ(vorn_attachment_field(e.get(), 1, "index"), "");
    // Closing does not free the record, which the Engine holder still owns. Chapters stay readable
    // afterwards, while stream fields turn empty even for a position that was valid before.
    vorn_close(e.get());
    EXPECT_STREQ(vorn_chapter_field(e.get(), 0, "title"), "Opening") << "answers after close";
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", 0, "codec"), "");
}

TEST(FieldQuery, PrimariesHintLooksAtTheFirstVideoStreamOnly) {
    NEED_CLIP("two_video.mkv");
    NEED_CLIP("bt2020.mkv");
    const std::string both = media("two_video.mkv"), bt2020 = media("bt2020.mkv");
    Engine two(vorn_open_path(both.c_str(), nullptr));
    Engine one(vorn_open_path(bt2020.c_str(), nullptr));
    ASSERT_TRUE(two && one);
    // This has to hold first: only when the second stream really is BT.2020 does the empty hint
    // below show that the second stream was ignored.
    ASSERT_STREQ(vorn_stream_field(two.get(), "video", 1, "color_primaries"), "bt2020");
    EXPECT_STREQ(vorn_video_primaries(two.get()), "");
    EXPECT_STREQ(vorn_video_primaries(one.get()), "MF_MT_VIDEO_PRIMARIES:MFVideoPrimaries_BT2020");
    EXPECT_STREQ(vorn_stream_field(one.get(), "video", 0, "hdr_format"), "hdr10");
    EXPECT_STREQ(vorn_video_primaries(nullptr), "");
}

// Member names of a JSON value, depth first, in document order.
void member_names(const rapidjson::Value& v, std::vector<std::string>& out) {
    if (v.IsObject()) {
        // RapidJSON keeps members in the order they were parsed, which is what makes the collected
        // list a check of order and not only of presence.
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
            out.emplace_back(it->name.GetString());
            member_names(it->value, out);
        }
    } else if (v.IsArray() && !v.Empty()) {
        // One element stands for the whole array, so the number of streams does not matter, but an
        // empty array adds no names. For example {"a":{"b":1},"c":[{"d":2},{"d":3}]} gives a, b,
        // c, d.
        member_names(v[0], out);
    }
}

TEST(MediaInfoShape, MembersComeInTheDocumentedOrderWithTheEngineLabels) {
    // The documented example: a Matroska file with one H.264 and one AAC stream.
    const char* example =
        R"({"format":{"format_name":"matroska,webm","title":"","duration_ticks":100000000,"bitrate":1500000,)"
        R"("start_time_ticks":0,"nb_streams":2,"probe_score":100,"iformat_long_name":"Matroska / WebM"},)"
        R"("chapters":[],"attachments":[],"video":[{"index":0,"codec":"h264","profile":100,"level":40,)"
        R"("width":1920,"height":1080,"sar":"1:1","dar":"16:9","rotation":0,"fps":25.000000,"pix_fmt":"yuv420p",)"
        R"("bits_per_raw_sample":8,"color_primaries":"bt709","color_trc":"bt709","color_space":"bt709",)"
        R"("color_range":"tv","hdr_format":"sdr","language":"und","bitrate":1350000,"disposition":1,)"
        R"("is_default":true,"is_forced":false,"is_external":false,"hw_accel":"unknown",)"
        R"("decoder":"ffmpeg_software","stream_index":0}],"audio":[{"index":1,"codec":"aac","profile":1,)"
        R"("level":-99,"channels":2,"channel_layout":"stereo","sample_rate":48000,"bits_per_sample":0,)"
        R"("language":"und","bitrate":128000,"disposition":1,"is_default":true,"is_forced":false,)"
        R"("is_external":false,"hw_accel":"unknown","decoder":"ffmpeg_software","stream_index":1}],)"
        R"("subtitle":[],"selection":{"video":0,"audio":1,"subtitle_primary":-1,"subtitle_secondary":-1},)"
        R"("duration_ticks":100000000,"bytes_read":0})";
    const std::string clip = media("example.mkv");
    // The streams are copied, not encoded again, and mapping video before audio gives them indexes
    // 0 and 1 as in the example. Colour tags and default flags are set to match it too.
    vt::run("ffmpeg -nostdin -v error -y -i " + vt::quoted(media("h264.mp4")) +
            " -map 0:v -map 0:a -c copy -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
            "-color_range tv -disposition:v default -disposition:a default " + vt::quoted(clip));
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::string text = vorn_info_json(e.get());
    rapidjson::Document want, got;
    want.Parse(example);
    got.Parse(text.c_str());
    // Both parses are checked before the walk, because a document that failed to parse has no
    // members to compare.
    ASSERT_FALSE(want.HasParseError());
    ASSERT_FALSE(got.HasParseError()) << text;
    std::vector<std::string> want_names, got_names;
    member_names(want, want_names);
    member_names(got, got_names);
    // Only names and their order are compared. Values such as bitrate and duration depend on the
    // clip and may differ from the example.
    EXPECT_EQ(got_names, want_names);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
    const auto& v = got["video"][0];
    EXPECT_STREQ(v["decoder"].GetString(), "ffmpeg_software");
    EXPECT_STREQ(v["hw_accel"].GetString(), "unknown");
    EXPECT_STREQ(v["hdr_format"].GetString(), "sdr");
    EXPECT_FALSE(v["is_external"].GetBool());
    EXPECT_STREQ(got["format"]["format_name"].GetString(), "matroska,webm");
    // The example shows -1 here, which the comparison of names does not look at; the value in the
    // document is FFmpeg's own negative code.
    EXPECT_EQ(got["selection"]["subtitle_primary"].GetInt(), AVERROR_STREAM_NOT_FOUND)
        << "a kind the source lacks keeps the value the selection holds";
    // The example's selection is the ffmpeg tool's own choice of one video
    // and one audio stream.
    vt::ToolChoice tool;
    ASSERT_TRUE(vt::ffmpeg_default_choice(clip, &tool));
    EXPECT_EQ(got["selection"]["video"].GetInt(), tool.video);
    EXPECT_EQ(got["selection"]["audio"].GetInt(), tool.audio);
    // The document and the direct query have to report the same selection.
    EXPECT_EQ(got["selection"]["video"].GetInt(), vorn_stream_selected(e.get(), "video"));
}

TEST(MediaInfoShape, NonFiniteFrameRateStaysJson) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // The setter accepts infinity, for which JSON has no number, so the value must be replaced
    // when it is written out. Both the document and the field query give 0 for it.
    ASSERT_EQ(vorn_set_fps_override(e.get(), 0, 1.0 / 0.0), VORN_OK);
    rapidjson::Document doc;
    doc.Parse(vorn_info_json(e.get()));
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(doc["video"][0]["fps"].GetDouble(), 0.0);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "0.000000");
    // A later finite override takes the place of the infinite one, and the text carries six
    // decimals.
    ASSERT_EQ(vorn_set_fps_override(e.get(), 0, 23.976), VORN_OK);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "23.976000");
    // Without an engine the answer is an empty object, so a host can still parse it.
    EXPECT_STREQ(vorn_info_json(nullptr), "{}");
}

}  // namespace

namespace {

// Colour tags written by the encoder, read back through the document and
// the field queries, against what ffprobe says of the same file.
TEST(MediaInfoShape, ColourTagsAndHdrFormatFollowFfprobe) {
    const struct {
        const char* name;
        const char* hdr;
    } cases[] = {{"pq.mkv", "hdr10"}, {"hlg.mkv", "hlg"}, {"sdr.mkv", "sdr"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NEED_CLIP(c.name);
        const std::string clip = media(c.name);
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_TRUE(e);
        rapidjson::Document doc;
        doc.Parse(vorn_info_json(e.get()));
        ASSERT_FALSE(doc.HasParseError());
        const auto& v = doc["video"][0];
        // ffprobe calls the transfer "color_transfer".
        for (const auto& [key, probe_key] : {std::pair{"color_primaries", "color_primaries"},
                                             std::pair{"color_trc", "color_transfer"},
                                             std::pair{"color_space", "color_space"}}) {
            // With csv=p=0 ffprobe prints the bare value and a line ending, which is stripped
            // below before comparing. Selecting v:0 matches the first entry of the document's
            // video array.
            std::string probed = vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=" +
                                         std::string(probe_key) + " -of csv=p=0 " + vt::quoted(clip));
            while (!probed.empty() && (probed.back() == '\n' || probed.back() == '\r')) probed.pop_back();
            // One side is a std::string, so this compares text and not addresses.
            EXPECT_EQ(probed, v[key].GetString()) << key;
            EXPECT_EQ(probed, vorn_stream_field(e.get(), "video", 0, key)) << key;
        }
        EXPECT_STREQ(v["hdr_format"].GetString(), c.hdr);
        // The field query answers to "hdr" here and to "hdr_format" in the primaries test above;
        // the document's member is "hdr_format".
        EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "hdr"), c.hdr);
    }
}

}  // namespace
