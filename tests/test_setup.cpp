// Decoder set-up at open: start offsets, the profile and level limits that
// decide the hardware attempt, the decoder paths, the frame-rate override.
#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
}

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// A fresh record in the place of stream `index`, as open makes it before
// the set-up; the old one is released.
vorn_stream* renew(vorn_engine* e, int index) {
    vorn_stream*& slot = e->streams[index];
    // The zeroed allocation matters: start offset, decoder, hardware state and override flag all
    // begin at 0, so whatever a test reads after the next set-up was written by that set-up and
    // not left by an earlier one.
    vorn_stream* fresh = static_cast<vorn_stream*>(calloc(1, sizeof(vorn_stream)));
    fresh->index = slot->index;
    fresh->st = slot->st;
    fresh->kind = slot->kind;
    fresh->selected = slot->selected;
    fresh->sample_mode = 1;
    // The fields above are copied first because the old record is reached only through the slot,
    // and the release is handed the slot's own address. The new pointer goes in afterwards, so a
    // reference a test took to the old stream must not be used any more.
    vorn_stream_release(&slot);
    slot = fresh;
    return fresh;
}

// Runs the set-up of stream `index` again after the test changed its inputs.
void reinit(vorn_engine* e, int index) { ASSERT_EQ(vorn_stream_init(e, renew(e, index)), VORN_OK); }

// One zero for every stream of an input: the picture's start by the tick
// rule, else the sound's, else the container's; a cover picture does not
// count as the picture.
TEST(DecoderSetup, OneStartOffsetForTheInputFollowsTheTickRule) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    for (int i = 0; i < e->nb_streams; ++i) {
        // Attachments are left out because they keep a start of 0 whatever the input's offset is.
        if (e->streams[i]->kind != VORN_KIND_ATTACHMENT) {
            EXPECT_EQ(e->streams[i]->start_ticks, e->start_offset_ticks) << i;
        }
    }
    AVStream* video = e->streams[0]->st;
    AVStream* audio = e->streams[1]->st;
    ASSERT_EQ(video->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(audio->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    // Ticks are 100 ns. 126000/90000 is 1.4 s, so 14000000; the sound's 24000/48000 is 0.5 s, so
    // 5000000; the container counts in microseconds, so 1400000 times 10 gives 14000000. Where
    // several starts are known they differ, so taking the wrong one shows in the result.
    const struct {
        const char* what;
        AVRational video_tb;
        int64_t video_start;
        int video_disposition;
        int64_t audio_start;  // in 1/48000
        int64_t fmt_start_us;
        int64_t ticks;
    } cases[] = {
        {"the picture's start", {1, 90000}, 126000, 0, 48000, 0, 14000000},
        {"the sound's, the picture having none", {1, 90000}, AV_NOPTS_VALUE, 0, 48000, 0, 10000000},
        {"the sound's, past a cover picture", {1, 90000}, 126000, AV_DISPOSITION_ATTACHED_PIC, 24000, 0, 5000000},
        {"the container's, neither having one", {1, 90000}, AV_NOPTS_VALUE, 0, AV_NOPTS_VALUE, 1400000, 14000000},
        {"nothing known", {1, 1000}, AV_NOPTS_VALUE, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0},
        {"a time base that converts nothing", {1, 0}, 500, 0, AV_NOPTS_VALUE, 0, 0},
    };
    // These fields belong to the open demuxer, which the engine keeps using until it closes, so
    // they are put back after the loop.
    const AVRational video_tb = video->time_base, audio_tb = audio->time_base;
    const int64_t video_start = video->start_time, audio_start = audio->start_time, fmt_start = e->fmt->start_time;
    const int disposition = video->disposition;
    for (const auto& c : cases) {
        video->time_base = c.video_tb;
        video->start_time = c.video_start;
        video->disposition = c.video_disposition;
        audio->time_base = {1, 48000};
        audio->start_time = c.audio_start;
        e->fmt->start_time = c.fmt_start_us;
        // The check does not stop the test on a mismatch, so the remaining rows still run and the
        // restoring below is reached. 0 and 1 are the picture and sound indexes checked above.
        EXPECT_EQ(vorn_input_offset(e->fmt, 0, 1), c.ticks) << c.what;
    }
    video->time_base = video_tb;
    video->start_time = video_start;
    video->disposition = disposition;
    audio->time_base = audio_tb;
    audio->start_time = audio_start;
    e->fmt->start_time = fmt_start;
}

TEST(DecoderSetup, SubtitleFileOpenedAsSourceStartsAtZero) {
    const std::string srt = media("late.srt");
    vt::write_file(srt, "1\n00:00:05,000 --> 00:00:06,000\nLate\n");
    Engine e(vorn_open_path(srt.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->nb_streams, 1);
    // The only cue starts at 5 s. Taking that as the input's offset would move the cue to zero; an
    // offset of 0 keeps the times as the file gives them.
    EXPECT_EQ(e->streams[0]->start_ticks, 0);
    EXPECT_NE(e->streams[0]->dec, nullptr) << "the subtitle decoder opens";
    EXPECT_EQ(e->streams[0]->decoder_path, 0);
}

TEST(DecoderSetup, StreamsOfAnOpenedFileDecodeInSoftware) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), R"({"video":{"frames_per_second_override":23.976}})"));
    ASSERT_TRUE(e);
    const vorn_stream& v = *e->streams[0];
    EXPECT_NE(v.dec, nullptr);
    EXPECT_EQ(v.decoder_path, 2);
    EXPECT_EQ(v.hw_state, 0);
    EXPECT_EQ(v.sample_mode, 1);
    EXPECT_EQ(v.fps_override_set, 1);
    EXPECT_DOUBLE_EQ(v.fps_override, 23.976);
    // The decoder reads packet time stamps in this unit, so it has to agree with the stream's time
    // base.
    EXPECT_EQ(v.dec->pkt_timebase.den, v.st->time_base.den);
    const vorn_stream& a = *e->streams[1];
    EXPECT_NE(a.dec, nullptr);
    EXPECT_EQ(a.decoder_path, 2);
    EXPECT_EQ(a.fps_override_set, 0) << "only video streams take the override";
    EXPECT_NE(e->streams[2]->dec, nullptr) << "subtitle decoder";
    EXPECT_EQ(e->streams[2]->bitmap, 0);
    EXPECT_EQ(e->streams[4]->dec, nullptr) << "attachments get no decoder";
    EXPECT_EQ(e->streams[4]->start_ticks, 0);
}

