// Opening and closing sources by path: the stream table, chapters,
// attachments and default choice against what ffprobe reports, the record
// after close, epochs, and sources that must not open.
#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// The times count units of num/den seconds: with a time base of 1/1000, an end of 700 is 0.7 s.
struct ProbedChapter {
    int64_t start = 0, end = 0;
    int num = 0, den = 0;
};

// Chapter times and the container start (microseconds) as ffprobe gives them.
std::vector<ProbedChapter> probe_chapters(const std::string& path, int64_t* start_us) {
    // The nw=1 option drops ffprobe's section wrappers, which leaves bare key=value lines. For the
    // chapters no start_time is requested, so the key start_time can only be the container's.
    std::istringstream out(vt::run("ffprobe -v error -show_entries format=start_time:chapter=start,end,time_base "
                                   "-of default=nw=1 '" + path + "'"));
    std::vector<ProbedChapter> chapters;
    std::string line;
    *start_us = AV_NOPTS_VALUE;
    while (std::getline(out, line)) {
        // A line without '=' does no harm: find gives npos, npos + 1 wraps to 0, and key and value
        // both become the whole line, which matches none of the keys below.
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "time_base") {
            // ffprobe prints a chapter's time_base ahead of its start and end, whatever order the
            // command names them in, so this key opens a new entry and the two others fill in the
            // last one. The !empty() tests keep back() off an empty vector.
            chapters.emplace_back();
            sscanf(value.c_str(), "%d/%d", &chapters.back().num, &chapters.back().den);
        } else if (key == "start" && !chapters.empty()) {
            chapters.back().start = std::stoll(value);
        } else if (key == "end" && !chapters.empty()) {
            chapters.back().end = std::stoll(value);
        } else if (key == "start_time") {
            *start_us = std::llround(std::stod(value) * 1e6);
        }
    }
    return chapters;
}

// Holds the engine's stream table against ffprobe's list: same order, same kinds, and an index
// equal to the position in the table.
TEST(OpenClose, StreamTableMatchesFfprobe) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::string kinds = vt::run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                                      media("av.mkv") + "'");
    EXPECT_EQ(kinds, "video\naudio\nsubtitle\nsubtitle\nattachment\n");
    // An assertion, not an expectation: the loop below reads five entries of e->streams.
    ASSERT_EQ(e->nb_streams, 5);
    const int want[] = {VORN_KIND_VIDEO, VORN_KIND_AUDIO, VORN_KIND_SUBTITLE, VORN_KIND_SUBTITLE,
                        VORN_KIND_ATTACHMENT};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(e->streams[i]->index, i);
        EXPECT_EQ(e->streams[i]->kind, want[i]) << i;
        // Mode 1 is the starting mode of each stream, selected or not; a host that wants packets
        // sets 0 through vorn_sample_mode.
        EXPECT_EQ(e->streams[i]->sample_mode, 1);
    }
    // ffprobe prints the duration in microseconds' precision; ticks are 10 per us.
    const double seconds = std::stod(vt::run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                             media("av.mkv") + "'"));
    // Rounding to whole microseconds comes before the factor of 10, so a product that lands just
    // under an integer does not lose a tick: a printed 2.000000 becomes 2,000,000 us and then
    // 20,000,000 ticks.
    EXPECT_EQ(vorn_duration_ticks(e.get()), std::llround(seconds * 1e6) * 10);
    EXPECT_EQ(vorn_start_time_ticks(e.get()), 0);
    EXPECT_EQ(vorn_bytes_read(e.get()), 0) << "a path source reads nothing through callbacks";
    EXPECT_EQ(vorn_last_error_code(e.get()), 0);
    EXPECT_STREQ(vorn_last_error(e.get()), "");
}

