// Subtitle cues: text cues against FFmpeg's own packets and decoded lines,
// timing rules (start offset, delay, minimum duration), bitmap packing,
// the buffers' growth, and delivery of the selected or one named stream.
#include <sstream>

#include "pgs_sup.h"
#include "test_support.h"

using vt::Engine;
using vt::lines_of;
using vt::media;
using vt::MemSource;
using vt::quoted;

namespace {

// The text after the n-th comma of an ASS line: its Text field.
std::string after_commas(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = line.find(',', at);
        if (at == std::string::npos) return "";
        ++at;
    }
    return line.substr(at);
}

int64_t ticks_of(int64_t t, int num, int den) {
    return static_cast<int64_t>(static_cast<double>(num) / static_cast<double>(den) * static_cast<double>(t) *
                                10000000.0);
}

// What FFmpeg's tools say about one subtitle stream of a file: its packets
// (times with the source's start time taken off, payloads) and the ASS text
// fields its decoder gives.
struct ProbedPacket {
    int64_t start_ticks, duration_ticks;
    std::string payload;
};

struct ProbedStream {
    std::vector<ProbedPacket> packets;
    std::vector<std::string> dialogue;
};

ProbedStream probe_stream(const std::string& clip, int index) {
    ProbedStream p;
    const std::string q = quoted(clip), n = std::to_string(index);
    int num = 1, den = 1000;
    sscanf(vt::run("ffprobe -v error -select_streams " + n + " -show_entries stream=time_base -of csv=p=0 " + q).c_str(),
           "%d/%d", &num, &den);
    // Cues are timed against the picture: its start time is taken off.
    const std::string start =
        vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 " + q);
    const int64_t offset = start.empty() || start.rfind("N/A", 0) == 0 ? 0 : std::llround(std::stod(start) * 1e3) * 10000;
    const std::string data = vt::run("ffmpeg -v error -i " + q + " -map 0:" + n + " -c copy -f data -");
    size_t at = 0;
    for (const std::string& line : lines_of(vt::run("ffprobe -v error -select_streams " + n +
                                                    " -show_entries packet=pts,duration,size -of csv=p=0 " + q))) {
        long long pts = 0, duration = 0, size = 0;
        sscanf(line.c_str(), "%lld,%lld,%lld", &pts, &duration, &size);
        p.packets.push_back({ticks_of(pts, num, den) - offset, ticks_of(duration, num, den),
                             data.substr(at, static_cast<size_t>(size))});
        at += static_cast<size_t>(size);
    }
    for (const std::string& line : lines_of(vt::run("ffmpeg -v error -i " + q + " -map 0:" + n + " -c:s ass -f ass -")))
        if (line.rfind("Dialogue: ", 0) == 0) p.dialogue.push_back(after_commas(line, 9));
    return p;
}

std::vector<vorn_sub_cue> all_cues(vorn_engine* e, int index, std::string* payload = nullptr) {
    std::vector<vorn_sub_cue> cues;
    vorn_sub_cue c;
    while (vorn_next_subtitle(e, index, &c) == VORN_OK) {
        if (payload) payload->append(reinterpret_cast<const char*>(c.data), static_cast<size_t>(c.size));
        cues.push_back(c);
    }
    return cues;
}

std::vector<int> subtitle_streams(vorn_engine* e) {
    std::vector<int> out;
    for (int i = 0; i < e->nb_streams; ++i)
        if (e->streams[i]->kind == VORN_KIND_SUBTITLE) out.push_back(i);
    return out;
}

struct TextClip {
    const char* clip;
    const char* name;
};

class TextCues : public testing::TestWithParam<TextClip> {};