// The selected video decoder of a single clip keeps FFmpeg's own count (0:
// one per core and one more, at most 16); the engine's decoders together
// stay within the cap, whatever the configuration asks.
TEST(DecoderSetup, SelectedDecodersGetTheirThreadsWithinTheEnginesCap) {
    NEED_CLIP("av.mkv");
    {
        // The inner block closes this engine before the second one opens.
        Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
        ASSERT_TRUE(e);
        // With 8 cores this expects 9 threads, with 32 cores 16. The count is read back from the
        // opened decoder, so it is the resolved number and not the 0 that asked for it.
        EXPECT_EQ(e->streams[0]->dec->thread_count, std::min(av_cpu_count() + 1, 16));
        EXPECT_EQ(e->streams[0]->threads_deferred, 0);
    }
    const int cap = vorn_decoder_thread_cap();
    EXPECT_GE(cap, 32);
    // Asking for 8 more than the cap makes the cap decide: with a cap of 32 the request is 40 and
    // the video decoder gets 32.
    const std::string config = R"({"video":{"max_decoder_threads":)" + std::to_string(cap + 8) + "}}";
    Engine e(vorn_open_path(media("av.mkv").c_str(), config.c_str()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->streams[0]->dec->thread_count, cap) << "what the cap leaves";
    EXPECT_EQ(e->streams[1]->dec->thread_count, 1) << "nothing is left for the sound";
    // The sound decoder's single thread is not added to the sum: the video decoder alone accounts
    // for the whole cap.
    EXPECT_EQ(e->decoder_threads, cap);
}

TEST(DecoderSetup, LimitsAndModeDecideTheHardwareAttempt) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    int device = 0;
    // Any non-null pointer will do as a device here. It leaves the limits and the mode to decide
    // whether the attempt is made.
    e->d3d11.device = &device;
    AVCodecParameters* par = e->streams[0]->st->codecpar;
    const int profile = par->profile, level = par->level;
    // Both limits are inclusive: 100/41 meets them exactly and is tried, while 110/30 and 100/42
    // each exceed one. A limit of -1 lets even profile 244 through. Modes 0 and 1 lead to an
    // attempt, 2 and 3 do not.
    const struct {
        const char* config;
        int profile, level;
        int hw_state;  // 2: tried and refused on this platform; 0: not tried
    } cases[] = {
        {R"({"video":{"decoder_mode":1}})", 110, 30, 0},  // profile above the limit of 100
        {R"({"video":{"decoder_mode":1}})", 100, 41, 2},
        {R"({"video":{"decoder_mode":1}})", 100, 42, 0},  // level above 41
        {R"({"video":{"decoder_mode":1}})", -99, 30, 2},  // an unknown profile passes
        {R"({"video":{"decoder_mode":1}})", -99, 50, 0},  // and the level decides
        {R"({"video":{"decoder_mode":1,"system_decoder_h264_max_profile":-1}})", 244, 30, 2},
        {R"({"video":{"decoder_mode":0}})", 100, 30, 2},
        {R"({"video":{"decoder_mode":2}})", 100, 30, 0},
        {R"({"video":{"decoder_mode":3}})", 100, 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Parsing starts from the defaults in each round; otherwise the row that lifts the profile
        // limit would affect the rows after it.
        vorn_cfg_defaults(&e->cfg);
        ASSERT_EQ(vorn_cfg_parse(&e->cfg, c.config), VORN_OK);
        par->profile = c.profile;
        par->level = c.level;
        // The set-up reads the parameters and the configuration, so both must be in place before
        // this call. The fresh record also keeps a 2 from the previous row from passing for this
        // row's result.
        reinit(e.get(), 0);
        EXPECT_EQ(e->streams[0]->hw_state, c.hw_state) << c.profile << "/" << c.level;
        EXPECT_EQ(e->streams[0]->decoder_path, 2) << "software decoding goes ahead";
        EXPECT_NE(e->streams[0]->dec, nullptr);
    }
    par->profile = profile;
    par->level = level;
}

TEST(DecoderSetup, HevcLevelLimitOfMinusOneIsNoLimit) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), R"({"video":{"decoder_mode":1}})"));
    ASSERT_TRUE(e);
    int device = 0;
    e->d3d11.device = &device;
    vorn_cfg c;
    vorn_cfg_defaults(&c);
    AVCodecParameters par{};
    par.codec_id = AV_CODEC_ID_HEVC;
    par.profile = 2;
    par.level = 186;  // level 6.2
    EXPECT_EQ(c.system_decoder_hevc_max_level, -1);
    // Judged through a stream whose parameters say HEVC.
    AVCodecParameters* real = e->streams[0]->st->codecpar;
    e->streams[0]->st->codecpar = &par;
    ASSERT_EQ(vorn_stream_init(e.get(), renew(e.get(), 0)), VORN_OK);
    EXPECT_EQ(e->streams[0]->hw_state, 2) << "within limits, so the hardware attempt is made";
    renew(e.get(), 0);  // the decoder made from the borrowed parameters goes first
    // The demuxer frees its streams' parameters when it closes, so its own pointer must be back
    // before the engine goes; the borrowed one lies on the stack.
    e->streams[0]->st->codecpar = real;
}

