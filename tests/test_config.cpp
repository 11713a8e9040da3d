// Configuration: the defaults and their text, every key of the list written
// and read back, the typed lookups, the special readings of decoder_mode and
// hdr_support, the clamps, strict JSON reading, robustness against hostile
// text, and vorn_set_config / vorn_get_config on an engine record built by
// hand (no media needed, except for one clip whose information document is
// read under a host locale with a decimal comma).
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internals.h"
#include "test_support.h"

namespace {

// The configuration text of a record holding the defaults, byte for byte.
constexpr const char* kDefaultText =
    R"({"video":{"decoder_mode":0,"hdr_support":0,"system_decoder_h264_max_profile":100,"system_decoder_h264_max_level":41,"system_decoder_hevc_max_profile":2,"system_decoder_hevc_max_level":-1,"output_allow_nv12":true,"output_allow_iyuv":false,"output_allow_10bit":true,"output_allow_bgra8":false,"max_decoder_threads":0,"default_stream_name":"Video Stream","ffmpeg_video_filters":"","frames_per_second_override":0.000000})"
    R"(,"audio":{"system_decoder_mp3":false,"system_decoder_aac":false,"max_decoder_threads":2,"default_stream_name":"Audio Stream","ffmpeg_audio_filters":"","downmix_to_stereo":false})"
    R"(,"subtitles":{"auto_select_forced":true,"override_styles":false,"use_embedded_fonts":true,"prevent_modified_duration_overlap":true,"modified_duration_gap_ms":120,"default_delay_ticks":0,"minimum_duration_ticks":0,"max_font_cache_size":16})"
    R"(,"general":{"auto_extend_duration":true,"skip_errors":50,"max_supported_playback_rate":4.000,"file_stream_read_size":16384,"read_ahead_buffer_enabled":false,"read_ahead_buffer_size":104857600,"fast_seek":true,"fast_seek_clean_audio":true,"fast_seek_smart_stream_switching":true,"keep_metadata_on_media_source_closed":true,"keep_open":true,"queue_max_packets":12,"queue_max_frames":8,"open_timeout_ms":0}})";

// Turns a record into its JSON text so that tests can compare records as strings. The text is
// copied into a std::string while the buffer still exists, and the buffer is freed before
// returning. A buffer without data gives an empty string, because building a std::string from a
// null pointer is undefined.
std::string to_json(const vorn_cfg& c) {
    vorn_buf b;
    vorn_buf_init(&b);
    vorn_cfg_to_json(&c, &b);
    std::string text = b.data ? b.data : "";
    vorn_buf_free(&b);
    return text;
}

// Returns a fresh record by value, so each test can change its own copy without affecting
// another's starting point.
vorn_cfg defaults() {
    vorn_cfg c;
    vorn_cfg_defaults(&c);
    return c;
}

// Parses `text` onto a copy of `start` and checks it was accepted.
vorn_cfg parsed(const std::string& text, const vorn_cfg& start = defaults()) {
    // Works on a copy, so `start` can serve several parses in one test. The check is EXPECT
    // because a fatal ASSERT needs a function returning void. After a failed parse the caller
    // therefore still gets a record and goes on. The message shows only the first 200 characters,
    // since some callers pass numbers of 100000 digits.
    vorn_cfg c = start;
    EXPECT_EQ(vorn_cfg_parse(&c, text.c_str()), VORN_OK) << text.substr(0, 200);
    return c;
}

// True when parsing refuses `text` and leaves every byte of `c` as it was.
::testing::AssertionResult refused_unchanged(vorn_cfg& c, const std::string& text) {
    // The snapshot is taken with memcpy and compared with memcmp, so padding and the bytes after a
    // string's terminator count as well. A plain assignment need not copy padding, which could
    // make two equal records look different.
    vorn_cfg before;
    memcpy(&before, &c, sizeof c);
    const int rc = vorn_cfg_parse(&c, text.c_str());
    // The result code is judged first: a text that was accepted fails here with its code, even
    // when it happened to change nothing.
    if (rc != VORN_E_INVALID) return ::testing::AssertionFailure() << "result " << rc;
    if (memcmp(&before, &c, sizeof c) != 0) return ::testing::AssertionFailure() << "record changed";
    return ::testing::AssertionSuccess();
}

// Builds the deeply nested texts of the robustness tests. Reserving the full length first avoids
// growing the string again and again when `n` is 100000.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- ConfigJson: defaults, writing, round trips, groups ----------------------

TEST(ConfigJson, DefaultsWriteTheDocumentedTextExactly) {
    // Compares byte for byte, so a change in key order, number of decimals or spacing fails here
    // as well as a changed default. The reals must keep their decimal point: read back, 4.000 is a
    // real, while a plain 4 would be an integer and store 0.0.
    EXPECT_EQ(to_json(defaults()), kDefaultText);
}

// Starts from two opposite fillings, 0xA5 and 0. If the defaults left a single byte unwritten,
// padding included, the first record would still hold 0xA5 there and the comparison would fail.
// The whole-record memcmp checks in this file rely on this.
TEST(ConfigJson, DefaultsZeroEveryByteOutsideTheFields) {
    vorn_cfg dirty;
    memset(&dirty, 0xA5, sizeof dirty);
    vorn_cfg_defaults(&dirty);
    vorn_cfg clean;
    memset(&clean, 0, sizeof clean);
    vorn_cfg_defaults(&clean);
    EXPECT_EQ(memcmp(&dirty, &clean, sizeof dirty), 0);
}

// Starts from a record where an integer, a filter and a general key differ from the defaults, so a
// key that was written but not read back would keep its changed value and show in the final text.
TEST(ConfigJson, DefaultTextReadsBackOntoChangedRecordAsDefaults) {
    const vorn_cfg changed = parsed(
        R"({"video":{"decoder_mode":2,"ffmpeg_video_filters":"yadif"},"general":{"skip_errors":3}})");
    EXPECT_EQ(to_json(parsed(kDefaultText, changed)), kDefaultText);
}

TEST(ConfigJson, WrittenTextReadsBackToTheSameText) {
    vorn_cfg c = defaults();
    c.decoder_mode = -7;
    c.hdr_support = 42;
    c.system_decoder_h264_max_profile = INT32_MIN;
    c.system_decoder_hevc_max_level = INT32_MAX;
    c.output_allow_nv12 = 0;
    c.output_allow_bgra8 = 1;
    c.video_max_decoder_threads = 8;
    vorn_copy_text(c.video_default_stream_name, sizeof c.video_default_stream_name, "Vid\xC3\xA9o \"main\"");
    vorn_copy_text(c.ffmpeg_video_filters, sizeof c.ffmpeg_video_filters, "scale=640:-2,drawtext=text='a\\:b'\t\x01");
    c.frames_per_second_override = 23.976;
    c.audio_max_decoder_threads = -1;
    vorn_copy_text(c.audio_default_stream_name, sizeof c.audio_default_stream_name, "");
    vorn_copy_text(c.ffmpeg_audio_filters, sizeof c.ffmpeg_audio_filters, "volume=0.5\n\x7F");
    c.downmix_to_stereo = 1;
    c.system_decoder_mp3 = 1;
    c.default_delay_ticks = INT64_MIN;
    c.minimum_duration_ticks = INT64_MAX;
    c.max_supported_playback_rate = -0.125;
    c.read_ahead_buffer_size = -1;
    c.queue_max_packets = 1;
    // 2 to the power of 32: its low 32 bits are all zero, so a path through a 32-bit integer would
    // turn it into 0.
    c.open_timeout_ms = 4294967296;
    const std::string first = to_json(c);
    const vorn_cfg back = parsed(first);
    EXPECT_EQ(to_json(back), first);
    EXPECT_STREQ(back.ffmpeg_video_filters, c.ffmpeg_video_filters);
    EXPECT_EQ(back.default_delay_ticks, INT64_MIN);
    // Exact equality holds because 23.976000 in the text is read as the same double that the
    // literal 23.976 gives.
    EXPECT_EQ(back.frames_per_second_override, 23.976);
}

// Follows one value through both directions. The JSON escapes decode to drawtext=text="a\b" with a
// single backslash, the writer has to escape both quotes and the backslash again, and a second
// read must give the same bytes as the first.
TEST(ConfigJson, FilterWithQuoteAndBackslashIsWrittenEscapedAndReadsBack) {
    const vorn_cfg c = parsed(R"({"video":{"ffmpeg_video_filters":"drawtext=text=\"a\\b\""}})");
    EXPECT_STREQ(c.ffmpeg_video_filters, "drawtext=text=\"a\\b\"");
    const std::string text = to_json(c);
    EXPECT_NE(text.find(R"("ffmpeg_video_filters":"drawtext=text=\"a\\b\"",)"), std::string::npos) << text;
    EXPECT_STREQ(parsed(text).ffmpeg_video_filters, c.ffmpeg_video_filters);
}

