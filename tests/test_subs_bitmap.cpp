// Bitmap cues: DVB subtitles made by FFmpeg's own encoder and PGS display
// sets written by the tests, against what FFmpeg's decoders give (the facts
// the media fixture wrote beside the files), and damaged bitmap input.
extern "C" {
#include <libavutil/md5.h>
}

#include <map>
#include <sstream>

#include "base/av_ptr.h"
#include "pgs_sup.h"
#include "test_support.h"

using vt::Engine;
using vt::media;
using vt::MemSource;

namespace {

// One "set N key=value ..." line of the fixture's facts file.
using Facts = std::map<std::string, std::string>;

std::vector<Facts> read_facts(const char* name) {
    std::vector<Facts> sets;
    std::ifstream in(media(name));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("set ", 0) != 0) continue;
        Facts f;
        std::istringstream words(line.substr(4));
        std::string word;
        words >> word;
        f["set"] = word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        sets.push_back(f);
    }
    return sets;
}

std::string md5_of(const uint8_t* data, int64_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, data, static_cast<int>(size));
    return vt::hex(digest);
}

// The palette entries as the fixture prints them: ARGB words, upper case.
std::string palette_text(const vorn_sub_cue& c, size_t entries) {
    std::string out;
    for (size_t i = 0; i < entries; ++i) {
        uint32_t v;
        memcpy(&v, c.palette + 4 * i, 4);
        char word[16];
        snprintf(word, sizeof word, "%s%08X", i ? "," : "", v);
        out += word;
    }
    return out;
}

struct Cue : vorn_sub_cue {
    std::string pixels_md5, palette_words;
};

std::vector<Cue> bitmap_cues(vorn_engine* e, int index, size_t palette_entries) {
    std::vector<Cue> out;
    Cue c;
    while (vorn_next_subtitle(e, index, &c) == VORN_OK) {
        EXPECT_EQ(c.type, VORN_CUE_BITMAP);
        c.pixels_md5 = c.data ? md5_of(c.data, c.size) : "";
        c.palette_words = c.palette ? palette_text(c, palette_entries) : "";
        out.push_back(c);
    }
    return out;
}

// Every display set the decoder gives is one cue: the size, the packed
// indices and the palette as decoded, at the packet's time; a set that
// clears the screen is a cue with nothing to show.
void expect_cues_match(const std::vector<Cue>& cues, const std::vector<Facts>& facts, int64_t window_ticks) {
    ASSERT_EQ(cues.size(), facts.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE("set " + facts[i].at("set"));
        const Facts& f = facts[i];
        const Cue& c = cues[i];
        EXPECT_EQ(c.start_ticks, std::stoll(f.at("pts_ms")) * 10000);
        const int64_t packet_ticks = std::stoll(f.at("dur_ms")) * 10000;
        EXPECT_EQ(c.duration_ticks, packet_ticks > 0 ? packet_ticks : window_ticks);
        if (f.count("rects")) {
            EXPECT_EQ(c.width, 0);
            EXPECT_EQ(c.height, 0);
            EXPECT_EQ(c.data, nullptr);
            EXPECT_EQ(c.size, 0);
            EXPECT_EQ(c.palette_count, 0);
            continue;
        }
        EXPECT_EQ(c.width, std::stoi(f.at("w")));
        EXPECT_EQ(c.height, std::stoi(f.at("h")));
        EXPECT_EQ(c.size, static_cast<int64_t>(c.width) * c.height);
        EXPECT_EQ(c.pixels_md5, f.at("md5"));
        EXPECT_EQ(c.palette_count, std::stoi(f.at("colors")));
        EXPECT_EQ(c.palette_size, 4 * c.palette_count);
        if (f.count("pal")) {
            EXPECT_EQ(c.palette_words, f.at("pal"));
        }
    }
}

size_t pal_entries(const Facts& f) {
    if (!f.count("pal")) return 0;
    return static_cast<size_t>(std::count(f.at("pal").begin(), f.at("pal").end(), ',') + 1);
}

