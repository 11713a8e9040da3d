// Damaged media: every fixture cut at each 64th of its length and copies
// with bytes flipped at seeded places, each driven through the whole
// interface (open, information, playback in both modes, seeking, cues, a
// grab, close). Nothing may crash, leak or hang, and playback delivers at
// least what FFmpeg decodes from the same bytes, less one group of pictures.
// How many variants open, and how many are compared, is pinned per fixture.
#include <chrono>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "test_support.h"


using vt::Engine;
using vt::media;

namespace {

constexpr int kCuts = 64;
constexpr int kFlippedCopies = 8;
constexpr int kFlipsPerCopy = 16;
// A case that takes longer than this hangs somewhere; a healthy one takes
// milliseconds.
constexpr int64_t kCaseLimitMs = 4000;
constexpr int kPullLimit = 2000;  // far beyond the 25 pictures or 50 audio frames of a clip
const char* const kConfig = R"({"general":{"open_timeout_ms":2000}})";

// The pictures FFmpeg's decoder gives for the first video stream of a file:
// every packet sent, every frame taken, the decoder drained, as
// `ffmpeg -i F -map 0:v:0 -f null -` does. -1 when the file does not open.
int reference_frames(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
    int frames = -1;
    const int index = avformat_find_stream_info(fmt, nullptr) >= 0
                          ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (dec && pkt && frame && avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar) >= 0 &&
        avcodec_open2(dec, codec, nullptr) >= 0) {
        frames = 0;
        auto take = [&] {
            while (avcodec_receive_frame(dec, frame) >= 0) {
                ++frames;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) >= 0) take();
            av_packet_unref(pkt);
        }
        avcodec_send_packet(dec, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return frames;
}

// Pulls one stream to its end (or the bound); the samples delivered.
int pull_to_end(vorn_engine* e, int stream, int* last) {
    int n = 0;
    vorn_sample s;
    *last = VORN_OK;
    while (n < kPullLimit && (*last = vorn_next_sample(e, stream, &s)) == VORN_OK) ++n;
    return n;
}

struct Outcome {
    bool opened = false;
    int video_frames = -1;  // frame mode, from the start; -1 without a video stream
};

// Every call of the interface a player makes, on one damaged file.
Outcome exercise(const std::string& path) {
    Outcome out;
    Engine e(vorn_open_path(path.c_str(), kConfig));
    if (!e) {
        int code = 0;
        vorn_last_open_failure(&code);
        EXPECT_LT(code, 0) << "a failed open records why";
        // The calls a host makes without checking still answer.
        EXPECT_STREQ(vorn_info_json(nullptr), "{}");
        vorn_sample s;
        EXPECT_EQ(vorn_next_sample(nullptr, 0, &s), VORN_E_INVALID);
        vorn_close(nullptr);
        return out;
    }
    out.opened = true;
    const std::string info = vorn_info_json(e.get());
    EXPECT_FALSE(info.empty());
    EXPECT_EQ(info.front(), '{');
    EXPECT_EQ(info.back(), '}');

    const int v = vorn_stream_selected(e.get(), "video");
    const int a = vorn_stream_selected(e.get(), "audio");
    int last = VORN_OK;
    if (v >= 0) {
        out.video_frames = pull_to_end(e.get(), v, &last);
        EXPECT_NE(last, VORN_OK) << "the pulls end";
    }
    if (a >= 0) pull_to_end(e.get(), a, &last);

    // Packets from the start.
    if (vorn_seek(e.get(), 0, nullptr) == VORN_OK) {
        for (const int k : {v, a}) {
            if (k < 0) continue;
            EXPECT_EQ(vorn_sample_mode(e.get(), k, 0), VORN_OK);
            pull_to_end(e.get(), k, &last);
            EXPECT_EQ(vorn_sample_mode(e.get(), k, 1), VORN_OK);
        }
    }

    // A seek to the middle and a few samples after it, fast and accurate.
    const int64_t middle = vorn_duration_ticks(e.get()) / 2;
    vorn_sample s;
    for (const int fast : {0, 1}) {
        const int rc = fast ? vorn_seek_fast(e.get(), middle, nullptr) : vorn_seek(e.get(), middle, nullptr);
        EXPECT_TRUE(rc == VORN_OK || rc == VORN_E_SEEK || rc == VORN_E_STATE) << rc;
        for (int i = 0; i < 3; ++i) {
            if (v >= 0) vorn_next_sample(e.get(), v, &s);
            if (a >= 0) vorn_next_sample(e.get(), a, &s);
        }
    }

    // Cues from there on (a seek costs an MPEG-TS demuxer a search of its
    // file; the clips are too short for another one to add coverage).
    vorn_sub_cue cue;
    for (int i = 0; i < 50 && vorn_next_subtitle(e.get(), -1, &cue) == VORN_OK; ++i) {
        if (cue.type == VORN_CUE_TEXT) {
            EXPECT_EQ(cue.data[cue.size], 0);
        }
    }

    // A grab a third of the way in.
    int32_t width = 0, height = 0, stride = 0;
    uint8_t* pixels = nullptr;
    const int grabbed =
        vorn_grab_frame(e.get(), vorn_duration_ticks(e.get()) / 3, 1, &width, &height, &stride, &pixels);
    if (grabbed == VORN_OK) {
        EXPECT_TRUE(pixels);
        EXPECT_GT(width, 0);
        EXPECT_GE(stride, width * 4);
        if (pixels) pixels[static_cast<size_t>(height) * static_cast<size_t>(stride) - 1] ^= 1;  // all of it is ours
    } else {
        EXPECT_FALSE(pixels);
    }
    free(pixels);

    vorn_close(e.get());
    EXPECT_EQ(vorn_is_closed(e.get()), 1);
    EXPECT_STRNE(vorn_info_json(e.get()), "");
    return out;
}

struct Fixture {
    std::string name;
    const char* clip;
    int gop;  // pictures from one key frame to the next; 0 for a clip without video
    // Of the 72 variants: those the engine opens, and those whose pictures
    // are held against FFmpeg's (opened, with a video stream FFmpeg can
    // decode). Exact, so that a damaged input that stops opening, or starts
    // to, or a comparison that quietly drops out, fails here.
    int opened;
    int compared;
};

struct Totals {
    int cases = 0, opened = 0, compared = 0;
    int engine_frames = 0, reference_frames = 0;
    int worst_shortfall = INT32_MIN;  // reference minus engine, over the compared cases
    int64_t slowest_ms = 0;
};

class Damaged : public ::testing::TestWithParam<Fixture> {};

// The variants of a clip: the cuts, then the flipped copies, in a fixed
// order from a fixed seed so a failure names a case that can be made again.
std::vector<std::pair<std::string, std::string>> variants(const std::string& bytes, const std::string& stem) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int k = 0; k < kCuts; ++k) {
        const size_t at = bytes.size() * static_cast<size_t>(k) / kCuts;
        out.emplace_back(stem + "-cut" + std::to_string(k), bytes.substr(0, at));
    }
    std::mt19937 rng(0x766f726e);
    std::uniform_int_distribution<size_t> where(0, bytes.size() - 1);
    std::uniform_int_distribution<int> mask(1, 255);
    for (int c = 0; c < kFlippedCopies; ++c) {
        std::string copy = bytes;
        for (int f = 0; f < kFlipsPerCopy; ++f) copy[where(rng)] ^= static_cast<char>(mask(rng));
        out.emplace_back(stem + "-flip" + std::to_string(c), copy);
    }
    return out;
}

