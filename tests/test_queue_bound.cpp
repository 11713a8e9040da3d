// The packet queue's bound, worked out here from the decoders' own figures
// and compared with the engine's: a stream's queue must hold what the
// demuxer reads of it while another selected stream's decoder fills up
// before its first output. That span is the decoder's frame threads (one
// without frame threading) plus, for video, its reorder delay (the larger of
// has_b_frames and the stream's video_delay), one packet's time each, plus
// how much later the other stream starts; the bound is that span in this
// stream's packets, a quarter and two packets to spare, never below
// queue_max_packets. The clips differ in their reorder delay, the cases in
// the video decoder's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "test_support.h"

namespace {

struct BoundCase {
    const char* name;
    int bframes;  // the encoder's B-frames: the reorder delay the decoder holds
    int threads;  // the video decoder's configured threads
};

// One packet's time: a video frame at the stream's rate, or an audio frame
// of the codec's frame size.
double packet_seconds(const vorn_stream& s) {
    const AVCodecParameters* par = vorn_par(&s);
    if (s.kind == VORN_KIND_VIDEO) return av_q2d(av_inv_q(vorn_frame_rate(&s)));
    return static_cast<double>(par->frame_size) / par->sample_rate;
}

double start_seconds(const vorn_engine* e, const vorn_stream& s) {
    int64_t ticks = 0;
    if (vorn_start_time(&s) == AV_NOPTS_VALUE || !vorn_ticks(vorn_start_time(&s), vorn_time_base(&s), &ticks))
        return 0.0;
    return static_cast<double>(ticks - e->start_offset_ticks) / 10000000.0;
}

// The decoder of `other` holds this much input before its first output.
double decoder_span(const vorn_stream& other) {
    const AVCodecContext* dec = other.dec;
    int held = (dec->active_thread_type & FF_THREAD_FRAME) && dec->thread_count > 1 ? dec->thread_count : 1;
    if (other.kind == VORN_KIND_VIDEO) held += std::max(dec->has_b_frames, vorn_par(&other)->video_delay);
    return held * packet_seconds(other);
}

int32_t expected_bound(const vorn_engine* e, const vorn_stream& s, const vorn_stream& other) {
    const double lead = std::clamp(start_seconds(e, other) - start_seconds(e, s), 0.0, 60.0);
    const double span = lead + decoder_span(other);
    const int32_t packets = static_cast<int32_t>(std::ceil(span / packet_seconds(s) * 1.25)) + 2;
    return std::max(e->cfg.queue_max_packets, packets);
}

class QueueBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(QueueBound, FollowsTheOtherDecodersThreadsAndReorderDelay) {
    const BoundCase& c = GetParam();
    const std::string clip =
        vt::once_per<std::string>("queue-bound-bf" + std::to_string(c.bframes), [&](const std::string&) {
            static vt::ScratchDir dir("queue-bound");
            const std::string path = dir.file("bf" + std::to_string(c.bframes) + ".mp4");
            vt::run(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2"
                " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -preset ultrafast"
                " -bf " +
                std::to_string(c.bframes) + " -c:a aac -ac 2 " + vt::quoted(path));
            return path;
        });
    ASSERT_FALSE(vt::read_file(clip).empty()) << "the clip was not made";
    // A floor of one packet: the bound is the span alone.
    const std::string config = R"({"general":{"queue_max_packets":1},"video":{"max_decoder_threads":)" +
                               std::to_string(c.threads) + "}}";
    vt::Engine e(vorn_open_path(clip.c_str(), config.c_str()));
    ASSERT_TRUE(e);
    const vorn_stream& video = *e->streams[vorn_stream_selected(e.get(), "video")];
    const vorn_stream& audio = *e->streams[vorn_stream_selected(e.get(), "audio")];
    ASSERT_NE(video.dec, nullptr);
    ASSERT_NE(audio.dec, nullptr);
    // What the case sets reaches the decoder the formula reads: its threads
    // work on frames side by side, and the B-frames give it a reorder delay.
    EXPECT_EQ(video.dec->thread_count, c.threads);
    EXPECT_EQ((video.dec->active_thread_type & FF_THREAD_FRAME) != 0, c.threads > 1);
    EXPECT_EQ(std::max(video.dec->has_b_frames, vorn_par(&video)->video_delay) > 0, c.bframes > 0);
    const int32_t audio_bound = vorn_queue_bound(e.get(), &audio);
    EXPECT_EQ(audio_bound, expected_bound(e.get(), audio, video))
        << "threads " << video.dec->thread_count << ", frame threads "
        << ((video.dec->active_thread_type & FF_THREAD_FRAME) != 0) << ", has_b_frames "
        << video.dec->has_b_frames << ", video_delay " << vorn_par(&video)->video_delay;
    EXPECT_EQ(vorn_queue_bound(e.get(), &video), expected_bound(e.get(), video, audio));
}

INSTANTIATE_TEST_SUITE_P(Decoders, QueueBound,
                         ::testing::Values(BoundCase{"OneThreadNoReorder", 0, 1},
                                           BoundCase{"OneThreadReorder", 3, 1},
                                           BoundCase{"FourThreadsNoReorder", 0, 4},
                                           BoundCase{"FourThreadsReorder", 3, 4}),
                         vt::case_name<BoundCase>);

}  // namespace