// Every packet of every text track becomes one cue: its payload unchanged,
// its times those of the packet, its ASS line the one FFmpeg decodes.
TEST_P(TextCues, MatchFfmpegPacketsAndDecodedLines) {
    const TextClip& c = GetParam();
    NEED_CLIP(c.clip);
    const std::string clip = media(c.clip);
    Engine probe(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(probe);
    const std::vector<int> tracks = subtitle_streams(probe.get());
    ASSERT_FALSE(tracks.empty());
    for (const int k : tracks) {
        SCOPED_TRACE("stream " + std::to_string(k));
        const ProbedStream want = probe_stream(clip, k);
        ASSERT_FALSE(want.packets.empty());
        Engine e(vorn_open_path(clip.c_str(), nullptr));
        ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", k), k);
        // Each cue is the next packet that decodes to a subtitle (mov_text
        // fills the gaps between cues with empty packets, which give none).
        size_t next_packet = 0, count = 0;
        vorn_sub_cue cue;
        while (vorn_next_subtitle(e.get(), k, &cue) == VORN_OK) {
            SCOPED_TRACE("cue " + std::to_string(count));
            ASSERT_EQ(cue.type, VORN_CUE_TEXT);
            ASSERT_EQ(cue.data[cue.size], '\0') << "a NUL follows the payload";
            EXPECT_EQ(cue.stream_index, k);
            EXPECT_EQ(cue.width, 0);
            EXPECT_EQ(cue.palette, nullptr);
            const std::string payload(reinterpret_cast<const char*>(cue.data), static_cast<size_t>(cue.size));
            while (next_packet < want.packets.size() && want.packets[next_packet].payload != payload) ++next_packet;
            ASSERT_LT(next_packet, want.packets.size()) << "no packet carries " << payload;
            const ProbedPacket& p = want.packets[next_packet++];
            EXPECT_EQ(cue.start_ticks, p.start_ticks);
            if (p.duration_ticks > 0) {
                EXPECT_EQ(cue.duration_ticks, p.duration_ticks);
            }
            EXPECT_GT(cue.duration_ticks, 0);
            ASSERT_NE(cue.ass, nullptr);
            if (count < want.dialogue.size()) {
                EXPECT_EQ(after_commas(cue.ass, 8), want.dialogue[count]);
            }
            ++count;
        }
        EXPECT_EQ(count, want.dialogue.size()) << "as many cues as FFmpeg decodes lines";
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, TextCues,
                         testing::Values(TextClip{"av.mkv", "srt_in_matroska"},
                                         TextClip{"subs_text.mkv", "srt_and_ass_in_matroska"},
                                         TextClip{"subs_movtext.mp4", "mov_text_in_mp4"},
                                         TextClip{"subs_vtt.mkv", "webvtt_in_matroska"}),
                         [](const auto& clip_info) { return std::string(clip_info.param.name); });

// The first cue of av.mkv's English track lies 0.2 s into its SRT file;
// the AAC encoder's priming moved every stream of the container by 21 ms
// (video from 0.021 s, the cue at 0.221 s). A subtitle stream's own start
// time is its first cue, so it is not the stream's zero: the cue is timed
// against the picture, whose start is taken off its frames, and lands where
// the SRT file put it.
TEST(SubtitleCues, CuesKeepTheirPlaceBesideThePicture) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->streams[2]->start_ticks, e->streams[0]->start_ticks);
    EXPECT_EQ(e->streams[0]->start_ticks, 210000);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", 2), 2);
    const auto cues = all_cues(e.get(), 2);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].start_ticks, 2000000);
    EXPECT_EQ(cues[0].duration_ticks, 7000000);
    EXPECT_EQ(cues[1].start_ticks, 10000000);
    EXPECT_EQ(cues[1].duration_ticks, 8000000);
}

// The delay moves every start (a start pushed below zero becomes zero with
// its duration kept), then the minimum duration lengthens short cues.
TEST(SubtitleCues, DelayThenMinimumDuration) {
    const struct {
        const char* config;
        int64_t set_delay;  // through vorn_set_subtitle_delay when not 0
        int64_t start0, duration0, start1, duration1;
    } cases[] = {
        {nullptr, 0, 2000000, 7000000, 10000000, 8000000},
        {R"({"subtitles":{"default_delay_ticks":-5000000}})", 0, 0, 7000000, 5000000, 8000000},
        {nullptr, -20000000, 0, 7000000, 0, 8000000},
        {nullptr, 20000000, 22000000, 7000000, 30000000, 8000000},
        {R"({"subtitles":{"minimum_duration_ticks":7500000}})", 0, 2000000, 7500000, 10000000, 8000000},
        {R"({"subtitles":{"minimum_duration_ticks":7500000,"default_delay_ticks":-5000000}})", 0, 0, 7500000,
         5000000, 8000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config ? c.config : "defaults") + " delay " + std::to_string(c.set_delay));
        Engine e(vorn_open_path(media("av.mkv").c_str(), c.config));
        ASSERT_TRUE(e);
        if (c.set_delay != 0) {
            ASSERT_EQ(vorn_set_subtitle_delay(e.get(), c.set_delay), VORN_OK);
        }
        ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", 2), 2);
        const auto cues = all_cues(e.get(), 2);
        ASSERT_EQ(cues.size(), 2u);
        EXPECT_EQ(cues[0].start_ticks, c.start0);
        EXPECT_EQ(cues[0].duration_ticks, c.duration0);
        EXPECT_EQ(cues[1].start_ticks, c.start1);
        EXPECT_EQ(cues[1].duration_ticks, c.duration1);
    }
}