TEST(BitmapCues, DvbSubtitlesAsTheDecoderGivesThem) {
    NEED_CLIP("dvbsub.mkv");
    const auto facts = read_facts("dvbsub.txt");
    ASSERT_EQ(facts.size(), 3u);
    Engine e(vorn_open_path(media("dvbsub.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->sel_sub, 0);
    EXPECT_EQ(e->streams[0]->bitmap, 1);
    std::vector<Cue> cues;
    Cue c;
    size_t i = 0;
    while (vorn_next_subtitle(e.get(), 0, &c) == VORN_OK) {
        c.pixels_md5 = c.data ? md5_of(c.data, c.size) : "";
        c.palette_words = c.palette && i < facts.size() ? palette_text(c, pal_entries(facts[i])) : "";
        cues.push_back(c);
        ++i;
    }
    // The DVB encoder gives every page a 30 s time-out: the set without a
    // packet duration shows for that long.
    expect_cues_match(cues, facts, 30000 * 10000LL);
}

TEST(BitmapCues, PgsDisplaySetsAsTheDecoderGivesThem) {
    NEED_CLIP("pgs.sup");
    const auto facts = read_facts("pgs.txt");
    ASSERT_EQ(facts.size(), 4u);
    // PGS has no end time: the decoder's display window is open-ended.
    const int64_t open_ended = static_cast<int64_t>(UINT32_MAX) * 10000;
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "external track" : "the source");
        Engine e(external ? vorn_open_path(media("av.mkv").c_str(), nullptr)
                          : vorn_open_path(media("pgs.sup").c_str(), nullptr));
        ASSERT_TRUE(e);
        const int k = external ? vorn_add_external_subtitle(e.get(), media("pgs.sup").c_str(), nullptr) : 0;
        ASSERT_GE(k, 0);
        EXPECT_EQ(e->streams[k]->bitmap, 1);
        std::vector<Cue> cues;
        Cue c;
        while (vorn_next_subtitle(e.get(), k, &c) == VORN_OK) {
            c.pixels_md5 = c.data ? md5_of(c.data, c.size) : "";
            c.palette_words = c.palette ? palette_text(c, pal_entries(facts[cues.size() < 4 ? cues.size() : 0])) : "";
            cues.push_back(c);
        }
        expect_cues_match(cues, facts, open_ended);
    }
}

// Bitmap streams written here: display sets of the test's own making read
// through callbacks, including the damaged ones.
std::vector<Cue> pgs_cues_via_callbacks(const std::string& sup) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    MemSource src;
    src.bytes.assign(sup.begin(), sup.end());
    const vorn_io io = src.table();
    const int k = vorn_add_external_subtitle_io(e.get(), &io, "s.sup", nullptr);
    EXPECT_EQ(k, 5);
    if (k < 0) return {};
    return bitmap_cues(e.get(), k, 0);
}

// One subtitle as FFmpeg's own PGS decoder gives it: its time
// (microseconds), its rectangle count, and the size of the first rectangle
// when that one has pixels (0x0 when it has none).
struct Decoded {
    int64_t pts_us;
    unsigned rects;
    int width, height;
};

// What FFmpeg's sup demuxer and PGS decoder make of the bytes, read from a
// file as a player of its own would (the decoder told the stream's time
// base, as ffprobe does). Every cut of the test's file opens: one that does
// not is a failure of the oracle, not a file with nothing to show.
std::vector<Decoded> ffmpeg_subtitles(const std::string& sup) {
    std::vector<Decoded> out;
    vt::ScratchDir dir("pgs");
    const std::string path = dir.file("s.sup");
    if (dir.path.empty() || !vt::pgs_write_file(path, sup)) {
        ADD_FAILURE() << "cannot write " << path;
        return out;
    }
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "FFmpeg cannot open " << sup.size() << " bytes";
        return out;
    }
    InputPtr fmt(opened);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0 || fmt->nb_streams != 1) {
        ADD_FAILURE() << "FFmpeg finds no PGS stream in " << sup.size() << " bytes";
        return out;
    }
    const AVStream* st = fmt->streams[0];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    CodecCtxPtr dec(codec ? avcodec_alloc_context3(codec) : nullptr);
    PacketPtr pkt(av_packet_alloc());
    if (!dec || !pkt || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) {
        ADD_FAILURE() << "no PGS decoder";
        return out;
    }
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "the PGS decoder does not open";
        return out;
    }
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        AVSubtitle sub{};
        int got = 0;
        const int rc = avcodec_decode_subtitle2(dec.get(), &sub, &got, pkt.get());
        av_packet_unref(pkt.get());
        if (rc < 0 || !got) continue;
        const AVSubtitleRect* rect = sub.num_rects > 0 ? sub.rects[0] : nullptr;
        const bool pixels = rect && rect->data[0];
        out.push_back({sub.pts, sub.num_rects, pixels ? rect->w : 0, pixels ? rect->h : 0});
        avsubtitle_free(&sub);
    }
    return out;
}