// Selections are indexes into the whole stream table, not counts within a kind: the forced
// subtitle is 3 because video, audio and the other subtitle come before it.
TEST(OpenClose, ForcedSubtitleWinsAndOnlyChosenStreamsAreKept) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sel_video, 0);
    EXPECT_EQ(e->sel_audio, 1);
    EXPECT_EQ(e->sel_sub, 3) << "the forced track, although FFmpeg prefers the default one";
    EXPECT_EQ(e->sel_sub2, -1);
    const int selected[] = {1, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(e->streams[i]->selected, selected[i]) << i;
        // The discard flag has to follow the selection. With AVDISCARD_ALL the demuxer drops the
        // packets of streams 2 and 4, so they are never handed over to be queued.
        EXPECT_EQ(e->streams[i]->st->discard, selected[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL) << i;
    }

    // With the forced rule switched off the choice falls back to FFmpeg's own. The fixed 2 below
    // matters as well: it proves that FFmpeg's pick differs from the forced track, without which
    // the first half would show nothing.
    Engine plain(vorn_open_path(media("av.mkv").c_str(), R"({"subtitles":{"auto_select_forced":false}})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sel_sub, av_find_best_stream(plain->fmt, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0));
    EXPECT_EQ(plain->sel_sub, 2);
}

// A missing kind leaves FFmpeg's negative error code in the selection, while an unused second
// subtitle holds -1. Code that asks whether a stream is selected must therefore test for a
// negative value, not for -1.
TEST(OpenClose, AudioOnlySourceKeepsStreamNotFoundAsVideoSelection) {
    Engine e(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sel_video, AVERROR_STREAM_NOT_FOUND);
    EXPECT_EQ(e->sel_sub, AVERROR_STREAM_NOT_FOUND);
    EXPECT_EQ(e->sel_audio, 0);
}

// Each file is checked twice: the rule worked out here from ffprobe's numbers must give the
// expected list, and so must the engine. A wrong expectation thus shows up apart from a wrong
// engine.
TEST(OpenClose, ChaptersFollowTheTickRule) {
    struct Case {
        const char* file;
        std::vector<std::pair<int64_t, int64_t>> expected;  // start, duration in ticks
    };
    const Case cases[] = {
        {"av.mkv", {{0, 7000000}, {7000000, 7000000}, {14000000, 6000000}}},
        // Begins 2 s before the 10 s container start and lasts 5 s.
        {"choff.mkv", {{0, 30000000}, {30000000, 20000000}}},
        // The first ends before the container start and is dropped.
        {"chdrop.mkv", {{0, 50000000}}},
        {"one_chapter.mkv", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Engine e(vorn_open_path(media(c.file).c_str(), nullptr));
        ASSERT_TRUE(e);
        // Stops the case on a mismatch, because the last loop runs to nb_chapters and uses the
        // same index into c.expected.
        ASSERT_EQ(vorn_chapter_count(e.get()), static_cast<int>(c.expected.size()));
        // The same rule computed from ffprobe's numbers.
        int64_t start_us = 0;
        const auto probed = probe_chapters(media(c.file), &start_us);
        std::vector<std::pair<int64_t, int64_t>> from_probe;
        for (const ProbedChapter& p : probed) {
            // Units to ticks of 100 ns, cut toward zero by the cast: a start of 700 at 1/1000 is
            // 0.7 s, or 7,000,000 ticks.
            int64_t start = static_cast<int64_t>(static_cast<double>(p.start) / p.den * p.num * 10000000.0);
            // The length comes from the difference in file units, not from two times already cut
            // to ticks, so it carries one truncation instead of two.
            int64_t dur = static_cast<int64_t>(static_cast<double>(p.end - p.start) / p.den * p.num * 10000000.0);
            // Chapter times become relative to the container start. Without a known start the
            // value is AV_NOPTS_VALUE, the lowest int64_t, and multiplying it by 10 would
            // overflow.
            if (start_us != AV_NOPTS_VALUE) start -= start_us * 10;
            // The part before the container start is cut off, and dur must take it in before start
            // is reset. For choff.mkv: 8 s - 10 s gives start = -20,000,000, so dur goes from
            // 50,000,000 to 30,000,000 and start becomes 0.
            if (start < 0) dur += start, start = 0;
            // A chapter that lies wholly before the container start has a length of zero or less
            // by now and is left out, like the first of chdrop.mkv.
            if (dur > 0) from_probe.emplace_back(start, dur);
        }
        // The test is on the chapters in the file, not on those kept: one_chapter.mkv reports
        // none, while chdrop.mkv still reports the single one that remains after the drop.
        if (probed.size() <= 1) from_probe.clear();
        EXPECT_EQ(from_probe, c.expected);
        for (int i = 0; i < e->nb_chapters; ++i) {
            EXPECT_EQ(e->chapters[i].start_ticks, c.expected[i].first) << i;
            EXPECT_EQ(e->chapters[i].duration_ticks, c.expected[i].second) << i;
        }
    }
}

TEST(OpenClose, ChapterTitlesAndAttachmentComeFromMetadata) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->nb_chapters, 3);
    EXPECT_STREQ(e->chapters[0].title, "Opening");
    // The quotes come back as they are in the metadata, without the escaping a JSON document would
    // add.
    EXPECT_STREQ(e->chapters[1].title, "Middle \"part\"");
    EXPECT_STREQ(vorn_chapter_field(e.get(), 2, "title"), "End");
    ASSERT_EQ(vorn_attachment_count(e.get()), 1);
    const vorn_attachment& a = e->attachments[0];
    EXPECT_EQ(a.stream_index, 4);
    EXPECT_STREQ(a.filename, "note.txt");
    EXPECT_STREQ(a.mimetype, "text/plain");
    struct stat st{};
    ASSERT_EQ(stat(media("note.txt").c_str(), &st), 0);
    EXPECT_EQ(a.bytes, st.st_size);
    // FFmpeg hands over an attachment's content as the stream's extradata, so the size must agree
    // with that as well as with the file on disk.
    EXPECT_EQ(a.bytes, e->streams[4]->st->codecpar->extradata_size);
}

// Close takes away the demuxer and the streams, but chapters, attachments, duration, epoch and
// configuration must go on answering as before.
TEST(OpenClose, CloseKeepsTheRecordReadable) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), R"({"general":{"queue_max_packets":40}})"));
    ASSERT_TRUE(e);
    const int64_t duration = vorn_duration_ticks(e.get());
    const int64_t epoch = vorn_source_epoch(e.get());
    // Copied into a string, so that the comparison after close is with the earlier text and not
    // with whatever the returned pointer shows by then.
    const std::string config = vorn_get_config(e.get());
    EXPECT_EQ(vorn_is_closed(e.get()), 0);
    EXPECT_EQ(vorn_stream_count(e.get(), "all"), 5);

    for (int round = 0; round < 2; ++round) {  // a second close changes nothing
        vorn_close(e.get());
        EXPECT_EQ(vorn_is_closed(e.get()), 1);
        EXPECT_EQ(vorn_stream_count(e.get(), nullptr), 0);
        // A stream query on a closed engine gives an empty string, not null, so a host can go on
        // reading the result as text.
        EXPECT_STREQ(vorn_stream_field(e.get(), "all", 0, "codec"), "");
        EXPECT_EQ(vorn_chapter_count(e.get()), 3);
        EXPECT_STREQ(vorn_chapter_field(e.get(), 1, "title"), "Middle \"part\"");
        EXPECT_EQ(vorn_attachment_count(e.get()), 1);
        EXPECT_STREQ(vorn_attachment_field(e.get(), 0, "filename"), "note.txt");
        EXPECT_EQ(vorn_duration_ticks(e.get()), duration);
        EXPECT_EQ(vorn_source_epoch(e.get()), epoch);
        EXPECT_EQ(config, vorn_get_config(e.get()));
        EXPECT_EQ(e->fmt, nullptr);
        EXPECT_EQ(e->nb_streams, 0);
    }
}