// A start offset larger than the cue's time gives a negative start when
// no delay is set; any delay, however small, clamps it at zero.
TEST(SubtitleCues, StartBeforeTheOffsetStaysNegativeWithoutDelay) {
    for (const auto& [delay, start] : {std::pair<int64_t, int64_t>{0, 2210000 - 5000000}, {1, 0}}) {
        SCOPED_TRACE(delay);
        Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
        ASSERT_TRUE(e);
        e->streams[2]->start_ticks = 5000000;
        ASSERT_EQ(vorn_set_subtitle_delay(e.get(), delay), VORN_OK);
        ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", 2), 2);
        vorn_sub_cue c;
        ASSERT_EQ(vorn_next_subtitle(e.get(), 2, &c), VORN_OK);
        EXPECT_EQ(c.start_ticks, start);
        EXPECT_EQ(c.duration_ticks, 7000000);
    }
}

// A stream with a time base that cannot convert: every cue starts at zero
// less the offset, and its duration comes from the display times alone.
TEST(SubtitleCues, UnusableTimeBaseFallsBackToDisplayTimes) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    e->streams[2]->st->time_base = AVRational{0, 0};
    e->streams[2]->start_ticks = 1000;
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", 2), 2);
    const auto cues = all_cues(e.get(), 2);
    ASSERT_EQ(cues.size(), 2u);
    // The packet's duration no longer converts through the stream's time
    // base, but the decoder was opened with that time base as its packet
    // time base and turns the duration into the subtitle's display window:
    // subs_en.srt shows its lines 0.2-0.9 s and 1.0-1.8 s.
    const int64_t want_duration[2] = {7000000, 8000000};
    for (size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE("cue " + std::to_string(i));
        EXPECT_EQ(cues[i].start_ticks, -1000);
        EXPECT_EQ(cues[i].duration_ticks, want_duration[i]);
    }
}

// A stream without decoder yields no cue from any packet, and the call
// ends at the end of the input.
TEST(SubtitleCues, StreamWithoutDecoderGivesNoCue) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    avcodec_free_context(&e->streams[2]->dec);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", 2), 2);
    vorn_sub_cue c;
    EXPECT_EQ(vorn_next_subtitle(e.get(), 2, &c), VORN_EOF);
    EXPECT_EQ(c.type, 0);
}

// The text buffer starts at 256 bytes and doubles; it never shrinks and is
// not reallocated for a need it covers.
TEST(SubtitleCues, TextBufferGrowsByDoubling) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_stream* s = e->streams[2];
    AVPacket* pkt = av_packet_alloc();
    const struct {
        int payload;
        size_t cap;
    } steps[] = {{20, 256}, {255, 256}, {256, 512}, {1500, 2048}, {10, 2048}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.payload);
        ASSERT_EQ(av_new_packet(pkt, step.payload), 0);
        memset(pkt->data, 'a', static_cast<size_t>(step.payload));
        pkt->pts = 1000;
        pkt->duration = 500;
        vorn_sub_cue c;
        ASSERT_EQ(vorn_cue_build(e.get(), s, pkt, &c), VORN_OK);
        EXPECT_EQ(c.size, step.payload);
        EXPECT_EQ(c.data[c.size], '\0');
        EXPECT_EQ(c.start_ticks, 10000000 - s->start_ticks);
        EXPECT_EQ(c.duration_ticks, 5000000);
        EXPECT_EQ(s->cue_scratch.text_cap, step.cap);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}