// Cues and FFmpeg's subtitles one for one: as many, at the same times, each
// showing what the decoded rectangle shows and nothing when it has no pixels.
void expect_cues_as_ffmpeg_decodes(const std::vector<Cue>& cues, const std::vector<Decoded>& want) {
    ASSERT_EQ(cues.size(), want.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE("cue " + std::to_string(i));
        EXPECT_EQ(cues[i].start_ticks, want[i].pts_us * 10);
        EXPECT_EQ(cues[i].width, want[i].width);
        EXPECT_EQ(cues[i].height, want[i].height);
        EXPECT_EQ(cues[i].size, static_cast<int64_t>(want[i].width) * want[i].height);
        EXPECT_EQ(cues[i].data == nullptr, want[i].width == 0);
    }
}

TEST(BitmapCues, DamagedPgsInputGivesWhatCanBeShownAndNoMore) {
    const vt::PgsObject small = vt::pgs_pattern_object(8, 4, 4, 10, 10);
    const std::string whole = vt::pgs_sup({vt::pgs_display_set(90000, &small), vt::pgs_display_set(180000, nullptr),
                                           vt::pgs_display_set(270000, &small)});
    {
        SCOPED_TRACE("whole");
        const auto cues = pgs_cues_via_callbacks(whole);
        ASSERT_EQ(cues.size(), 3u);
        EXPECT_EQ(cues[0].width, 8);
        EXPECT_EQ(cues[0].height, 4);
        EXPECT_EQ(cues[0].start_ticks, 10000000);
        EXPECT_EQ(cues[1].width, 0);
        EXPECT_EQ(cues[1].start_ticks, 20000000);
        expect_cues_as_ffmpeg_decodes(cues, ffmpeg_subtitles(whole));
    }
    // A file cut anywhere gives the display sets FFmpeg's decoder completes
    // before the cut, and the one the cut falls in not at all.
    for (size_t cut = 1; cut < whole.size(); cut += 7) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string bytes = vt::pgs_truncated(whole, cut);
        expect_cues_as_ffmpeg_decodes(pgs_cues_via_callbacks(bytes), ffmpeg_subtitles(bytes));
    }
    // FFmpeg drops an object larger than the screen and still ends its set
    // with one rectangle of 0x0, without pixels; a screen beyond FFmpeg's
    // picture limit gives a set without rectangles. Either is one cue with
    // nothing to show: no bitmap, no palette.
    vt::PgsSetOptions beyond;
    beyond.video_width = beyond.video_height = 0xffff;
    const struct {
        const char* what;
        std::string bytes;
        unsigned rects;  // what FFmpeg's decoder gives the set
    } nothing_to_show[] = {
        {"declared 65535x65535", vt::pgs_sup({vt::pgs_huge_display_set(90000, small)}), 1},
        {"a screen beyond the picture limit", vt::pgs_sup({vt::pgs_display_set(90000, &small, beyond)}), 0},
    };
    for (const auto& c : nothing_to_show) {
        SCOPED_TRACE(c.what);
        const auto want = ffmpeg_subtitles(c.bytes);
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(want[0].rects, c.rects);
        const auto cues = pgs_cues_via_callbacks(c.bytes);
        ASSERT_EQ(cues.size(), 1u);
        EXPECT_EQ(cues[0].start_ticks, 10000000);
        EXPECT_EQ(cues[0].width, 0);
        EXPECT_EQ(cues[0].height, 0);
        EXPECT_EQ(cues[0].size, 0);
        EXPECT_EQ(cues[0].data, nullptr);
        EXPECT_EQ(cues[0].palette_count, 0);
        EXPECT_EQ(cues[0].palette_size, 0);
    }
}

TEST(BitmapCues, BadBitmapFilesAsTracksFailOrGiveTheirSoundPart) {
    NEED_CLIP("pgs_truncated.sup");
    for (const char* clip : {"pgs_truncated.sup", "pgs_huge.sup"}) {
        SCOPED_TRACE(clip);
        Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
        const int k = vorn_add_external_subtitle(e.get(), media(clip).c_str(), nullptr);
        ASSERT_EQ(k, 5);
        const auto cues = bitmap_cues(e.get(), k, 0);
        EXPECT_EQ(cues.size(), 2u);
        for (const auto& c : cues) EXPECT_EQ(c.size, static_cast<int64_t>(c.width) * c.height);
    }
}

}  // namespace