// Takes printf's own output as the reference, for a negative zero, tiny values near the rounding
// step of the last decimal and the largest double. One value goes into both real keys, because one
// is written with six decimals and the other with three.
TEST(ConfigJson, RealsAreWrittenWithSixAndThreeDecimalsAsPrintfDoes) {
    for (const double v : {0.0, -0.0, 23.976, 0.0000005, 0.0000015, -1.25, 1e300,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        vorn_cfg c = defaults();
        c.frames_per_second_override = v;
        c.max_supported_playback_rate = v;
        // The largest double has 309 digits before the point. With the quoted key, the point, six
        // decimals and the closing brace that comes to 346 characters, so 400 bytes hold it
        // without a cut.
        char fps[400];
        char rate[400];
        // The closing brace is part of the expected text, because this key ends the video group
        // while the optional output keys hold their defaults. It also shows that no further digit
        // follows. The rate below ends in a comma instead, since another key comes after it.
        snprintf(fps, sizeof fps, "\"frames_per_second_override\":%.6f}", v);
        snprintf(rate, sizeof rate, "\"max_supported_playback_rate\":%.3f,", v);
        const std::string text = to_json(c);
        EXPECT_NE(text.find(fps), std::string::npos) << fps;
        EXPECT_NE(text.find(rate), std::string::npos) << rate;
    }
}

// The process's LC_NUMERIC switched to a locale compiled into `dir`, for as
// long as the object lives; LOCPATH and the "C" locale come back afterwards,
// also when an assertion ends the test early.
class NumericLocale {
public:
    // The old LOCPATH is copied into a string, because the pointer from getenv may no longer be
    // valid once setenv replaces the variable.
    NumericLocale(const std::string& dir, const char* name) {
        if (const char* old = getenv("LOCPATH")) old_locpath_ = old;
        // glibc reads LOCPATH at setlocale time and then looks there before
        // its own archive.
        setenv("LOCPATH", dir.c_str(), 1);
        // setlocale returns null and leaves the locale as it was when it cannot load `name`. The
        // constructor cannot report that itself, so the test has to ask active() before relying on
        // the comma.
        active_ = setlocale(LC_NUMERIC, name) != nullptr;
    }
    // Undoes both changes whether or not the locale was entered. LC_NUMERIC goes back to "C", the
    // locale a program starts in, and not to a saved earlier value, so an object created under
    // some other locale would not restore it.
    ~NumericLocale() {
        setlocale(LC_NUMERIC, "C");
        if (old_locpath_)
            setenv("LOCPATH", old_locpath_->c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    // Not copyable: a copy would put the environment and the locale back at its own end, while the
    // first object is still in use.
    NumericLocale(const NumericLocale&) = delete;
    NumericLocale& operator=(const NumericLocale&) = delete;
    bool active() const { return active_; }

private:
    // Empty when LOCPATH was not set at all, which differs from being set to an empty string: the
    // destructor removes the variable in the first case and writes it back in the second.
    std::optional<std::string> old_locpath_;
    bool active_ = false;
};

// The raw text of the first "fps" member of an information document, up to
// the next member: a decimal comma stays inside the value, where a parser
// would take it for the end of the number.
std::string fps_member(const std::string& info) {
    const std::string key = "\"fps\":";
    const size_t at = info.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    // Takes the nearer of the two possible ends. For "fps":25,000,"x" the comma before 000 is not
    // followed by a quote, so the value comes out as 25,000 and the wrong separator becomes
    // visible. If neither end is found, both searches give npos and substr takes the rest of the
    // text.
    const size_t end = std::min(info.find(",\"", from), info.find('}', from));
    return info.substr(from, end - from);
}

// A host may switch the process to a locale with a decimal comma; the
// configuration text stays JSON, reals still read with a point, and the
// information document and the field answers write the frame rate as under
// "C". Such a locale need not be installed on the machine: German is
// compiled from the sources of the locales package into a scratch directory.
// Without it the test would prove nothing, so failing to build or enter it
// is a failure.
TEST(ConfigJson, HostLocaleWithDecimalCommaChangesNothing) {
    NEED_CLIP("av.mkv");
    const vt::ScratchDir dir("locale");
    ASSERT_FALSE(dir.path.empty());
    ASSERT_NE(vt::run("command -v localedef"), "") << "localedef (libc-bin) is missing";
    // The shell line appends the exit status to the output, because the string is all that the
    // test examines. Messages of localedef go into the same string and so appear in the failure
    // text.
    const std::string built =
        vt::run("localedef -i de_DE -f UTF-8 " + vt::quoted(dir.file("de_DE.UTF-8")) + " 2>&1; echo \"rc=$?\"");
    ASSERT_NE(built.find("rc=0\n"), std::string::npos) << "localedef: " << built;

    // One engine answers before and during the locale change, so the locale is the only thing that
    // differs between the two sets of answers.
    const vt::Engine e(vorn_open_path(vt::media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::string info_c = vorn_info_json(e.get());
    const std::string field_c = vorn_stream_field(e.get(), "video", 0, "fps");
    // Without a frame rate in the first document, the later comparison would set one empty string
    // against another and pass without showing anything.
    ASSERT_NE(fps_member(info_c), "") << info_c;

    vorn_cfg c = defaults();
    // Begins as a failure code, so VORN_OK at the end can only come from the parse inside the
    // block.
    int rc = VORN_E_INVALID;
    std::string text, info_comma, field_comma;
    {
        // The object's scope is the time spent under the comma locale. The calls inside only
        // collect results, which are judged after the block under "C". The two assertions here are
        // the exception: they show that the locale was entered and does use a comma, and if one
        // ends the test the destructor still restores everything.
        const NumericLocale comma(dir.path, "de_DE.UTF-8");
        ASSERT_TRUE(comma.active()) << "setlocale refused de_DE.UTF-8 from " << dir.path;
        ASSERT_STREQ(localeconv()->decimal_point, ",");
        // A locale-dependent strtod would stop at the point in 25.5 and give 25, since this locale
        // expects a comma there. The half is what makes such a reading visible.
        rc = vorn_cfg_parse(&c, R"({"video":{"frames_per_second_override":25.5}})");
        text = to_json(defaults());
        info_comma = vorn_info_json(e.get());
        field_comma = vorn_stream_field(e.get(), "video", 0, "fps");
    }
    ASSERT_STREQ(localeconv()->decimal_point, ".") << "the C locale is back";
    EXPECT_EQ(rc, VORN_OK);
    EXPECT_EQ(c.frames_per_second_override, 25.5);
    EXPECT_EQ(text, kDefaultText);

    const std::string fps = fps_member(info_comma);
    // Equality with the first answer comes with two direct checks for a point and against a comma,
    // so a first answer that already had the wrong form cannot hide the problem.
    EXPECT_EQ(fps, fps_member(info_c));
    EXPECT_NE(fps.find('.'), std::string::npos) << fps;
    EXPECT_EQ(fps.find(','), std::string::npos) << fps;
    EXPECT_EQ(field_comma, field_c);
    EXPECT_EQ(info_comma, info_c) << "nothing else in the document follows the locale either";
}

// Each limit is tried below and exactly at its edge: 100 becomes 1024, and 0 and -3 become 1,
// while 1024 and 1 stay as they are. The largest 32-bit number for queue_max_frames also stays, so
// that key is not capped from above.
TEST(ConfigJson, ClampsRaiseTooSmallValues) {
    const vorn_cfg c =
        parsed(R"({"general":{"file_stream_read_size":100,"queue_max_packets":0,"queue_max_frames":-3}})");
    EXPECT_EQ(c.file_stream_read_size, 1024);
    EXPECT_EQ(c.queue_max_packets, 1);
    EXPECT_EQ(c.queue_max_frames, 1);
    const vorn_cfg edge =
        parsed(R"({"general":{"file_stream_read_size":1024,"queue_max_packets":1,"queue_max_frames":2147483647}})");
    EXPECT_EQ(edge.file_stream_read_size, 1024);
    EXPECT_EQ(edge.queue_max_packets, 1);
    EXPECT_EQ(edge.queue_max_frames, INT32_MAX);
}

// The low values come from the record and not from the text. An empty object names no key at all,
// yet 5, -1 and 0 become 1024, 1 and 1, so the limits are applied to the record after every
// accepted object.
TEST(ConfigJson, ClampsRunOnEveryAcceptedTextEvenWithoutTheGeneralGroup) {
    vorn_cfg start = defaults();
    start.file_stream_read_size = 5;
    start.queue_max_packets = -1;
    start.queue_max_frames = 0;
    const vorn_cfg c = parsed("{}", start);
    EXPECT_EQ(c.file_stream_read_size, 1024);
    EXPECT_EQ(c.queue_max_packets, 1);
    EXPECT_EQ(c.queue_max_frames, 1);
}

// Null and empty text return before the limits are applied, unlike "{}" in the test above: a
// queue_max_frames of 0 stays 0 here and would become 1 there.
TEST(ConfigJson, NullOrEmptyTextChangesNothing) {
    vorn_cfg c = defaults();
    c.queue_max_frames = 0;  // not clamped: nothing was read
    EXPECT_EQ(vorn_cfg_parse(&c, nullptr), VORN_OK);
    EXPECT_EQ(vorn_cfg_parse(&c, ""), VORN_OK);
    EXPECT_EQ(c.queue_max_frames, 0);
}

// A start with a filter and an unusual thread count in both groups. It lets a test tell three
// outcomes apart: only the filter was emptied, the whole group was reset, or nothing was touched.
const char* const kWithFilters =
    R"({"video":{"ffmpeg_video_filters":"yadif","max_decoder_threads":3},)"
    R"("audio":{"ffmpeg_audio_filters":"volume=2","max_decoder_threads":5}})";

// Filters follow another rule than the rest: a group that is present but does not name its filter
// empties it, while its other keys keep their values. A caller who sends {"video":{}} therefore
// drops "yadif" but keeps the 3 threads, and the audio group is not affected.
TEST(ConfigJson, PresentGroupWithoutFilterKeyEmptiesOnlyThatFilter) {
    const vorn_cfg start = parsed(kWithFilters);
    const vorn_cfg c = parsed(R"({"video":{}})", start);
    EXPECT_STREQ(c.ffmpeg_video_filters, "");
    EXPECT_EQ(c.video_max_decoder_threads, 3);
    EXPECT_STREQ(c.ffmpeg_audio_filters, "volume=2");
    vorn_cfg expected = start;
    // Ending the string at its first byte is enough, because the records are compared as text and
    // the bytes behind the terminator are not written.
    expected.ffmpeg_video_filters[0] = '\0';
    EXPECT_EQ(to_json(c), to_json(expected));

    const vorn_cfg audio = parsed(R"({"audio":{"downmix_to_stereo":true}})", start);
    EXPECT_STREQ(audio.ffmpeg_audio_filters, "");
    EXPECT_STREQ(audio.ffmpeg_video_filters, "yadif");
}

// The counterpart of the test above: other groups are present, but video and audio are missing, so
// both filters stay.
TEST(ConfigJson, AbsentGroupKeepsItsFilter) {
    const vorn_cfg start = parsed(kWithFilters);
    const vorn_cfg c = parsed(R"({"subtitles":{},"general":{"keep_open":false}})", start);
    EXPECT_STREQ(c.ffmpeg_video_filters, "yadif");
    EXPECT_STREQ(c.ffmpeg_audio_filters, "volume=2");
}

// A group given as an array, number, null or string counts as absent and not as an empty object.
// The filters are the proof: an empty object would have cleared them.
TEST(ConfigJson, GroupWhoseValueIsNotAnObjectIsSkipped) {
    const vorn_cfg start = parsed(kWithFilters);
    const vorn_cfg c = parsed(R"({"video":[{"max_decoder_threads":9}],"audio":5,"subtitles":null,"general":"x"})",
                              start);
    EXPECT_EQ(to_json(c), to_json(start));
}

// The first member wins even when the second has another type: "sw" gives decoder_mode 2, and the
// integer 1 after it is ignored. This matters for the keys that accept both names and integers,
// where a separate search by type could pick the later member.
TEST(ConfigJson, FirstOccurrenceOfADuplicateKeyCounts) {
    const vorn_cfg c = parsed(
        R"({"general":{"skip_errors":1,"skip_errors":2},)"
        R"("video":{"decoder_mode":"sw","decoder_mode":1,"hdr_support":"none","hdr_support":1,)"
        R"("default_stream_name":"first","default_stream_name":"second"}})");
    EXPECT_EQ(c.skip_errors, 1);
    EXPECT_EQ(c.decoder_mode, 2);
    EXPECT_EQ(c.hdr_support, 2);
    EXPECT_STREQ(c.video_default_stream_name, "first");
}

// Groups with the same name are not merged and the last does not win: the 3 of the first group is
// kept and the 5 is never read.
TEST(ConfigJson, FirstOccurrenceOfADuplicateGroupCounts) {
    EXPECT_EQ(parsed(R"({"video":{"max_decoder_threads":3},"video":{"max_decoder_threads":5}})")
                  .video_max_decoder_threads,
              3);
    // The first member decides even when it is not an object: the group is skipped.
    const vorn_cfg c = parsed(R"({"video":1,"video":{"max_decoder_threads":5,"ffmpeg_video_filters":"x"}})",
                              parsed(kWithFilters));
    // This 3 comes from the starting record, as the first "video" is a number and ends the search.
    // The second one is neither read for its threads nor able to replace the filter.
    EXPECT_EQ(c.video_max_decoder_threads, 3);
    EXPECT_STREQ(c.ffmpeg_video_filters, "yadif");
}

// Names must match exactly: capitals and a trailing space both make a name unknown, for groups as
// well as for keys, and a known key at the top level outside its group is ignored too. The video
// group is present without a filter key, which empties the filter, but that is already its
// default.
TEST(ConfigJson, UnknownKeysAndGroupsAndOtherLetterCaseAreIgnored) {
    const vorn_cfg c = parsed(
        R"({"Video":{"decoder_mode":2},"extra":{"skip_errors":1},"general ":{"skip_errors":2},)"
        R"("video":{"Decoder_Mode":3,"unknown":[1,{"a":null}],"max_decoder_threads ":4},)"
        R"("audio":{"ffmpeg_audio_filters":"","MAX_DECODER_THREADS":9},"skip_errors":5})");
    EXPECT_EQ(to_json(c), kDefaultText);
}

// The text is valid JSON with values of the wrong kind, which is not a reason to refuse it. Each
// such key falls back to what the record held, so starting from the defaults the written text is
// unchanged.
TEST(ConfigJson, WrongValueTypesAreNeverAnError) {
    vorn_cfg c = defaults();
    EXPECT_EQ(vorn_cfg_parse(&c, R"({"video":{"decoder_mode":{},"output_allow_nv12":"yes"},)"
                                 R"("general":{"skip_errors":[50],"fast_seek":null}})"),
              VORN_OK);
    EXPECT_EQ(to_json(c), kDefaultText);
}

// The output keys beyond the original set: absent from the text while they
// hold their defaults, written at the end of the video group when set.
TEST(ConfigJson, OutputKeysAreWrittenOnlyWhenSet) {
    // Naming a key in the input does not make it appear in the output; only a value that differs
    // from its default does.
    vorn_cfg c = parsed(
        R"({"video":{"output_allow_rgb24":false,"output_width":0,"output_height":0,"output_interpolation":"bilinear"}})");
    EXPECT_EQ(to_json(c), kDefaultText);
    // Parsed onto fresh defaults again. The width is not given and stays 0, so the expected text
    // below has the height directly followed by the interpolation, with no output_width between
    // them.
    c = parsed(R"({"video":{"output_height":224,"output_interpolation":"lanczos"}})");
    EXPECT_EQ(c.output_height, 224);
    EXPECT_EQ(c.output_interpolation, VORN_INTERP_LANCZOS);
    const std::string text = to_json(c);
    EXPECT_NE(text.find(R"("frames_per_second_override":0.000000,"output_height":224,)"
                        R"("output_interpolation":"lanczos"},"audio")"),
              std::string::npos)
        << text;
    EXPECT_EQ(to_json(parsed(text)), text);
}

// Every name of FFmpeg's scale flags is taken; any other value of the
// interpolation leaves it as it was, and a negative size reads as 0.
TEST(ConfigJson, OutputInterpolationTakesOnlyItsNamesAndSizesNotBelowZero) {
    // Pairs each accepted spelling with its constant. The loop below uses each pair twice: for
    // reading the name, and for checking whether the writer puts it back.
    const std::pair<const char*, int32_t> names[] = {
        {"neighbor", VORN_INTERP_NEIGHBOR}, {"fast_bilinear", VORN_INTERP_FAST_BILINEAR},
        {"bilinear", VORN_INTERP_BILINEAR}, {"bicubic", VORN_INTERP_BICUBIC},
        {"area", VORN_INTERP_AREA},         {"lanczos", VORN_INTERP_LANCZOS},
        {"gauss", VORN_INTERP_GAUSS},       {"spline", VORN_INTERP_SPLINE}};
    for (const auto& [name, value] : names) {
        const vorn_cfg c =
            parsed(std::string(R"({"video":{"output_interpolation":")") + name + "\"}}");
        EXPECT_EQ(c.output_interpolation, value) << name;
        // The default is not written.
        EXPECT_EQ(to_json(c).find(std::string("\"output_interpolation\":\"") + name + "\"") != std::string::npos,
                  value != VORN_INTERP_BILINEAR)
            << name;
    }
    vorn_cfg start = defaults();
    // Starts from a value that is not the default, so keeping the old value and falling back to
    // bilinear give different results.
    start.output_interpolation = VORN_INTERP_AREA;
    for (const char* bad : {R"("Bicubic")", R"("cubic")", R"("")", R"("bilinear ")", "3", "true", "null",
                            R"(["area"])"}) {
        const vorn_cfg c = parsed(std::string(R"({"video":{"output_interpolation":)") + bad + "}}", start);
        EXPECT_EQ(c.output_interpolation, VORN_INTERP_AREA) << bad;
    }
    // The two negative sizes include the smallest 32-bit integer, which has no positive
    // counterpart: it has to become 0 by comparison, since negating it would overflow.
    const vorn_cfg sizes = parsed(R"({"video":{"output_width":-5,"output_height":-2147483648}})");
    EXPECT_EQ(sizes.output_width, 0);
    EXPECT_EQ(sizes.output_height, 0);
}

// Names a table case after its own name field.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    // GoogleTest puts this after the suite name, so it must be unique within one table and hold
    // only letters, digits and underscores. For configuration keys the name is the record's field
    // and not the JSON key, since "max_decoder_threads" occurs in both the video and the audio
    // group.
    return p.param.name;
}

// ---- ConfigKeys: every key of the list in config.h, written and read back ----

// Compares two records field by field over the whole list of keys; reals
// exactly (the values used here are written without rounding).
void same_field(const char* name, int32_t a, int32_t b, std::string* diff) {
    // Appends a line instead of stopping, so one failed comparison lists every field that differs.
    // The overloads below do the same for the other field types.
    if (a != b) *diff += std::string(name) + ": " + std::to_string(a) + " vs " + std::to_string(b) + "\n";
}
void same_field(const char* name, int64_t a, int64_t b, std::string* diff) {
    if (a != b) *diff += std::string(name) + ": " + std::to_string(a) + " vs " + std::to_string(b) + "\n";
}
void same_field(const char* name, double a, double b, std::string* diff) {
    char text[80];
    // Seventeen significant digits are enough to tell any two different doubles apart in the
    // message. The comparison itself is by value, so 0.0 and -0.0 count as equal here.
    snprintf(text, sizeof text, ": %.17g vs %.17g\n", a, b);
    if (a != b) *diff += name + std::string(text);
}
template <size_t N>
void same_field(const char* name, const char (&a)[N], const char (&b)[N], std::string* diff) {
    // Both arguments are arrays of the same size, as the two records have the same field. Only the
    // text up to the terminator is compared, so leftovers from an earlier, longer string do not
    // count as a difference.
    if (strcmp(a, b) != 0) *diff += std::string(name) + ": \"" + a + "\" vs \"" + b + "\"\n";
}

::testing::AssertionResult same_record(const vorn_cfg& a, const vorn_cfg& b) {
    // Collects the differences of all fields; an empty string at the end means the records are
    // equal.
    std::string diff;
// One macro serves all kinds of keys: it uses only the field name and lets overload resolution
// choose the comparison from the field's type. The remaining arguments of a list entry are
// swallowed by the dots.
#define SAME_FIELD(group, field, ...) same_field(#field, a.field, b.field, &diff);
    // The list takes one macro for each of its seven kinds of key. Because the fields come from
    // the list itself, a key added there is compared here without a change to this function.
    VORN_CFG_KEYS(SAME_FIELD, SAME_FIELD, SAME_FIELD, SAME_FIELD, SAME_FIELD, SAME_FIELD, SAME_FIELD)
#undef SAME_FIELD
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff;
}

// A value unlike the default, of each kind: one that the floor of an INT32
// key keeps, beyond 32 bits for INT64, and a real its decimals hold exactly.
int32_t changed_int32(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) ^ 0x5EADBEEFu); }
// The pattern has bits set above the lower 32, so losing the upper half would be noticed. For a
// default of 0 the result is -81985529216486896. The work is done on unsigned values, and XOR with
// a nonzero pattern can never give the old value back.
int64_t changed_int64(int64_t v) {
    return static_cast<int64_t>(static_cast<uint64_t>(v) ^ 0xFEDCBA9876543210u);
}
// The fraction .125 is exact in binary and needs just three decimals, so it survives both real
// formats. A default of 4.0 becomes -1238.125, which also checks that the sign is written and
// read.
double changed_real(double v) { return -(v + 1234.125); }

// One row for each configuration key. `change` is a plain function pointer that sets only this
// key's field to a value other than its default, which is why the lambdas in the macros below
// capture nothing.
struct KeyCase {
    const char* name;  // the field
    const char* group;
    const char* key;
    void (*change)(vorn_cfg&);
};

// GoogleTest uses this when it shows the parameter of a test; without it the row would be printed
// as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.group << "." << c.key; }

// Each of these macros turns a list entry into one table row with a trailing comma, so the list
// expands straight into an array initializer. The new value is derived from the entry's own
// default: a queue_max_packets default of 12 becomes 1588444899, well above its floor of 1. The
// top bit of the pattern is clear, so the sign of the default is kept.
#define CHANGE_INT32(grp, field, key, fallback, ...) \
    {#field, #grp, key, [](vorn_cfg& c) { c.field = changed_int32(fallback); }},
// Same form as the 32-bit macro, but with the 64-bit pattern, so the text must carry more digits
// than a 32-bit integer can hold.
#define CHANGE_INT64(grp, field, key, fallback, ...) \
    {#field, #grp, key, [](vorn_cfg& c) { c.field = changed_int64(fallback); }},
// A flag has only one other value, so its default is negated. The parentheses keep the negation
// correct for a default written as an expression.
#define CHANGE_FLAG(grp, field, key, fallback, ...) \
    {#field, #grp, key, [](vorn_cfg& c) { c.field = !(fallback); }},
// Quotes, a backslash, a control byte and a two-byte character, so that the
// writer's escapes are read back too.
#define CHANGE_TEXT(grp, field, key, fallback, ...) \
    {#field, #grp, key,                             \
     [](vorn_cfg& c) { vorn_copy_text(c.field, sizeof c.field, "\"" #field "\" \\ \t \xC3\xA9"); }},
// Covers both real keys, whatever number of decimals their list entries ask for, because the
// changed value needs no more than three.
#define CHANGE_FIXED(grp, field, key, fallback, ...) \
    {#field, #grp, key, [](vorn_cfg& c) { c.field = changed_real(fallback); }},
// The next name of the list (no default is its last).
#define CHANGE_NAME(grp, field, key, fallback, ...) \
    {#field, #grp, key, [](vorn_cfg& c) { c.field = (fallback) + 1; }},

// Expands the list once more, now into test rows. The order of the arguments must match the kinds
// of the list; CHANGE_INT32 stands at two places, since the fourth kind is also changed like a
// 32-bit integer. A key added to the list gets its own test here.
const KeyCase kKeyCases[] = {
    VORN_CFG_KEYS(CHANGE_INT32, CHANGE_INT64, CHANGE_FLAG, CHANGE_INT32, CHANGE_TEXT, CHANGE_FIXED,
                  CHANGE_NAME)};

#undef CHANGE_INT32
#undef CHANGE_INT64
#undef CHANGE_FLAG
#undef CHANGE_TEXT
#undef CHANGE_FIXED
#undef CHANGE_NAME

class ConfigKeys : public ::testing::TestWithParam<KeyCase> {};

// The key alone differs from the defaults; read back onto the defaults, the
// written text changes that field and no other.
TEST_P(ConfigKeys, WrittenValueReadsBackIntoTheSameFieldOnly) {
    vorn_cfg changed = defaults();
    GetParam().change(changed);
    // Confirms that the change took effect. If a row left its field at the default, the round trip
    // below would pass without testing that key.
    ASSERT_FALSE(same_record(changed, defaults()));
    const std::string text = to_json(changed);
    // A key that the writer forgot would leave the default text here, so this catches a missing
    // key before the text is read back.
    EXPECT_NE(text, kDefaultText);
    // Reads onto fresh defaults, so the changed value can only come from the text. A key stored in
    // the wrong field shows up twice in the comparison: one field that kept its default and one
    // that changed.
    const vorn_cfg back = parsed(text);
    EXPECT_TRUE(same_record(back, changed)) << text;
    EXPECT_EQ(to_json(back), text);
}

INSTANTIATE_TEST_SUITE_P(List, ConfigKeys, ::testing::ValuesIn(kKeyCases), case_name<KeyCase>);

// Changes every key together, which finds faults that a single changed key cannot show, such as
// two keys sharing one field or one value spoiling the text of the next.
TEST(ConfigKeysAll, EveryKeyChangedAtOnceReadsBackFieldByField) {
    vorn_cfg changed = defaults();
    for (const KeyCase& k : kKeyCases) k.change(changed);
    const std::string text = to_json(changed);
    const vorn_cfg back = parsed(text);
    EXPECT_TRUE(same_record(back, changed)) << text;
    // Onto a record that already holds those values, the defaults' text
    // brings back every default it names; the keys written only when set
    // are not in it, and keep their values.
    vorn_cfg expected = defaults();
    // The ten keys copied here are those that the default text leaves out. A new key that is
    // written only when set needs its line here as well, otherwise the comparison below expects
    // its default while the record keeps the changed value.
    expected.output_allow_rgb24 = back.output_allow_rgb24;
    expected.output_width = back.output_width;
    expected.output_height = back.output_height;
    expected.output_interpolation = back.output_interpolation;
    expected.nested_open = back.nested_open;
    vorn_copy_text(expected.protocol_whitelist, sizeof expected.protocol_whitelist, back.protocol_whitelist);
    vorn_copy_text(expected.format_whitelist, sizeof expected.format_whitelist, back.format_whitelist);
    expected.max_pixels = back.max_pixels;
    expected.max_streams = back.max_streams;
    expected.allow_source_filters = back.allow_source_filters;
    // Reads the default text onto the fully changed record: each key it names must go back to its
    // default, and the others must keep what `back` holds.
    EXPECT_TRUE(same_record(parsed(kDefaultText, back), expected));
}

// ---- ConfigLookups: typed lookups, one key and value at a time --------------

using Stored = std::variant<int64_t, double, std::string>;

// The three helpers fix which alternative of the variant a table row holds. A bare 7 or "x" in the
// table would leave that to conversion rules; I(7) is always a 64-bit integer.
Stored I(int64_t v) { return v; }
Stored D(double v) { return v; }
Stored S(const char* v) { return std::string(v); }

// Doubles are shown with every digit and their sign, so that -0.0 and 0.0,
// or two neighbouring doubles, never compare equal.
std::string show(const Stored& v) {
    // Large enough for the longest number written here: a 64-bit integer takes at most 20
    // characters, and a double with 17 digits, sign and exponent takes 24.
    char text[64];
    if (const auto* i = std::get_if<int64_t>(&v)) {
        snprintf(text, sizeof text, "int %lld", static_cast<long long>(*i));
        return text;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        snprintf(text, sizeof text, "real %.17g", *d);
        return text;
    }
    // Each form begins with its kind, so an integer 0, a real 0 and the text "0" give three
    // different strings.
    return "text \"" + std::get<std::string>(v) + "\"";
}

// Makes a reader for one field. The unary plus turns the lambda into an ordinary function pointer,
// the type of LookupCase::read. The overloads of field_value may follow the macro, because it is
// expanded only in the table further down.
#define FIELD(f) +[](const vorn_cfg& c) -> Stored { return field_value(c.f); }
// Widens 32-bit fields, flags among them, so that the table can give all its integers with I().
Stored field_value(int32_t v) { return static_cast<int64_t>(v); }
Stored field_value(int64_t v) { return v; }
Stored field_value(double v) { return v; }
Stored field_value(const char* v) { return std::string(v); }

// One lookup: a group, a key, a value and the field expected to change. `read` and `expected` must
// agree in kind, since the comparison includes it: a real field needs D(0.0), and I(0) would fail.
struct LookupCase {
    const char* name;
    const char* group;
    const char* key;
    std::string value;  // JSON text of the member's value
    Stored (*read)(const vorn_cfg&);
    Stored expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.group << "." << c.key << " = " << c.value;
}

// The record each lookup starts from: the defaults, with the fields whose
// default would hide a fallback given values no lookup here produces.
vorn_cfg lookup_start() {
    // Values that no row produces make "kept" visible. With the default decoder_mode of 0, a
    // refused "HW" would look just like an accepted "auto"; from 9 the first gives 9 and the
    // second 0. Likewise open_timeout_ms becomes 0 from the real 1.5 but stays 77 for the string
    // "5".
    vorn_cfg c = defaults();
    c.decoder_mode = 9;
    c.hdr_support = 9;
    c.video_max_decoder_threads = 5;
    c.frames_per_second_override = 12.5;
    c.open_timeout_ms = 77;
    return c;
}

class ConfigLookups : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ConfigLookups, StoresTheValueTheLookupTableGives) {
    const LookupCase& p = GetParam();
    // The value goes in unquoted, so a row decides its JSON type itself: 7 is a number, while a
    // string value has to bring its own quotes.
    const std::string text =
        std::string("{\"") + p.group + "\":{\"" + p.key + "\":" + p.value + "}}";
    const vorn_cfg c = parsed(text, lookup_start());
    // Compares the shown forms and not the variants, because -0.0 == 0.0 holds for doubles and
    // would hide a lost sign.
    EXPECT_EQ(show(p.read(c)), show(p.expected)) << text;
}

// A literal counts as an integer when it has no fraction or exponent and lies between
// -9223372036854775808 and 18446744073709551615; otherwise it is a real. The same literal can
// therefore give different results by field: 18446744073709551616 stores 0 in an integer field and
// its value in a real one. Integers in range are cut to the field's width, so 4294967297 stores 1
// in 32 bits.
const LookupCase kLookupCases[] = {
    // int32: the low 32 bits of any integer, 0 for a real, otherwise the fallback.
    {"IntPositive", "general", "skip_errors", "7", FIELD(skip_errors), I(7)},
    {"IntNegative", "general", "skip_errors", "-7", FIELD(skip_errors), I(-7)},
    {"IntNegativeZeroIsAnInteger", "general", "skip_errors", "-0", FIELD(skip_errors), I(0)},
    {"IntLow32Bits", "general", "skip_errors", "4294967297", FIELD(skip_errors), I(1)},
    {"IntLow32BitsAsSigned", "general", "skip_errors", "4294967295", FIELD(skip_errors), I(-1)},
    {"IntLow32BitsOfNegative", "general", "skip_errors", "-4294967297", FIELD(skip_errors), I(-1)},
    {"IntLow32BitsOfLargestUnsigned", "general", "skip_errors", "18446744073709551615", FIELD(skip_errors), I(-1)},
    {"IntFromExponentIsReal", "general", "skip_errors", "1e2", FIELD(skip_errors), I(0)},
    {"IntFromFractionIsReal", "general", "skip_errors", "1.0", FIELD(skip_errors), I(0)},
    {"IntBeyond64BitsIsReal", "general", "skip_errors", "18446744073709551616", FIELD(skip_errors), I(0)},
    {"IntBelow64BitsIsReal", "general", "skip_errors", "-9223372036854775809", FIELD(skip_errors), I(0)},
    {"IntFromStringKeeps", "general", "skip_errors", "\"7\"", FIELD(skip_errors), I(50)},
    {"IntFromBoolKeeps", "general", "skip_errors", "true", FIELD(skip_errors), I(50)},
    {"IntFromNullKeeps", "general", "skip_errors", "null", FIELD(skip_errors), I(50)},
    {"IntFromArrayKeeps", "general", "skip_errors", "[7]", FIELD(skip_errors), I(50)},
    {"IntFromObjectKeeps", "general", "skip_errors", "{\"a\":7}", FIELD(skip_errors), I(50)},
    {"VideoThreadsFromReal", "video", "max_decoder_threads", "4.0", FIELD(video_max_decoder_threads), I(0)},
    {"VideoThreads", "video", "max_decoder_threads", "3", FIELD(video_max_decoder_threads), I(3)},
    {"AudioThreads", "audio", "max_decoder_threads", "6", FIELD(audio_max_decoder_threads), I(6)},
    {"SubtitleGap", "subtitles", "modified_duration_gap_ms", "-120", FIELD(modified_duration_gap_ms), I(-120)},
    {"FontCache", "subtitles", "max_font_cache_size", "0", FIELD(max_font_cache_size), I(0)},
    {"H264Level", "video", "system_decoder_h264_max_level", "52", FIELD(system_decoder_h264_max_level), I(52)},
    // int64: the value as signed 64 bits; unsigned values above the range wrap.
    {"Int64Above32Bits", "general", "open_timeout_ms", "4294967296", FIELD(open_timeout_ms), I(4294967296)},
    {"Int64Largest", "general", "open_timeout_ms", "9223372036854775807", FIELD(open_timeout_ms), I(INT64_MAX)},
    {"Int64UnsignedWraps", "general", "open_timeout_ms", "9223372036854775808", FIELD(open_timeout_ms), I(INT64_MIN)},
    {"Int64LargestUnsignedWraps", "general", "open_timeout_ms", "18446744073709551615", FIELD(open_timeout_ms), I(-1)},
    {"Int64Smallest", "general", "open_timeout_ms", "-9223372036854775808", FIELD(open_timeout_ms), I(INT64_MIN)},
    {"Int64BelowRangeIsReal", "general", "open_timeout_ms", "-9223372036854775809", FIELD(open_timeout_ms), I(0)},
    {"Int64BeyondRangeIsReal", "general", "open_timeout_ms", "18446744073709551616", FIELD(open_timeout_ms), I(0)},
    {"Int64FromReal", "general", "open_timeout_ms", "1.5", FIELD(open_timeout_ms), I(0)},
    {"Int64FromStringKeeps", "general", "open_timeout_ms", "\"5\"", FIELD(open_timeout_ms), I(77)},
    {"Int64FromBoolKeeps", "general", "read_ahead_buffer_size", "false", FIELD(read_ahead_buffer_size), I(104857600)},
    {"Int64Negative", "subtitles", "default_delay_ticks", "-5000000", FIELD(default_delay_ticks), I(-5000000)},
    {"Int64Minimum", "subtitles", "minimum_duration_ticks", "10000000", FIELD(minimum_duration_ticks), I(10000000)},
    // double: a real as read, 0.0 for any integer, otherwise the fallback.
    {"RealWithFraction", "video", "frames_per_second_override", "25.0", FIELD(frames_per_second_override), D(25.0)},
    {"RealFromInteger", "video", "frames_per_second_override", "30", FIELD(frames_per_second_override), D(0.0)},
    {"RealFromNegativeZeroIntegerIsPositiveZero", "video", "frames_per_second_override", "-0",
     FIELD(frames_per_second_override), D(0.0)},
    {"RealNegativeZero", "video", "frames_per_second_override", "-0.0", FIELD(frames_per_second_override), D(-0.0)},
    {"RealFromExponent", "video", "frames_per_second_override", "1e2", FIELD(frames_per_second_override), D(100.0)},
    {"RealFromUpperCaseExponent", "video", "frames_per_second_override", "2.5E-3", FIELD(frames_per_second_override),
     D(0.0025)},
    {"RealBeyond64Bits", "video", "frames_per_second_override", "18446744073709551616",
     FIELD(frames_per_second_override), D(18446744073709551616.0)},
    {"RealBelow64Bits", "video", "frames_per_second_override", "-9223372036854775809",
     FIELD(frames_per_second_override), D(-9223372036854775808.0)},
    {"RealHalfwayRoundsToEven", "video", "frames_per_second_override",
     "1.00000000000000011102230246251565404236316680908203125", FIELD(frames_per_second_override), D(1.0)},
    {"RealAboveHalfwayRoundsUp", "video", "frames_per_second_override",
     "1.00000000000000011102230246251565404236316680908203126", FIELD(frames_per_second_override),
     D(1.0000000000000002)},
    {"RealLargestFinite", "video", "frames_per_second_override", "1.7976931348623157e308",
     FIELD(frames_per_second_override), D(std::numeric_limits<double>::max())},
    {"RealSmallestSubnormal", "video", "frames_per_second_override", "4.9406564584124654e-324",
     FIELD(frames_per_second_override), D(std::numeric_limits<double>::denorm_min())},
    {"RealCorrectlyRounded", "video", "frames_per_second_override", "24.57408557388150311542527e-292",
     FIELD(frames_per_second_override), D(24.57408557388150311542527e-292)},
    {"RealManyDigitsUnderflowsToZero", "video", "frames_per_second_override",
     "5966764940172.5748457596231231536896e-345", FIELD(frames_per_second_override), D(0.0)},
    {"RealUnderflowsToZero", "video", "frames_per_second_override", "1e-400", FIELD(frames_per_second_override),
     D(0.0)},
    {"RealFromStringKeeps", "video", "frames_per_second_override", "\"25\"", FIELD(frames_per_second_override),
     D(12.5)},
    {"RealFromBoolKeeps", "video", "frames_per_second_override", "true", FIELD(frames_per_second_override), D(12.5)},
    {"RateFromInteger", "general", "max_supported_playback_rate", "2", FIELD(max_supported_playback_rate), D(0.0)},
    {"RateFromReal", "general", "max_supported_playback_rate", "2.0", FIELD(max_supported_playback_rate), D(2.0)},
    // bool: only true and false count.
    {"BoolTrue", "video", "output_allow_bgra8", "true", FIELD(output_allow_bgra8), I(1)},
    {"BoolFalse", "video", "output_allow_nv12", "false", FIELD(output_allow_nv12), I(0)},
    {"BoolFromOneKeeps", "video", "output_allow_bgra8", "1", FIELD(output_allow_bgra8), I(0)},
    {"BoolFromZeroKeeps", "video", "output_allow_nv12", "0", FIELD(output_allow_nv12), I(1)},
    {"BoolFromRealKeeps", "video", "output_allow_bgra8", "1.0", FIELD(output_allow_bgra8), I(0)},
    {"BoolFromStringKeeps", "video", "output_allow_nv12", "\"false\"", FIELD(output_allow_nv12), I(1)},
    {"BoolFromNullKeeps", "video", "output_allow_nv12", "null", FIELD(output_allow_nv12), I(1)},
    {"AudioBool", "audio", "downmix_to_stereo", "true", FIELD(downmix_to_stereo), I(1)},
    {"AudioMp3", "audio", "system_decoder_mp3", "true", FIELD(system_decoder_mp3), I(1)},
    {"SubtitleBool", "subtitles", "auto_select_forced", "false", FIELD(auto_select_forced), I(0)},
    {"GeneralBool", "general", "keep_open", "false", FIELD(keep_open), I(0)},
    // decoder_mode: names map to modes, integers store their low 32 bits.
    {"ModeHardware", "video", "decoder_mode", "\"hardware\"", FIELD(decoder_mode), I(1)},
    {"ModeHw", "video", "decoder_mode", "\"hw\"", FIELD(decoder_mode), I(1)},
    {"ModeSoftware", "video", "decoder_mode", "\"software\"", FIELD(decoder_mode), I(2)},
    {"ModeSw", "video", "decoder_mode", "\"sw\"", FIELD(decoder_mode), I(2)},
    {"ModeDisabled", "video", "decoder_mode", "\"disabled\"", FIELD(decoder_mode), I(3)},
    {"ModeOff", "video", "decoder_mode", "\"off\"", FIELD(decoder_mode), I(3)},
    {"ModeAuto", "video", "decoder_mode", "\"auto\"", FIELD(decoder_mode), I(0)},
    {"ModeOtherLetterCaseKeeps", "video", "decoder_mode", "\"HW\"", FIELD(decoder_mode), I(9)},
    {"ModeCapitalisedAutoKeeps", "video", "decoder_mode", "\"Auto\"", FIELD(decoder_mode), I(9)},
    {"ModeEmptyStringKeeps", "video", "decoder_mode", "\"\"", FIELD(decoder_mode), I(9)},
    {"ModeNameWithSpaceKeeps", "video", "decoder_mode", "\"sw \"", FIELD(decoder_mode), I(9)},
    {"ModeReal", "video", "decoder_mode", "1.5", FIELD(decoder_mode), I(0)},
    {"ModeBoolKeeps", "video", "decoder_mode", "true", FIELD(decoder_mode), I(9)},
    {"ModeNullKeeps", "video", "decoder_mode", "null", FIELD(decoder_mode), I(9)},
    {"ModeInteger", "video", "decoder_mode", "2", FIELD(decoder_mode), I(2)},
    {"ModeIntegerOutsideTheSet", "video", "decoder_mode", "42", FIELD(decoder_mode), I(42)},
    {"ModeIntegerLow32Bits", "video", "decoder_mode", "4294967298", FIELD(decoder_mode), I(2)},
    // hdr_support: integers as such, reals 0, strings by name with 0 for others.
    {"HdrAlways", "video", "hdr_support", "\"always\"", FIELD(hdr_support), I(1)},
    {"HdrNone", "video", "hdr_support", "\"none\"", FIELD(hdr_support), I(2)},
    {"HdrOtherString", "video", "hdr_support", "\"hdr10\"", FIELD(hdr_support), I(0)},
    {"HdrOtherLetterCase", "video", "hdr_support", "\"Always\"", FIELD(hdr_support), I(0)},
    {"HdrInteger", "video", "hdr_support", "7", FIELD(hdr_support), I(7)},
    {"HdrReal", "video", "hdr_support", "1.5", FIELD(hdr_support), I(0)},
    {"HdrBoolKeeps", "video", "hdr_support", "true", FIELD(hdr_support), I(9)},
    {"HdrArrayKeeps", "video", "hdr_support", "[\"always\"]", FIELD(hdr_support), I(9)},
    // strings: the value, else the field (names) or the empty string (filters).
    {"VideoName", "video", "default_stream_name", "\"Main\"", FIELD(video_default_stream_name), S("Main")},
    {"VideoNameFromNumberKeeps", "video", "default_stream_name", "7", FIELD(video_default_stream_name),
     S("Video Stream")},
    {"VideoNameEmpty", "video", "default_stream_name", "\"\"", FIELD(video_default_stream_name), S("")},
    {"AudioName", "audio", "default_stream_name", "\"Dub\"", FIELD(audio_default_stream_name), S("Dub")},
    {"AudioNameFromNullKeeps", "audio", "default_stream_name", "null", FIELD(audio_default_stream_name),
     S("Audio Stream")},
    {"VideoFilter", "video", "ffmpeg_video_filters", "\"yadif\"", FIELD(ffmpeg_video_filters), S("yadif")},
    {"VideoFilterFromNumberIsEmpty", "video", "ffmpeg_video_filters", "7", FIELD(ffmpeg_video_filters), S("")},
    {"AudioFilterFromNullIsEmpty", "audio", "ffmpeg_audio_filters", "null", FIELD(ffmpeg_audio_filters), S("")},
    {"NameEscapesDecoded", "video", "default_stream_name", R"("a\u00e9\n\"\\\/\t")", FIELD(video_default_stream_name),
     S("a\xC3\xA9\n\"\\/\t")},
    {"NameSurrogatePairDecoded", "video", "default_stream_name", R"("\ud83d\ude00")", FIELD(video_default_stream_name),
     S("\xF0\x9F\x98\x80")},
    {"NameRawUtf8Kept", "video", "default_stream_name", "\"\xE0\xA0\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\x7F\"",
     FIELD(video_default_stream_name), S("\xE0\xA0\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\x7F")},
    {"NameEndsAtEscapedNul", "video", "default_stream_name", R"("ab\u0000cd")", FIELD(video_default_stream_name),
     S("ab")},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfigLookups, ::testing::ValuesIn(kLookupCases),
                         case_name<LookupCase>);

// A text field together with its size. `cap` repeats the size of the array in the record,
// terminator included, and has to be changed along with it.
struct TextField {
    const char* group;
    const char* key;
    size_t cap;
    const char* (*read)(const vorn_cfg&);
};

TEST(ConfigLookupsText, LongStringsAreCutToCapacityLessOneBetweenCharacters) {
    const TextField fields[] = {
        {"video", "default_stream_name", 128, [](const vorn_cfg& c) -> const char* { return c.video_default_stream_name; }},
        {"video", "ffmpeg_video_filters", 512, [](const vorn_cfg& c) -> const char* { return c.ffmpeg_video_filters; }},
        {"audio", "default_stream_name", 128, [](const vorn_cfg& c) -> const char* { return c.audio_default_stream_name; }},
        {"audio", "ffmpeg_audio_filters", 512, [](const vorn_cfg& c) -> const char* { return c.ffmpeg_audio_filters; }},
    };
    for (const TextField& f : fields) {
        SCOPED_TRACE(std::string(f.group) + "." + f.key);
        // Lengths on both sides of the limit. With a capacity of 128 they are 126, 127, 128 and
        // 201: the first two fit whole, the others are cut to 127 to leave room for the
        // terminator.
        for (const size_t length : {f.cap - 2, f.cap - 1, f.cap, f.cap + 73}) {
            std::string value;
            // Cycles through the alphabet, so a text that lost bytes at the front or in the middle
            // differs from the expected one even when its length is right.
            for (size_t i = 0; i < length; ++i) value += static_cast<char>('a' + i % 26);
            const vorn_cfg c =
                parsed(std::string("{\"") + f.group + "\":{\"" + f.key + "\":\"" + value + "\"}}");
            EXPECT_EQ(std::string(f.read(c)), value.substr(0, f.cap - 1)) << length;
        }
        // A character across the edge is left out whole, so the field stays UTF-8.
        for (const char* tail : {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}) {
            // Leaves room for exactly one more byte, while the characters need two, three and
            // four. With a capacity of 128 there are 126 letters before the character and the
            // limit is 127, so a cut by bytes alone would keep the first byte of a broken
            // character.
            const std::string value = std::string(f.cap - 2, 'x') + tail;
            const vorn_cfg c = parsed(std::string("{\"") + f.group + "\":{\"" + f.key + "\":\"" + value + "\"}}");
            EXPECT_EQ(std::string(f.read(c)), std::string(f.cap - 2, 'x')) << tail;
        }
    }
}

// ---- ConfigStrict: texts that are not strict JSON objects are refused --------

struct TextCase {
    const char* name;
    std::string text;
};

// Prints the text with its control bytes escaped, and only the first 80 bytes, so that broken
// UTF-8 or long input does not spoil the test log.
void PrintTo(const TextCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text.substr(0, 80)); }

// Puts bytes into the value of a key the reader knows. Nothing is escaped here, so a caller can
// pass raw bytes and JSON escapes alike and decide what reaches the parser.
std::string in_name(const std::string& bytes) {
    return "{\"video\":{\"default_stream_name\":\"" + bytes + "\"}}";
}

class ConfigStrictRefused : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConfigStrictRefused, ReturnsInvalidAndChangesNothing) {
    // Starts with both filters filled in: a reader that began applying the text before finding the
    // error would already have emptied or replaced something.
    vorn_cfg c = parsed(kWithFilters);
    c.queue_max_frames = 0;  // a clamp would show that reading went ahead
    EXPECT_TRUE(refused_unchanged(c, GetParam().text));
}

// The whole text has to be valid, not only the keys that are used: a bad byte or an oversized
// number in an unknown key is refused too. White space alone is refused, although an empty text is
// accepted. Reals are refused only when too large: 1.7976931348623159e308 rounds beyond the
// largest double, while a value too small, such as 1e-400 in the lookup table, is read as 0.
const TextCase kRefusedCases[] = {
    {"LineComment", "{} // note"},
    {"LeadingLineComment", "// note\n{}"},
    {"BlockComment", "{/* note */}"},
    {"TrailingCommaInObject", R"({"general":{"skip_errors":1,}})"},
    {"TrailingCommaInArray", R"({"a":[1,2,]})"},
    {"TrailingCommaAtTop", R"({"a":1},)"},
    {"NaN", R"({"video":{"frames_per_second_override":NaN}})"},
    {"Infinity", R"({"video":{"frames_per_second_override":Infinity}})"},
    {"NegativeInfinity", R"({"video":{"frames_per_second_override":-Infinity}})"},
    {"LowerCaseNan", R"({"a":nan})"},
    {"TrailingGarbage", "{} x"},
    {"SecondObject", "{}{}"},
    {"TrailingControlByte", "{} \x01"},
    {"TopLevelArray", "[]"},
    {"TopLevelArrayOfObject", R"([{"general":{"skip_errors":1}}])"},
    {"TopLevelNumber", "5"},
    {"TopLevelString", R"("x")"},
    {"TopLevelNull", "null"},
    {"TopLevelTrue", "true"},
    {"OnlyWhitespace", " \n\t "},
    {"UnfinishedObject", "{"},
    {"UnfinishedGroup", R"({"video":{)"},
    {"UnfinishedMember", R"({"a":)"},
    {"UnfinishedString", R"({"a":"abc)"},
    {"MemberWithoutValue", R"({"a"})"},
    {"MissingColon", R"({"a" 1})"},
    {"MissingComma", R"({"a":1 "b":2})"},
    {"UnquotedKey", "{a:1}"},
    {"SingleQuotedKey", "{'a':1}"},
    {"SingleQuotedValue", R"({"a":'x'})"},
    {"LeadingZero", R"({"general":{"skip_errors":01}})"},
    {"NegativeLeadingZero", R"({"a":-01})"},
    {"DoubleZero", R"({"a":00})"},
    {"LeadingPlus", R"({"a":+1})"},
    {"BareFractionPoint", R"({"a":.5})"},
    {"DanglingFractionPoint", R"({"a":1.})"},
    {"DanglingExponent", R"({"a":1e})"},
    {"HexNumber", R"({"a":0x10})"},
    {"ByteOrderMark", "\xEF\xBB\xBF{}"},
    {"InvalidUtf8Sequence", in_name("\xC3\x28")},
    {"OverlongSlash", in_name("\xC0\xAF")},
    {"OverlongThreeByte", in_name("\xE0\x80\xAF")},
    {"OverlongFourByte", in_name("\xF0\x80\x80\xAF")},
    {"EncodedHighSurrogate", in_name("\xED\xA0\x80")},
    {"EncodedLowSurrogate", in_name("\xED\xBF\xBF")},
    {"BeyondUnicodeRange", in_name("\xF4\x90\x80\x80")},
    {"ByteNeverInUtf8", in_name("\xFF")},
    {"LoneContinuationByte", in_name("\x80")},
    {"TruncatedSequence", in_name("\xE2\x82")},
    {"TruncatedSequenceAtEnd", "{\"a\":\"\xE2\x82"},
    {"InvalidUtf8InKey", "{\"\xC3\x28\":1}"},
    {"InvalidUtf8InIgnoredValue", "{\"extra\":[\"\xC0\xAF\"]}"},
    {"LoneLowSurrogateEscape", in_name(R"(\udc00)")},
    {"LoneLowSurrogateEscapeInKey", R"({"\udfff":1})"},
    {"LoneLowSurrogateEscapeAfterPair", in_name(R"(\ud83d\ude00\udc00)")},
    {"LoneLowSurrogateEscapeAfterEscapedBackslash", in_name(R"(\\\udc00)")},
    {"LoneHighSurrogateEscape", in_name(R"(\ud800)")},
    {"HighSurrogateEscapeThenText", in_name(R"(\ud800x)")},
    {"HighSurrogateEscapeThenNonSurrogate", in_name(R"(\ud800\u0041)")},
    {"ReversedSurrogatePair", in_name(R"(\ude00\ud83d)")},
    {"RawControlByteInString", in_name("\x01")},
    {"RawTabInString", in_name("\t")},
    {"UnknownEscape", in_name(R"(\x41)")},
    {"ShortUnicodeEscape", in_name(R"(\u12)")},
    {"RealBeyondDoubleRange", R"({"video":{"frames_per_second_override":1e999}})"},
    {"NegativeRealBeyondDoubleRange", R"({"video":{"frames_per_second_override":-1e999}})"},
    {"RealJustAboveLargestDouble", R"({"video":{"frames_per_second_override":1.7976931348623159e308}})"},
    {"RealBeyondDoubleRangeWithFractionDigits", R"({"video":{"frames_per_second_override":1.0000000000000000e324}})"},
    {"RealBeyondDoubleRangeInIgnoredKey", R"({"extra":1.0000000000000000e309})"},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfigStrictRefused, ::testing::ValuesIn(kRefusedCases),
                         case_name<TextCase>);

class ConfigStrictAccepted : public ::testing::TestWithParam<TextCase> {};

// Checks only that the text is taken; what is stored for each value is the subject of the lookup
// table.
TEST_P(ConfigStrictAccepted, ReturnsOk) {
    vorn_cfg c = defaults();
    EXPECT_EQ(vorn_cfg_parse(&c, GetParam().text.c_str()), VORN_OK);
}

// Texts close to the refused ones but valid. The raw UTF-8 row holds characters at the edges of
// the two-, three- and four-byte ranges, and the number of 300 nines is still below the largest
// double, so it is read as a real and not refused.
const TextCase kAcceptedCases[] = {
    {"EmptyObject", "{}"},
    {"WhitespaceAround", " \t\r\n{ \"video\" : { } }\r\n\t "},
    {"NestedValuesInUnknownKeys", R"({"x":{"y":[1,-2.5e-3,true,false,null,"s",{}]}})"},
    {"EscapedControlAndUnicode", in_name(R"(\u0001\u001F\u00e9\uFFFF\/)")},
    {"RawMultibyteUtf8", in_name("\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")},
    {"RawDelete", in_name("\x7F")},
    {"LongestNumberOfDigits", "{\"x\":" + std::string(300, '9') + "}"},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfigStrictAccepted, ::testing::ValuesIn(kAcceptedCases),
                         case_name<TextCase>);

// ---- ConfigRobustness: hostile text never crashes the reader -----------------

// Either outcome is allowed, but a refusal changes nothing and an accepted
// text leaves a record whose own text reads back.
void expect_safe(const std::string& text) {
    // Takes the byte snapshot before parsing, so a refused text can be checked for changes across
    // the whole record.
    vorn_cfg c = defaults();
    vorn_cfg before;
    memcpy(&before, &c, sizeof c);
    const int rc = vorn_cfg_parse(&c, text.c_str());
    // Fatal, because with any other result neither of the two branches below would say anything
    // useful.
    ASSERT_TRUE(rc == VORN_OK || rc == VORN_E_INVALID) << rc;
    if (rc == VORN_E_INVALID) {
        EXPECT_EQ(memcmp(&before, &c, sizeof c), 0);
        return;
    }
    // Goes through the writer as well: whatever strange strings or numbers were accepted must come
    // out as JSON that the strict reader accepts again.
    vorn_cfg again = defaults();
    EXPECT_EQ(vorn_cfg_parse(&again, to_json(c).c_str()), VORN_OK) << to_json(c);
}

TEST(ConfigRobustness, DeepNestingIsSafeWithAndWithoutTheClosingBrackets) {
    // Deep enough that a reader calling itself once for each bracket would be likely to run out of
    // stack, which ends the process and not just the test.
    constexpr size_t kDepth = 100000;
    const std::string arrays = repeat("[", kDepth);
    const std::string objects = repeat("{\"a\":", kDepth);
    // Puts the nesting under a key that is looked up, so the value is examined and not merely
    // skipped as unknown.
    const std::string in_group = "{\"video\":{\"decoder_mode\":" + arrays;
    for (const std::string& text : {arrays, arrays + repeat("]", kDepth), objects, objects + "1" + repeat("}", kDepth),
                                    in_group, in_group + repeat("]", kDepth) + "}}"}) {
        expect_safe(text);
    }
    // expect_safe allows both outcomes, so the exact ones are fixed here: depth alone is no reason
    // to refuse a closed object, but a closed array is still refused because the top level must be
    // an object.
    vorn_cfg c = defaults();
    EXPECT_EQ(vorn_cfg_parse(&c, (objects + "1" + repeat("}", kDepth)).c_str()), VORN_OK);
    EXPECT_EQ(vorn_cfg_parse(&c, (in_group + repeat("]", kDepth) + "}}").c_str()), VORN_OK);
    EXPECT_EQ(c.decoder_mode, 0);  // an array leaves the mode as it was
    EXPECT_EQ(vorn_cfg_parse(&c, (arrays + repeat("]", kDepth)).c_str()), VORN_E_INVALID);
}

TEST(ConfigRobustness, ExtremeNumberLiteralsAreSafe) {
    const std::string digits(100000, '7');
    const std::string zeros(100000, '0');
    // Long digit runs, huge exponents and combinations where the two cancel out. Exponents such as
    // a row of 100000 digits do not fit in any integer type, so a reader that adds them up without
    // a limit would overflow.
    const std::vector<std::string> numbers = {
        "1" + zeros,
        "-" + digits,
        "0." + zeros + "1",
        "1." + digits,
        "-0." + zeros + "1e-99999",
        "1" + zeros + ".5e-100000",
        "0." + std::string(400, '0') + "1e700",
        "1.00000000000e-2147483639",
        "1e" + digits,
        "1e-" + digits,
        "1e999",
        "-1e999",
        "1.0000000000000000e324",
        "9.9999999999999999e308",
        std::string("1").append(307, '0') + "e8",
        "4.9e-325",
    };
    for (const std::string& n : numbers) {
        SCOPED_TRACE(n.substr(0, 40));
        // Each literal is tried on a real key and on an integer key, since the two lookups handle
        // a number differently after it has been read.
        expect_safe("{\"video\":{\"frames_per_second_override\":" + n + "}}");
        expect_safe("{\"general\":{\"open_timeout_ms\":" + n + "}}");
    }
    // Where the value is representable it is read exactly, whatever the spelling.
    const auto fps = [](const std::string& n) {
        return parsed("{\"video\":{\"frames_per_second_override\":" + n + "}}").frames_per_second_override;
    };
    EXPECT_EQ(fps("0." + zeros + "1"), 0.0);
    // Digits and exponent must be taken together: 400 zeros and a 1 after the point are 1e-401,
    // and the exponent of 700 brings that to 1e299. Evaluating the parts separately would give 0
    // for the first and infinity for the second.
    EXPECT_EQ(fps("0." + std::string(400, '0') + "1e700"), 1e299);
    EXPECT_EQ(fps("1.00000000000e-2147483639"), 0.0);
    EXPECT_EQ(fps(std::string("1").append(zeros, 0, 300) + ".0"), 1e300);
}

TEST(ConfigRobustness, GarbageAndMutatedTextIsSafe) {
    // A fixed seed and a simple generator give the same texts in every run, so a failure can be
    // repeated. The unsigned arithmetic wraps by definition.
    uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // Drops the low eight bits, which repeat after a short period in a generator with a
        // power-of-two modulus and would make the small remainders taken below follow a pattern.
        return state >> 8;
    };
    for (int round = 0; round < 500; ++round) {
        std::string garbage(1 + next() % 64, '\0');
        // Gives 1 to 255 and never 0, because the text is passed as a C string and would end at a
        // zero byte.
        for (char& ch : garbage) ch = static_cast<char>(1 + next() % 255);
        expect_safe(garbage);
    }
    const std::string base = kDefaultText;
    // Mostly characters with a meaning in JSON, so an edit often gives a text that is nearly valid
    // and reaches deeper into the reader. The last four are bytes that cannot stand alone in
    // UTF-8.
    const std::string alphabet = "{}[]\":,.-+eE0123456789tfn\\u \x80\xC3\xED\xF4";
    for (int round = 0; round < 2000; ++round) {
        std::string text = base;
        for (unsigned edits = 1 + next() % 3; edits > 0; --edits) {
            // The remainder is defined because the text cannot become empty: it starts as the full
            // default text and loses at most three characters.
            const size_t at = next() % text.size();
            const char ch = alphabet[next() % alphabet.size()];
            // Replaces, inserts or removes one character. Up to three such edits can act on each
            // other, since each works on the result of the one before.
            switch (next() % 3) {
                case 0: text[at] = ch; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
                default: text.erase(at, 1); break;
            }
        }
        expect_safe(text);
    }
}

// ---- EngineConfig: the exported pair on a hand-built engine ---------------------

// A zero-filled engine record with the defaults, as opening would leave it
// before a source is attached.
struct BareEngine {
    vorn_engine* e;
    // calloc gives zeros everywhere, so `closed` and the recorded error start out clear. Only the
    // configuration and the output buffer need their own initialisation on top of that.
    BareEngine() : e(static_cast<vorn_engine*>(calloc(1, sizeof(vorn_engine)))) {
        vorn_cfg_defaults(&e->cfg);
        vorn_buf_init(&e->out);
    }
    ~BareEngine() {
        // The buffer's memory goes first, because its pointer is held in the record that is freed
        // next.
        vorn_buf_free(&e->out);
        free(e);
    }
    // Not copyable, since two owners would free the same record and buffer twice.
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;
};

TEST(EngineConfig, FreshEngineShowsTheDefaultText) {
    BareEngine b;
    EXPECT_STREQ(vorn_get_config(b.e), kDefaultText);
    EXPECT_STREQ(vorn_get_config(b.e), kDefaultText);  // replaced, not appended
}

TEST(EngineConfig, AcceptedTextReplacesTheConfiguration) {
    BareEngine b;
    // The groups come in another order than the writer uses and the mode is given by name, so the
    // checks below show that the result depends on neither: "off" is stored and written as 3.
    EXPECT_EQ(vorn_set_config(b.e, R"({"general":{"queue_max_frames":3},"video":{"decoder_mode":"off"}})"), VORN_OK);
    EXPECT_EQ(b.e->cfg.queue_max_frames, 3);
    EXPECT_EQ(b.e->cfg.decoder_mode, 3);
    const std::string text = vorn_get_config(b.e);
    // The comma after the 3 belongs to the search text; without it a value such as 30 would match
    // too.
    EXPECT_NE(text.find("\"queue_max_frames\":3,"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"decoder_mode\":3,"), std::string::npos) << text;
    EXPECT_EQ(vorn_last_error_code(b.e), 0);
    EXPECT_STREQ(vorn_last_error(b.e), "");
}

TEST(EngineConfig, NullOrEmptyTextSucceedsAndChangesNothing) {
    BareEngine b;
    ASSERT_EQ(vorn_set_config(b.e, R"({"general":{"skip_errors":3}})"), VORN_OK);
    // Kept as a copy, because later calls to vorn_get_config replace the text; a stored pointer
    // might then be compared with itself.
    const std::string before = vorn_get_config(b.e);
    EXPECT_EQ(vorn_set_config(b.e, nullptr), VORN_OK);
    EXPECT_EQ(vorn_set_config(b.e, ""), VORN_OK);
    EXPECT_EQ(vorn_get_config(b.e), before);
    EXPECT_EQ(vorn_last_error_code(b.e), 0);
}

class EngineConfigRefused : public ::testing::TestWithParam<TextCase> {};

// A refused text leaves three traces that must agree: the returned code, the recorded code and the
// message. The engine first gets values unlike the defaults, so a reset to the defaults would not
// pass for keeping them.
TEST_P(EngineConfigRefused, RecordsBadConfigJsonAndKeepsThePreviousValues) {
    BareEngine b;
    ASSERT_EQ(vorn_set_config(b.e, kWithFilters), VORN_OK);
    const std::string before = vorn_get_config(b.e);
    EXPECT_EQ(vorn_set_config(b.e, GetParam().text.c_str()), VORN_E_INVALID);
    EXPECT_EQ(vorn_last_error_code(b.e), VORN_E_INVALID);
    EXPECT_STREQ(vorn_last_error(b.e), "bad config json");
    EXPECT_EQ(vorn_get_config(b.e), before);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineConfigRefused,
                         ::testing::Values(TextCase{"Array", R"([{"general":{"skip_errors":1}}])"},
                                           TextCase{"Number", "5"},
                                           TextCase{"UnfinishedObject", R"({"general":{"skip_errors":1)"},
                                           TextCase{"InvalidUtf8", in_name("\xED\xA0\x80")}),
                         case_name<TextCase>);

// The recorded error stays until something else replaces it, so after a successful call it may
// describe an earlier failure. Callers have to judge a call by its return value and not by
// vorn_last_error_code.
TEST(EngineConfig, LaterSuccessKeepsTheRecordedError) {
    BareEngine b;
    ASSERT_EQ(vorn_set_config(b.e, "[]"), VORN_E_INVALID);
    EXPECT_EQ(vorn_set_config(b.e, R"({"general":{"skip_errors":4}})"), VORN_OK);
    EXPECT_EQ(b.e->cfg.skip_errors, 4);
    EXPECT_EQ(vorn_last_error_code(b.e), VORN_E_INVALID);
    EXPECT_STREQ(vorn_last_error(b.e), "bad config json");
}

TEST(EngineConfig, ClosedEngineStillTakesAndShowsConfiguration) {
    BareEngine b;
    // Sets the flag by hand, which tests the two configuration calls without going through a real
    // close.
    b.e->closed = 1;
    EXPECT_EQ(vorn_set_config(b.e, R"({"audio":{"downmix_to_stereo":true}})"), VORN_OK);
    EXPECT_NE(std::string(vorn_get_config(b.e)).find("\"downmix_to_stereo\":true}"), std::string::npos);
}

TEST(EngineConfig, NullEngineIsRefusedAndShowsEmptyText) {
    EXPECT_EQ(vorn_set_config(nullptr, "{}"), VORN_E_INVALID);
    // On an engine a null text succeeds, but without an engine it is refused, so the missing
    // engine takes precedence over the "nothing to read" case.
    EXPECT_EQ(vorn_set_config(nullptr, nullptr), VORN_E_INVALID);
    // Returns an empty string and not null, so a caller can use the result without checking it.
    EXPECT_STREQ(vorn_get_config(nullptr), "");
}

}  // namespace

// The preset reads whole: every key it names set, its demuxer list uncut,
// and written back as given.
TEST(ConfigUntrusted, PresetReadsWholeAndWritesBack) {
    const vorn_cfg c = parsed(VORN_CONFIG_UNTRUSTED);
    EXPECT_EQ(c.nested_open, VORN_NESTED_NONE);
    EXPECT_STREQ(c.protocol_whitelist, "file");
    // 8192 times 8192 is 67108864, which fits in a 32-bit int, so the product does not overflow.
    EXPECT_EQ(c.max_pixels, 8192 * 8192);
    EXPECT_EQ(c.max_streams, 64);
    EXPECT_EQ(c.allow_source_filters, 0);
    const std::string text = to_json(c);
    // The quotes around the stored list are what detect a cut. If the field had been too small,
    // the closing quote would come after a shortened list, and that combination does not occur in
    // the preset, where the list goes on at that point.
    const std::string list = std::string("\"format_whitelist\":\"") + c.format_whitelist + "\"";
    EXPECT_NE(std::string(VORN_CONFIG_UNTRUSTED).find(list), std::string::npos) << "the list was cut";
    EXPECT_NE(text.find(list), std::string::npos);
    EXPECT_NE(text.find("\"nested_open\":\"none\""), std::string::npos) << text;
    // The rewritten text also names the remaining keys with their defaults, so the comparison is
    // between two written texts and not with the preset itself.
    EXPECT_EQ(to_json(parsed(text)), text);
}