// Bitmap rows are packed at the rectangle's width whatever its line size;
// the palette is copied as the decoder gives it.
TEST(SubtitleCues, BitmapRowsArePackedAndThePaletteCopied) {
    vorn_stream* record = static_cast<vorn_stream*>(calloc(1, sizeof(vorn_stream)));
    vorn_stream& s = *record;
    uint8_t pixels[3 * 8];
    for (int i = 0; i < 24; ++i) pixels[i] = static_cast<uint8_t>(i);
    uint32_t palette[3] = {0xff000000u, 0x80ff0000u, 0x0000ff00u};
    AVSubtitleRect rect{};
    rect.w = 5;
    rect.h = 3;
    rect.nb_colors = 3;
    rect.data[0] = pixels;
    rect.linesize[0] = 8;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    vorn_sub_cue c{};
    ASSERT_EQ(vorn_cue_fill_bitmap(&s, &rect, &c), VORN_OK);
    EXPECT_EQ(c.type, VORN_CUE_BITMAP);
    ASSERT_EQ(c.size, 15);
    const uint8_t want[15] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20};
    EXPECT_EQ(memcmp(c.data, want, 15), 0);
    EXPECT_EQ(c.width, 5);
    EXPECT_EQ(c.height, 3);
    EXPECT_EQ(c.palette_count, 3);
    ASSERT_EQ(c.palette_size, 12);
    EXPECT_EQ(memcmp(c.palette, palette, 12), 0);
    EXPECT_EQ(s.cue_scratch.text_cap, 256u);
    EXPECT_EQ(s.cue_scratch.pal_cap, 256u);

    // Nothing to show: a bitmap cue without content.
    vorn_sub_cue empty{};
    ASSERT_EQ(vorn_cue_fill_bitmap(&s, nullptr, &empty), VORN_OK);
    EXPECT_EQ(empty.type, VORN_CUE_BITMAP);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.size, 0);
    vorn_stream_release(&record);
}

// ---- delivery ------------------------------------------------------------------------

// av.mkv: stream 2 (English, two cues at 0.221 and 1.021 s) and stream 3
// (forced, one cue at 0.321 s), which the forced rule makes primary.
TEST(SubtitleDelivery, PrimaryFirstThenSecondary) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->sel_sub, 3);
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, 2), 2);
    const auto cues = all_cues(e.get(), -1);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].stream_index, 3) << "the primary's cue comes first though the secondary's is earlier";
    EXPECT_EQ(cues[0].start_ticks, 3000000);
    EXPECT_EQ(cues[1].stream_index, 2);
    EXPECT_EQ(cues[1].start_ticks, 2000000);
    EXPECT_EQ(cues[2].stream_index, 2);
    vorn_sub_cue c;
    EXPECT_EQ(vorn_next_subtitle(e.get(), -1, &c), VORN_EOF) << "after the end of the input";
}

TEST(SubtitleDelivery, NamedStreamOnlyWhenSelected) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->streams[2]->selected, 0);
    vorn_sub_cue c;
    // Not selected: its packets are never queued, so there is nothing to
    // read the input for; the call answers at once and moves nothing.
    const int64_t read_before = avio_tell(e->fmt->pb);
    EXPECT_EQ(vorn_next_subtitle(e.get(), 2, &c), VORN_EOF);
    EXPECT_EQ(e->streams[2]->packets.count, 0);
    EXPECT_EQ(e->streams[0]->packets.count + e->streams[1]->packets.count, 0) << "nothing demuxed";
    EXPECT_EQ(avio_tell(e->fmt->pb), read_before) << "the demuxer has not moved";
    EXPECT_EQ(e->eof, 0);

    Engine f(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_EQ(vorn_next_subtitle(f.get(), 3, &c), VORN_OK);
    EXPECT_EQ(c.stream_index, 3);
}

TEST(SubtitleDelivery, ArgumentsAndState) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_sub_cue c;
    c.type = 77;
    EXPECT_EQ(vorn_next_subtitle(nullptr, -1, &c), VORN_E_INVALID);
    EXPECT_EQ(c.type, 77);
    EXPECT_EQ(vorn_next_subtitle(e.get(), -1, nullptr), VORN_E_INVALID);
    for (const int index : {0, 1, 4, 5, 99}) {
        SCOPED_TRACE(index);
        c.type = 77;
        EXPECT_EQ(vorn_next_subtitle(e.get(), index, &c), VORN_E_NOT_FOUND);
        EXPECT_EQ(c.type, 0) << "zeroed";
    }
    EXPECT_EQ(e->error.code, 0) << "nothing recorded";
    vorn_close(e.get());
    c.type = 77;
    EXPECT_EQ(vorn_next_subtitle(e.get(), -1, &c), VORN_E_CLOSED);
    EXPECT_EQ(c.type, 77) << "untouched";
}