TEST(DecoderSetup, CodecWithoutDecoderIsDeliveredAsPackets) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), R"({"video":{"frames_per_second_override":30.0}})"));
    ASSERT_TRUE(e);
    AVCodecParameters* par = e->streams[0]->st->codecpar;
    const AVCodecID id = par->codec_id;
    par->codec_id = AV_CODEC_ID_NONE;
    reinit(e.get(), 0);
    // Taken only after the set-up has run again, since that replaces the record. The set-up itself
    // still returned VORN_OK: a missing decoder is no failure.
    const vorn_stream& s = *e->streams[0];
    EXPECT_EQ(s.dec, nullptr);
    // The fresh record started with 1, so the 0 was set by the set-up.
    EXPECT_EQ(s.sample_mode, 0);
    EXPECT_EQ(s.decoder_path, 3);
    EXPECT_STREQ(vorn_decoder_label(&s), "disabled");
    // The configuration asks for 30 frames per second, yet a stream without a decoder does not
    // take the override.
    EXPECT_EQ(s.fps_override_set, 0);
    par->codec_id = id;
}

TEST(DecoderSetup, TicksNeedAPositiveTimeBase) {
    int64_t t = -1;
    EXPECT_TRUE(vorn_ticks(90000, {1, 90000}, &t));
    EXPECT_EQ(t, 10000000);
    EXPECT_FALSE(vorn_ticks(90000, {1, 0}, &t));
    // A refused conversion overwrites the 10000000 left by the call before with 0.
    EXPECT_EQ(t, 0);
    EXPECT_FALSE(vorn_ticks(90000, {-1, 90000}, &t));
    EXPECT_TRUE(vorn_ticks(INT64_MAX, {1, 1}, &t));
    EXPECT_EQ(t, INT64_MAX) << "saturates rather than overflow";
    EXPECT_TRUE(vorn_ticks(INT64_MIN, {1, 1}, &t));
    EXPECT_EQ(t, INT64_MIN);
    EXPECT_EQ(vorn_trunc_ticks(-2.9), -2) << "toward zero";
}

}  // namespace
