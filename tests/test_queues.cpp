// The per-stream queues between the demuxer and the host: which packets a
// queue admits, what an unpulled stream keeps, the frame queue bound, and the
// end of input.
#include <sys/stat.h>

#include <sstream>

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

std::vector<int64_t> probe_numbers(const std::string& args, const char* clip) {
    std::vector<int64_t> values;
    std::istringstream out(vt::run("ffprobe -v error " + args + " -of csv=p=0 '" + media(clip) + "'"));
    // ffprobe's csv writer leaves an empty line for each side-data section.
    for (std::string line; std::getline(out, line);) {
        if (!line.empty()) values.push_back(std::stoll(line));
    }
    return values;
}

// The audio packets' decoding times of a clip, in its time base.
std::vector<int64_t> audio_dts(const char* clip) {
    return probe_numbers("-select_streams a:0 -show_entries packet=dts", clip);
}

// The decoding times queued for a stream, oldest first.
std::vector<int64_t> queued_dts(const vorn_stream& s) {
    std::vector<int64_t> dts;
    for (int i = 0; i < s.packets.count; ++i) dts.push_back(s.packets.at(i)->dts);
    return dts;
}

// Pulls `count` video samples, or to the end when `count` is negative.
void pull_video(vorn_engine* e, int count) {
    const int v = vorn_stream_selected(e, "video");
    vorn_sample s;
    for (int n = 0; n != count && vorn_next_sample(e, v, &s) == VORN_OK; ++n) {
    }
}

// A selected stream the host has not pulled yet is taken to be played: while
// video is pulled, the audio queue passes its bound within the queue budget
// (10 s of the 30 s clip) and keeps its first packets; the rest is lost and
// counted. The bound alone holds for the configured 12 and, with frame
// threads on every core, the span they take in.
TEST(PacketQueues, UnpulledAudioKeepsItsFirstPacketsWithinTheBudgetAndCountsTheRest) {
    NEED_CLIP("loops_sparse.mp4");
    const std::vector<int64_t> first = audio_dts("loops_sparse.mp4");
    for (const char* config : {R"({"general":{"queue_max_packets":12},"video":{"max_decoder_threads":1}})",
                               R"({"general":{"queue_max_packets":12}})"}) {
        SCOPED_TRACE(config);
        Engine e(vorn_open_path(media("loops_sparse.mp4").c_str(), config));
        ASSERT_TRUE(e);
        const int a = vorn_stream_selected(e.get(), "audio");
        pull_video(e.get(), -1);
        const vorn_stream& audio = *e->streams[a];
        ASSERT_GT(audio.packets.count, vorn_queue_bound(e.get(), &audio));
        const double seconds =
            static_cast<double>(audio.packets.at(audio.packets.count - 1)->dts - audio.packets.at(0)->dts) *
            av_q2d(audio.st->time_base);
        EXPECT_LE(seconds, kQueueBudgetSeconds);
        EXPECT_GT(seconds, kQueueBudgetSeconds - 0.1);
        ASSERT_GE(first.size(), static_cast<size_t>(audio.packets.count));
        EXPECT_EQ(queued_dts(audio),
                  std::vector<int64_t>(first.begin(), first.begin() + audio.packets.count));
        EXPECT_EQ(vorn_stream_field(e.get(), "audio", 0, "dropped_packets"),
                  std::to_string(first.size() - static_cast<size_t>(audio.packets.count)));
        EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "dropped_packets"), "0");
    }
}

// A stream the host has not pulled over a window of 256 sample calls is not
// played: after a seek it keeps its bound alone. The losses before the seek
// lay behind what its queue held, which the seek discarded anyway: they are
// taken back from the count.
TEST(PacketQueues, StreamNotPulledOverAWindowKeepsItsBoundAndASeekTakesBackItsUnseenLosses) {
    NEED_CLIP("loops_sparse.mp4");
    const std::vector<int64_t> first = audio_dts("loops_sparse.mp4");
    Engine e(vorn_open_path(media("loops_sparse.mp4").c_str(), R"({"general":{"queue_max_packets":12}})"));
    ASSERT_TRUE(e);
    const int a = vorn_stream_selected(e.get(), "audio");
    pull_video(e.get(), 300);
    EXPECT_STRNE(vorn_stream_field(e.get(), "audio", 0, "dropped_packets"), "0");
    int64_t position = 0;
    ASSERT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    EXPECT_STREQ(vorn_stream_field(e.get(), "audio", 0, "dropped_packets"), "0");
    pull_video(e.get(), -1);
    const vorn_stream& audio = *e->streams[a];
    const int32_t bound = vorn_queue_bound(e.get(), &audio);
    ASSERT_EQ(audio.packets.count, bound);
    EXPECT_EQ(queued_dts(audio), std::vector<int64_t>(first.begin(), first.begin() + bound));
    EXPECT_EQ(vorn_stream_field(e.get(), "audio", 0, "dropped_packets"), std::to_string(first.size() - bound));
}