// With no subtitle selection there is nothing to serve: the call answers at
// once, however often it is made. The demuxer stays where it is, no packet
// is queued or dropped, and a callback source is not asked for a byte.
TEST(SubtitleDelivery, NoSelectionAnswersAtOnceAndReadsNothing) {
    // The suite makes this clip; without it the case would prove nothing.
    ASSERT_TRUE(vt::have_clip("many_packets.mkv"));
    for (const bool callbacks : {false, true}) {
        SCOPED_TRACE(callbacks ? "callback source" : "path source");
        MemSource src;
        src.bytes = vt::read_file(media("many_packets.mkv"));
        const vorn_io io = src.table();
        Engine e(callbacks ? vorn_open_io_named(&io, "many_packets.mkv", nullptr)
                           : vorn_open_path(media("many_packets.mkv").c_str(), nullptr));
        ASSERT_TRUE(e);
        ASSERT_LT(e->sel_sub, 0);
        ASSERT_LT(e->sel_sub2, 0);
        const int64_t position = avio_tell(e->fmt->pb), bytes = vorn_bytes_read(e.get());
        const int reads = src.reads, seeks = src.seeks;
        vorn_sub_cue c;
        for (int call = 0; call < 3; ++call) EXPECT_EQ(vorn_next_subtitle(e.get(), -1, &c), VORN_EOF);
        EXPECT_EQ(avio_tell(e->fmt->pb), position) << "the demuxer has not moved";
        EXPECT_EQ(vorn_bytes_read(e.get()), bytes);
        EXPECT_EQ(src.reads, reads);
        EXPECT_EQ(src.seeks, seeks);
        for (int i = 0; i < e->nb_streams; ++i) {
            EXPECT_EQ(e->streams[i]->packets.count, 0) << i;
            EXPECT_EQ(e->streams[i]->packets.dropped, 0) << i;
        }
        EXPECT_EQ(e->eof, 0);
    }
}

// A PGS stream of `updates` palette updates (packets the decoder takes
// without giving a subtitle, since no end of display set follows them),
// then one display set showing a small object at 1 s.
std::string palette_updates_then_a_cue(int updates) {
    std::string palette;
    palette += '\0';                                   // palette id
    palette += '\0';                                   // palette version
    palette += std::string("\x01\xeb\x80\x80\xff", 5);  // entry 1: white, opaque
    std::string sup;
    for (int i = 0; i < updates; ++i) sup += vt::pgs_segment(vt::kPgsPalette, 0, palette);
    const vt::PgsObject small = vt::pgs_pattern_object(8, 4, 4);
    return sup + vt::pgs_display_set(90000, &small);
}

// A selected track is read one packet per pass while its packets give no
// cue, and the call gives up after 8193 such passes, before the end of the
// input, so that a stream of packets that never decode cannot hold the host
// for as long as the input lasts. A display set's end segment that is the
// 8193rd packet still makes its cue; one packet later it waits for the next
// call. Every packet of a .sup file belongs to its one stream, so a pass is
// exactly one packet.
TEST(SubtitleDelivery, SelectedTrackWithoutCuesIsReadFor8193Passes) {
    const struct {
        int updates;     // packets without a cue before the display set's five
        int first_call;  // what the first call answers
    } cases[] = {{8193 - 5, VORN_OK}, {8193 - 4, VORN_EOF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.updates) + " palette updates");
        MemSource src;
        const std::string sup = palette_updates_then_a_cue(c.updates);
        src.bytes.assign(sup.begin(), sup.end());
        const vorn_io io = src.table();
        Engine e(vorn_open_io_named(&io, "s.sup", nullptr));
        ASSERT_TRUE(e);
        ASSERT_EQ(e->sel_sub, 0);
        vorn_sub_cue cue;
        ASSERT_EQ(vorn_next_subtitle(e.get(), -1, &cue), c.first_call);
        if (c.first_call == VORN_EOF) {
            EXPECT_EQ(cue.type, 0) << "zeroed";
            EXPECT_EQ(vorn_is_eof(e.get()), 0) << "the bound ended the call, not the input";
            ASSERT_EQ(vorn_next_subtitle(e.get(), -1, &cue), VORN_OK) << "the cue comes with the next call";
        }
        EXPECT_EQ(cue.type, VORN_CUE_BITMAP);
        EXPECT_EQ(cue.start_ticks, 10000000);
        EXPECT_EQ(cue.width, 8);
        EXPECT_EQ(cue.height, 4);
        EXPECT_EQ(vorn_next_subtitle(e.get(), -1, &cue), VORN_EOF);
        EXPECT_EQ(vorn_is_eof(e.get()), 1);
    }
}

}  // namespace