TEST_P(Damaged, NoCrashNoHangAndPlaysWhatFfmpegDecodes) {
    const Fixture& f = GetParam();
    NEED_CLIP(f.clip);
    const auto raw = vt::read_file(media(f.clip));
    const std::string bytes(raw.begin(), raw.end());
    vt::ScratchDir dir("damaged");
    ASSERT_FALSE(dir.path.empty());
    const char* dot = strrchr(f.clip, '.');
    Totals t;
    for (const auto& [name, content] : variants(bytes, f.name)) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name + dot);
        vt::write_file(path, content);
        const auto t0 = std::chrono::steady_clock::now();
        const Outcome o = exercise(path);
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, kCaseLimitMs);
        ++t.cases;
        t.opened += o.opened;
        t.slowest_ms = std::max(t.slowest_ms, ms);
        if (f.gop == 0 || !o.opened || o.video_frames < 0) continue;
        const int want = reference_frames(path);
        if (want < 0) continue;
        ++t.compared;
        t.engine_frames += o.video_frames;
        t.reference_frames += want;
        t.worst_shortfall = std::max(t.worst_shortfall, want - o.video_frames);
        EXPECT_GE(o.video_frames, want - f.gop) << "FFmpeg decodes " << want;
        std::remove(path.c_str());
    }
    std::printf("[damaged] %s: %d cases, %d opened, %d compared: %d pictures played, FFmpeg %d, "
                "worst shortfall %d, slowest case %lld ms\n",
                f.name.c_str(), t.cases, t.opened, t.compared, t.engine_frames, t.reference_frames,
                t.compared ? t.worst_shortfall : 0, static_cast<long long>(t.slowest_ms));
    EXPECT_EQ(t.cases, kCuts + kFlippedCopies);
    EXPECT_EQ(t.opened, f.opened) << "damaged variants that open";
    EXPECT_EQ(t.compared, f.compared) << "variants whose pictures were held against FFmpeg's";
}