// Once the host takes the packet after a loss, the loss stands: a flush
// after that keeps it in the count.
TEST(PacketQueues, LossTheHostCameToStandsAfterAFlush) {
    NEED_CLIP("loops_sparse.mp4");
    Engine e(vorn_open_path(media("loops_sparse.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int a = vorn_stream_selected(e.get(), "audio");
    pull_video(e.get(), 300);
    const std::string lost = vorn_stream_field(e.get(), "audio", 0, "dropped_packets");
    ASSERT_NE(lost, "0");
    const int queued = e->streams[a]->packets.count;
    vorn_sample s;
    for (int n = 0; n < queued + 2; ++n) ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    ASSERT_EQ(vorn_flush(e.get(), -1), VORN_OK);
    EXPECT_EQ(vorn_stream_field(e.get(), "audio", 0, "dropped_packets"), lost);
}

// A cover picture is one frame, decoded from its one packet at once (with
// one decoder thread); the stream then ends without reading the input, and
// a seek hands the picture out again.
TEST(PacketQueues, CoverPictureIsOneFrameAndEndsWithoutReadingTheInput) {
    NEED_CLIP("cover_png.mp3");
    Engine e(vorn_open_path(media("cover_png.mp3").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0);
    ASSERT_TRUE(vorn_stream_is_cover(e->streams[v]));
    EXPECT_EQ(e->streams[v]->dec->thread_count, 1);
    for (const int64_t seek_ticks : {int64_t{-1}, int64_t{50000000}}) {
        SCOPED_TRACE(seek_ticks);
        int64_t position = 0;
        if (seek_ticks >= 0) {
            ASSERT_EQ(vorn_seek(e.get(), seek_ticks, &position), VORN_OK);
        }
        vorn_sample s;
        ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
        EXPECT_EQ(s.width, 300);
        EXPECT_EQ(s.pts_ticks, 0) << "the picture is shown from the timeline's zero";
        const int64_t bytes = vorn_bytes_read(e.get());
        const int32_t queued = e->streams[a]->packets.count;
        EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_EOF);
        EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_EOF);
        EXPECT_EQ(vorn_bytes_read(e.get()), bytes) << "the picture's end read the input";
        EXPECT_EQ(e->streams[a]->packets.count, queued);
        EXPECT_EQ(vorn_is_eof(e.get()), 0);
    }
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", a, "dropped_packets"), "0");
}

// Decodes packets of `s` straight into its frame queue until it is full.
void fill_frame_queue(vorn_engine* e, vorn_stream* s) {
    for (int n = 0; n < 200 && s->frames.count < e->cfg.queue_max_frames; ++n) {
        AVPacket* p = nullptr;
        ASSERT_EQ(vorn_pull_packet(e, s, &p), 0);
        vorn_stream_decode(e, s, p);
        av_packet_free(&p);
    }
    ASSERT_EQ(s->frames.count, e->cfg.queue_max_frames);
}

TEST(PacketQueues, FullFrameQueueTakesNoPacketsUntilTheStreamDeliversPackets) {
    NEED_CLIP("h264.mp4");
    // One decoder thread: frame threads would hold back pictures until many
    // packets went in.
    Engine e(vorn_open_path(media("h264.mp4").c_str(),
                            R"({"video":{"max_decoder_threads":1},"general":{"queue_max_frames":2}})"));
    ASSERT_TRUE(e);
    vorn_stream* video = e->streams[vorn_stream_selected(e.get(), "video")];
    vorn_stream* audio = e->streams[vorn_stream_selected(e.get(), "audio")];
    ASSERT_NE(video->dec, nullptr);
    ASSERT_NO_FATAL_FAILURE(fill_frame_queue(e.get(), video));
    vorn_packet_queue_clear(&video->packets);
    vorn_packet_queue_clear(&audio->packets);
    const int video_before = 0;
    // 40 steps span more than half a second of the clip: video packets among them.
    for (int n = 0; n < 40; ++n) ASSERT_EQ(vorn_demux_one(e.get()), 0);
    EXPECT_EQ(video->packets.count, video_before) << "a full frame queue admits no packets";
    EXPECT_GT(audio->packets.count, 0);
    // The same stream in packet mode takes them.
    ASSERT_EQ(vorn_sample_mode(e.get(), video->index, 0), VORN_OK);
    for (int n = 0; n < 40; ++n) ASSERT_EQ(vorn_demux_one(e.get()), 0);
    EXPECT_GT(video->packets.count, video_before);
}

TEST(PacketQueues, SingleFrameQueueStillHandsOutEveryPictureInOrder) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), R"({"general":{"queue_max_frames":1}})"));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    const vorn_stream& video = *e->streams[v];
    std::vector<int64_t> got;
    vorn_sample s;
    while (vorn_next_sample(e.get(), v, &s) == VORN_OK) {
        got.push_back(s.pts_ticks);
        EXPECT_LE(video.frames.count, 1);
    }
    // The clip's time base is 1/12800 and it starts at 0.
    std::vector<int64_t> want;
    for (const int64_t t : probe_numbers("-select_streams v:0 -show_entries frame=best_effort_timestamp", "h264.mp4"))
        want.push_back(static_cast<int64_t>(1.0 / 12800 * static_cast<double>(t) * 10000000.0));
    EXPECT_EQ(got, want);
}