// The exact steps hold because nothing else in the process opens an engine while this test runs.
TEST(OpenClose, EveryCreationTakesTheNextEpoch) {
    Engine a(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    Engine b(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_GT(vorn_source_epoch(a.get()), 0);
    EXPECT_EQ(vorn_source_epoch(b.get()), vorn_source_epoch(a.get()) + 1);
    // A failed open made a record and took a value too.
    EXPECT_EQ(vorn_open_path(media("missing.mkv").c_str(), nullptr), nullptr);
    // If b has epoch 11, the failed open took 12 and c gets 13, hence the + 2.
    Engine c(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    ASSERT_TRUE(c);
    EXPECT_EQ(vorn_source_epoch(c.get()), vorn_source_epoch(b.get()) + 2);
}

TEST(OpenClose, ConfigurationTextAtOpen) {
    Engine e(vorn_open_path(media("audio.m4a").c_str(),
                            R"({"general":{"open_timeout_ms":5000},"subtitles":{"default_delay_ticks":-7}})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_open_timeout_ms(e.get()), 5000);
    EXPECT_EQ(e->sub_delay_ticks, -7);
    // A new configured deadline is not applied to a running engine.
    EXPECT_EQ(vorn_set_config(e.get(), R"({"general":{"open_timeout_ms":9}})"), VORN_OK);
    // The call above answers VORN_OK all the same, so its result does not tell a host that the
    // deadline in force is still the one given at open.
    EXPECT_EQ(vorn_open_timeout_ms(e.get()), 5000);
    EXPECT_EQ(vorn_set_open_timeout_ms(e.get(), 9), VORN_OK);
    // Set through one name and read through the other: both calls work on the same deadline, and
    // this setter acts at once.
    EXPECT_EQ(vorn_timeout_ms(e.get()), 9);

    // Text that does not parse opens with the defaults.
    Engine d(vorn_open_path(media("audio.m4a").c_str(), "{not json"));
    ASSERT_TRUE(d);
    vorn_cfg defaults;
    vorn_cfg_defaults(&defaults);
    // memcmp compares any padding too, so this relies on vorn_cfg_defaults filling the whole
    // struct and not just its fields.
    EXPECT_EQ(memcmp(&d->cfg, &defaults, sizeof defaults), 0);
    EXPECT_EQ(vorn_last_error_code(d.get()), 0);
}

TEST(OpenClose, SourcesThatDoNotOpenGiveNull) {
    const std::string dir = media("bad");
    mkdir(dir.c_str(), 0755);
    const auto av = vt::read_file(media("av.mkv"));
    std::string noise;
    uint32_t x = 12345;
    // A fixed seed makes the noise the same on each run, so a failure can be repeated. The
    // uint32_t arithmetic wraps by definition, and the top byte is taken because the low bits of
    // such a generator repeat after short periods.
    for (int i = 0; i < 65536; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    vt::write_file(dir + "/empty.mkv", "");
    vt::write_file(dir + "/noise.bin", noise);
    vt::write_file(dir + "/header.mkv", std::string(av.begin(), av.begin() + 100));
    // The bare dir entry is a path that exists but is a directory, and the last entry is an empty
    // path; a null path is tried after the loop.
    const std::string paths[] = {dir + "/missing.mkv", dir, dir + "/empty.mkv", dir + "/noise.bin",
                                 dir + "/header.mkv", ""};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(vorn_open_path(p.c_str(), nullptr), nullptr);
    }
    EXPECT_EQ(vorn_open_path(nullptr, nullptr), nullptr);
    // The same bytes through host callbacks.
    for (const std::string& bytes : {std::string(), noise, std::string(av.begin(), av.begin() + 100)}) {
        vt::MemSource src;
        src.bytes.assign(bytes.begin(), bytes.end());
        const vorn_io io = src.table();
        EXPECT_EQ(vorn_open_io(&io, nullptr), nullptr);
    }
}

// Without a handle, counts and times are 0, text is never null, and the calls that would change
// something answer VORN_E_INVALID. The engine also counts as closed.
TEST(NullHandle, GettersAnswerNeutralValues) {
    EXPECT_EQ(vorn_is_closed(nullptr), 1);
    EXPECT_EQ(vorn_source_epoch(nullptr), 0);
    EXPECT_EQ(vorn_duration_ticks(nullptr), 0);
    EXPECT_EQ(vorn_start_time_ticks(nullptr), 0);
    EXPECT_EQ(vorn_chapter_count(nullptr), 0);
    EXPECT_EQ(vorn_attachment_count(nullptr), 0);
    EXPECT_EQ(vorn_bytes_read(nullptr), 0);
    EXPECT_EQ(vorn_last_error_code(nullptr), VORN_E_INVALID);
    EXPECT_STREQ(vorn_last_error(nullptr), "no engine");
    EXPECT_EQ(vorn_open_timeout_ms(nullptr), 0);
    EXPECT_EQ(vorn_timeout_ms(nullptr), 0);
    EXPECT_EQ(vorn_set_open_timeout_ms(nullptr, 5), VORN_E_INVALID);
    EXPECT_EQ(vorn_set_timeout_ms(nullptr, 5), VORN_E_INVALID);
    EXPECT_EQ(vorn_set_config(nullptr, "{}"), VORN_E_INVALID);
    EXPECT_STREQ(vorn_get_config(nullptr), "");
    EXPECT_EQ(vorn_set_d3d11_device(nullptr, nullptr, nullptr), VORN_E_INVALID);
    EXPECT_STREQ(vorn_version(), "1.0.0");
    EXPECT_EQ(vorn_open_io(nullptr, nullptr), nullptr);
    EXPECT_EQ(vorn_open_io_named(nullptr, "x", nullptr), nullptr);
    // There is no result to compare; the test passes this point by returning from the call.
    vorn_close(nullptr);
}

TEST(Hardware, DeviceIsStoredAndDecodingStaysSoftware) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    int device = 0, context = 0;
    // The pointers are kept even though the answer is VORN_E_UNSUPPORTED. A null device, as in the
    // next call, is accepted and replaces the stored one.
    EXPECT_EQ(vorn_set_d3d11_device(e.get(), &device, &context), VORN_E_UNSUPPORTED);
    EXPECT_EQ(e->d3d11.device, &device);
    EXPECT_EQ(e->d3d11.context, &context);
    EXPECT_EQ(vorn_set_d3d11_device(e.get(), nullptr, &context), VORN_OK);
    EXPECT_EQ(e->d3d11.device, nullptr);
    EXPECT_EQ(e->d3d11.context, &context);
    EXPECT_EQ(vorn_last_error_code(e.get()), 0) << "nothing is recorded";
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "decoder"), "ffmpeg_software");
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "hw_accel"), "unknown");
    EXPECT_EQ(vorn_d3d11_open_pool(e.get(), e->streams[0]), VORN_E_UNSUPPORTED);
    EXPECT_EQ(vorn_d3d11_wrap(e.get(), e->streams[0], nullptr, nullptr), VORN_E_UNSUPPORTED);
}

// The answer is 0 for a codec that can be decoded and 1 for one that cannot. An empty name is
// merely unknown and gives 1; a null one is an invalid argument.
TEST(Hardware, CodecSupportByDecoderOrDescriptorName) {
    EXPECT_EQ(vorn_codec_supported("h264"), 0);
    EXPECT_EQ(vorn_codec_supported("dvbsub"), 0) << "a decoder name";
    EXPECT_EQ(vorn_codec_supported("dvb_subtitle"), 0) << "a descriptor name whose decoder is named dvbsub";
    // Shows that the line above really tests the second route: a lookup by decoder name alone
    // finds nothing here, so the support must come through the codec descriptor.
    EXPECT_EQ(avcodec_find_decoder_by_name("dvb_subtitle"), nullptr);
    EXPECT_EQ(vorn_codec_supported("libx264"), 1) << "an encoder only";
    EXPECT_EQ(vorn_codec_supported("no_such_codec"), 1);
    EXPECT_EQ(vorn_codec_supported(""), 1);
    EXPECT_EQ(vorn_codec_supported(nullptr), VORN_E_INVALID);
}

}  // namespace