// What does not open, fixture by fixture (cut k keeps k/64 of the file; each
// flipped copy has 16 bytes changed). FFmpeg refuses the same variants, save
// two it opens without finding a stream in them (dmg.ts cut1, audio.m4a
// flip2): a source without streams is one the engine refuses.
// - dmg.mp4 keeps its index in front (faststart), in the first 1787 of its
//   25131 bytes: cut0 is empty; cut2 and cut4 end inside the sample tables of
//   the video and of the audio track; flip6 breaks the index. cut1 ends in
//   the video track's header before its codec is named: it opens with a
//   video stream of no known codec, which FFmpeg cannot decode, so it is the
//   one opened variant not compared.
// - dmg.mkv, dmg.webm: cut0 is empty and cut1 ends inside the track list.
// - dmg.ts: cut0 is empty; cut1 is under three 188-byte packets, too little
//   for the demuxer to find a stream in.
// - audio.m4a has its index behind the samples, from byte 17686 of 18764:
//   every cut but cut61 lacks it or ends inside its sample tables; cut61
//   ends in the track header, before any table, and opens with one stream of
//   no known kind. flip2 breaks the track's size (FFmpeg then sees no
//   stream) and flip5 the chunk tables.
// - cues.srt: cut0 to cut6 (26 bytes at most) end before the first timing
//   line is whole, and FFmpeg does not take them for SRT; every flipped
//   copy has a flip there too.
// - pgs.sup: every variant opens, the empty one too; the demuxer goes by the
//   name and makes its one stream before it reads a byte.
// Only the clips with video have pictures to compare.
INSTANTIATE_TEST_SUITE_P(Media, Damaged,
                         ::testing::Values(Fixture{"Mp4", "dmg.mp4", 6, 68, 67},
                                           Fixture{"Matroska", "dmg.mkv", 6, 70, 70},
                                           Fixture{"MpegTs", "dmg.ts", 6, 70, 70},
                                           Fixture{"WebmVp9", "dmg.webm", 6, 70, 70},
                                           Fixture{"AudioOnly", "audio.m4a", 0, 7, 0},
                                           Fixture{"SrtSubtitle", "cues.srt", 0, 57, 0},
                                           Fixture{"PgsSubtitle", "pgs.sup", 0, 72, 0}),
                         vt::case_name<Fixture>);

// The in-process count is the ffmpeg tool's own, on whole and damaged files.
TEST(Damaged, ReferenceCountMatchesTheFfmpegTool) {
    NEED_CLIP("dmg.mkv");
    const auto raw = vt::read_file(media("dmg.mkv"));
    const std::string bytes(raw.begin(), raw.end());
    vt::ScratchDir dir("damaged-ref");
    const auto all = variants(bytes, "mkv");
    for (const size_t i : {size_t{kCuts / 2}, size_t{kCuts - 1}, size_t{kCuts}, size_t{kCuts + 3}}) {
        SCOPED_TRACE(all[i].first);
        const std::string path = dir.file(all[i].first + ".mkv");
        vt::write_file(path, all[i].second);
        const std::string md5 = vt::run("ffmpeg -nostdin -v quiet -i " + vt::quoted(path) +
                                        " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
        int tool = 0;
        for (const auto& line : vt::lines_of(md5)) tool += line[0] != '#';
        EXPECT_EQ(reference_frames(path), tool);
    }
}

}  // namespace