TEST(PacketQueues, FullFrameQueueHoldsOneMoreFrameAndHandsBothOutInOrder) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), R"({"general":{"queue_max_frames":1}})"));
    ASSERT_TRUE(e);
    const int a = vorn_stream_selected(e.get(), "audio");
    vorn_stream* audio = e->streams[a];
    // A full frame queue admits no packets, so take a few while it is empty.
    // One AAC packet decodes into one frame: the first fills the queue, the
    // next waits in the held slot.
    std::vector<AVPacket*> packets(4, nullptr);
    for (AVPacket*& p : packets) ASSERT_EQ(vorn_pull_packet(e.get(), audio, &p), 0);
    for (AVPacket*& p : packets) {
        if (!audio->frames.held) vorn_stream_decode(e.get(), audio, p);
        av_packet_free(&p);
    }
    ASSERT_NE(audio->frames.held, nullptr);
    EXPECT_EQ(audio->frames.count, 1);
    int32_t counts[2] = {-1, -1};
    ASSERT_EQ(vorn_buffer_status(e.get(), a, counts), VORN_OK);
    EXPECT_EQ(counts[1], 1) << "the held frame is not counted";
    const int64_t queued_pts = audio->frames.at(0)->pts, held_pts = audio->frames.held->pts;
    EXPECT_LT(queued_pts, held_pts);
    AVFrame* f = nullptr;
    ASSERT_EQ(vorn_pull_frame(e.get(), audio, &f), VORN_OK);
    EXPECT_EQ(f->pts, queued_pts);
    av_frame_free(&f);
    ASSERT_EQ(vorn_pull_frame(e.get(), audio, &f), VORN_OK);
    EXPECT_EQ(f->pts, held_pts);
    EXPECT_EQ(audio->frames.held, nullptr);
    av_frame_free(&f);
}

TEST(PacketQueues, EndOfInputMarksEveryStreamAndTheEngineAtOnce) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    int r = 0;
    for (int n = 0; n < 100000 && r == 0; ++n) {
        for (int i = 0; i < e->nb_streams; ++i) ASSERT_EQ(e->streams[i]->eof, 0) << "step " << n;
        ASSERT_EQ(e->eof, 0);
        r = vorn_demux_one(e.get());
    }
    ASSERT_EQ(r, 1);
    for (int i = 0; i < e->nb_streams; ++i) EXPECT_EQ(e->streams[i]->eof, 1) << i;
    EXPECT_EQ(e->eof, 1);
    EXPECT_EQ(vorn_is_eof(e.get()), 1);
    // Streams nobody selected never queue anything.
    for (int i = 0; i < e->nb_streams; ++i) {
        if (!e->streams[i]->selected) {
            EXPECT_EQ(e->streams[i]->packets.count, 0) << i;
        }
    }
    // What was queued before the end still comes out first.
    vorn_stream* audio = e->streams[vorn_stream_selected(e.get(), "audio")];
    ASSERT_GT(audio->packets.count, 0);
    const int queued = audio->packets.count;
    AVPacket* p = nullptr;
    EXPECT_EQ(vorn_pull_packet(e.get(), audio, &p), 0);
    EXPECT_NE(p, nullptr);
    av_packet_free(&p);
    EXPECT_EQ(audio->packets.count, queued - 1);
}

// A pull that meets the end of the input reads past it once: each read there
// costs the demuxer a pass of its own (MPEG-TS looks at every program id),
// and no packet can come of another. Then the stream is at its end, packets
// and frames alike.
struct EndCase {
    const char* clip;
    int frames;  // the sample mode: 1 frames, 0 packets
};

class PullToTheEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PullToTheEnd, ReadsPastTheEndOnce) {
    Engine e(vorn_open_path(media(GetParam().clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_GE(v, 0);
    ASSERT_EQ(vorn_sample_mode(e.get(), v, GetParam().frames), VORN_OK);
    vorn_sample s;
    int pulled = 0;
    while (pulled < 100000 && vorn_next_sample(e.get(), v, &s) == VORN_OK) ++pulled;
    EXPECT_GT(pulled, 0);
    EXPECT_EQ(vorn_is_eof(e.get()), 1);
    EXPECT_EQ(e->demux.read_failures, 1);
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_EOF);
    EXPECT_EQ(e->demux.read_failures, 1);
}

const EndCase kEndCases[] = {{"seg.ts", 0}, {"seg.ts", 1}, {"av.mkv", 0}, {"av.mkv", 1}};

std::string end_case_name(const ::testing::TestParamInfo<EndCase>& param_info) {
    std::string name = param_info.param.clip;
    for (char& c : name)
        if (c == '.') c = '_';
    return name + (param_info.param.frames ? "_frames" : "_packets");
}

INSTANTIATE_TEST_SUITE_P(, PullToTheEnd, ::testing::ValuesIn(kEndCases), end_case_name);

}  // namespace
