// What a closed engine keeps, and how long field-query answers live. The
// interface never frees a record, so a player going through a playlist of
// thousands of files keeps every one of them: the bytes each keeps are a
// figure the tests hold down. The answer ring behind the numeric field
// queries is made on first use and sized to its answers, yet every answer
// still lives for 15 further answers and across close. And a minute of
// playback, both modes, with seeks and an external subtitle track, holds
// its memory flat: the run valgrind checks (LongPlay, the valgrind label).
// A file of one picture and then only sound keeps its queues within the
// queue budget. Files made to be expensive (900 streams, a 1 MB title)
// keep no more after close than any other, and the open of 900 streams
// peaks near what ffprobe needs.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "hostile_media.h"
#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHasGlibcHeap = false;  // the sanitizers bring their own allocator and accounting
#else
constexpr bool kHasGlibcHeap = true;
#endif

// Bytes the process holds from the allocator, heap and mapped blocks alike.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Whether heap_in_use() sees this process's allocations. Not under the
// sanitizers, and not under valgrind, whose allocator takes the C library's
// place at run time and leaves its counts at 0.
bool is_heap_counted() { return kHasGlibcHeap && heap_in_use() > 0; }

// One decoder thread: what is measured is the record, not FFmpeg's frame
// threads, and it keeps 10,000 opens to a few seconds.
constexpr const char* kOneThread = R"({"video":{"max_decoder_threads":1},"audio":{"max_decoder_threads":1}})";

// Opens and closes `clip` `cycles` times the way a playlist player does:
// the information document and a few facts asked (numbers among them, so
// the ring is made), then close; the closed records are all kept. Answers
// the bytes kept per record.
double bytes_kept_per_closed_engine(const std::string& clip, int cycles, int warm_up = 8) {
    std::vector<vorn_engine*> closed;
    closed.reserve(static_cast<size_t>(cycles));
    for (int i = 0; i < warm_up; ++i) {  // FFmpeg's one-time tables and caches come first
        vorn_engine* e = vorn_open_path(clip.c_str(), kOneThread);
        vorn_close(e);
        vorn_free_instance(e);
    }
    malloc_trim(0);
    const size_t before = heap_in_use();
    for (int i = 0; i < cycles; ++i) {
        vorn_engine* e = vorn_open_path(clip.c_str(), kOneThread);
        if (!e) break;
        vorn_info_json(e);
        vorn_stream_field(e, "video", 0, "width");
        vorn_stream_field(e, "video", 0, "height");
        vorn_stream_field(e, "audio", 0, "channel_layout");
        vorn_duration_ticks(e);
        vorn_close(e);
        closed.push_back(e);
    }
    const size_t after = heap_in_use();
    const size_t opened = closed.size();
    for (vorn_engine* e : closed) vorn_free_instance(e);
    if (opened != static_cast<size_t>(cycles)) return -1;
    return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(cycles);
}

TEST(Memory, ClosedEngineKeepsUnderFourKilobytes) {
    if (!kHasGlibcHeap) GTEST_SKIP() << "needs the C library's allocator to count bytes";
    NEED_CLIP("h264.mp4");
    // Two streams; then five with three chapters and an attachment, which
    // still answer after close.
    for (const auto& [clip, cycles] : {std::pair{"h264.mp4", 10000}, std::pair{"av.mkv", 3000}}) {
        SCOPED_TRACE(clip);
        const double per_engine = bytes_kept_per_closed_engine(media(clip), cycles);
        ASSERT_GE(per_engine, 0) << "an open failed";
        std::printf("bytes kept per closed engine (%s, %d cycles): %.0f\n", clip, cycles, per_engine);
        EXPECT_LT(per_engine, 4096.0);
    }
}

// The document of a file grows with its streams and its titles; the
// closed record must not.
TEST(Memory, ClosedEnginesOfCostlyFilesKeepUnderFourKilobytes) {
    if (!kHasGlibcHeap) GTEST_SKIP() << "needs the C library's allocator to count bytes";
    vt::ScratchDir dir("closed");
    ASSERT_FALSE(dir.path.empty());
    const std::string title = vt::long_title_file(dir, 1 << 20);
    const std::string many = vt::many_stream_file(dir);
    ASSERT_FALSE(title.empty() || many.empty()) << "ffmpeg made no file";
    {
        Engine e(vorn_open_path(title.c_str(), kOneThread));
        ASSERT_TRUE(e);
        ASSERT_GT(strlen(vorn_info_json(e.get())), size_t{1} << 20) << "the title reaches the document";
        vorn_close(e.get());
        EXPECT_EQ(e->out.data, nullptr) << "close lets the document go";
        EXPECT_EQ(e->out.cap, 0u);
        EXPECT_NE(strstr(vorn_info_json(e.get()), "\"nb_streams\":0"), nullptr) << "a later one is made anew";
    }
    for (const auto& [clip, cycles, warm_up] : {std::tuple{title, 200, 8}, std::tuple{many, 200, 2}}) {
        SCOPED_TRACE(clip);
        const double per_engine = bytes_kept_per_closed_engine(clip, cycles, warm_up);
        ASSERT_GE(per_engine, 0) << "an open failed";
        std::printf("bytes kept per closed engine (%s, %d cycles): %.0f\n", clip.c_str(), cycles, per_engine);
        EXPECT_LT(per_engine, 4096.0);
    }
}

// The peak memory of a child process that runs `work`, in kilobytes; -1
// when it fails.
template <typename Work>
long child_peak_kb(Work work) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

TEST(Memory, OpenOfNineHundredStreamsPeaksNearFfprobe) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory would be measured";
#endif
    vt::ScratchDir dir("peak");
    ASSERT_FALSE(dir.path.empty());
    const std::string many = vt::many_stream_file(dir);
    ASSERT_FALSE(many.empty()) << "ffmpeg made no file";
    const long reference = child_peak_kb([&] {
        execlp("ffprobe", "ffprobe", "-v", "quiet", "-show_streams", "-o", "/dev/null", many.c_str(),
               static_cast<char*>(nullptr));
        return false;
    });
    const long engine = child_peak_kb([&] {
        vorn_engine* e = vorn_open_path(many.c_str(), nullptr);
        const bool opened = e && vorn_stream_count(e, "video") == vt::kManyStreams;
        vorn_close(e);
        return opened;
    });
    ASSERT_GT(reference, 0) << "ffprobe failed";
    ASSERT_GT(engine, 0) << "the open failed";
    std::printf("peak memory of the open: %ld KB, ffprobe %ld KB\n", engine, reference);
    EXPECT_LT(engine, 2 * reference) << "a generous bound: each decoder not played stays on one thread";
}

TEST(Memory, EngineThatAsksNoNumberMakesNoRing) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "codec"), "h264");
    EXPECT_EQ(e->answers.ring, nullptr) << "static answers need no slot";
    vorn_stream_field(e.get(), "video", 0, "width");
    ASSERT_NE(e->answers.ring, nullptr);
    int slots = 0;
    for (const char* slot : e->answers.ring->slot) slots += slot != nullptr;
    EXPECT_EQ(slots, 1) << "only the slot used is made";
}

TEST(AnswerLifetime, AnswerStaysValidForFifteenFurtherAnswers) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // A rate far beyond any real one gives an answer of over 300 bytes:
    // the slots it lands in grow, and must not disturb the others.
    ASSERT_EQ(vorn_set_fps_override(e.get(), 0, 1e300), VORN_OK);
    const char* width = vorn_stream_field(e.get(), "video", 0, "width");
    ASSERT_STREQ(width, "320");
    std::vector<std::string> texts;
    std::vector<const char*> answers;
    for (int i = 0; i < 15; ++i) {
        const char* a = i % 3 == 0 ? vorn_stream_field(e.get(), "video", 0, "fps")
                                   : vorn_chapter_field(e.get(), i % 3, "start_ticks");
        answers.push_back(a);
        texts.emplace_back(a);
    }
    EXPECT_GT(texts[0].size(), 300u);
    EXPECT_STREQ(width, "320") << "fifteen further answers leave it intact";
    for (int i = 0; i < 15; ++i) EXPECT_EQ(answers[i], texts[i]) << "answer " << i;
    // The sixteenth further answer takes the slot of the first, in place
    // when it fits.
    const char* sixteenth = vorn_chapter_field(e.get(), 1, "duration_ticks");
    EXPECT_EQ(sixteenth, width);
    EXPECT_STREQ(width, "7000000");
}

TEST(AnswerLifetime, LongAnswerIsCutAtTheSlotSize) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_fps_override(e.get(), 0, 1e300), VORN_OK);
    const std::string fps = vorn_stream_field(e.get(), "video", 0, "fps");
    EXPECT_EQ(fps.size(), 308u) << "301 integer digits, a point and six decimals";
    EXPECT_EQ(fps.substr(fps.size() - 7), ".000000");
}

TEST(AnswerLifetime, AnswersStayValidAcrossClose) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    const char* width = vorn_stream_field(e.get(), "video", 0, "width");
    const char* sar = vorn_stream_field(e.get(), "video", 0, "sar");
    const char* layout = vorn_stream_field(e.get(), "audio", 0, "channel_layout");
    const char* start = vorn_chapter_field(e.get(), 1, "start_ticks");
    const std::string sar_text = sar;
    vorn_close(e.get());
    EXPECT_STREQ(width, "320");
    EXPECT_EQ(sar, sar_text);
    EXPECT_STREQ(layout, "stereo");
    EXPECT_STREQ(start, "7000000");
    // The ring goes on after close: chapter answers still come from it, in turn.
    const char* after = vorn_chapter_field(e.get(), 2, "duration_ticks");
    EXPECT_STREQ(after, "6000000");
    EXPECT_STREQ(width, "320") << "an answer after close leaves the earlier ones alone";
    for (int i = 0; i < 12; ++i) vorn_chapter_field(e.get(), 0, "start_ticks");
    EXPECT_STREQ(width, "320") << "fifteen answers after it, close in between";
    vorn_chapter_field(e.get(), 2, "duration_ticks");
    EXPECT_STREQ(width, "6000000") << "the sixteenth takes its slot";
}

// An SRT of one cue a second over the minute, so cues come all along the run.
std::string minute_of_cues() {
    std::string srt;
    for (int i = 0; i < 60; ++i) {
        char cue[128];
        std::snprintf(cue, sizeof cue, "%d\n00:00:%02d,100 --> 00:00:%02d,900\nLine %d of the minute\n\n", i + 1, i,
                      i, i + 1);
        srt += cue;
    }
    return srt;
}

struct PlayTally {
    int video = 0, audio = 0, cues = 0;
    std::vector<size_t> heap;  // bytes in use, every 5 s of video played
};

// Plays both streams to the end as a player does, pulling the one that is
// behind, with one cue of the external track per second of video;
// `seek_at_ticks` (when not negative) seeks once to `seek_to_ticks` when the
// video passes it.
void play_through(vorn_engine* e, int cue_stream, PlayTally& tally, int64_t seek_at_ticks, int64_t seek_to_ticks) {
    const int v = vorn_stream_selected(e, "video");
    const int a = vorn_stream_selected(e, "audio");
    vorn_sample s{};
    vorn_sub_cue cue{};
    int64_t video_ticks = INT64_MIN, audio_ticks = INT64_MIN;
    int64_t next_cue_ticks = 0, next_sample_ticks = 0;
    bool is_video_done = false, is_audio_done = false;
    while (!is_video_done || !is_audio_done) {
        const bool is_video_turn = !is_video_done && (is_audio_done || video_ticks <= audio_ticks);
        if (!is_video_turn) {
            is_audio_done = vorn_next_sample(e, a, &s) != VORN_OK;
            if (!is_audio_done) {
                ++tally.audio;
                audio_ticks = s.pts_ticks;
            }
            continue;
        }
        is_video_done = vorn_next_sample(e, v, &s) != VORN_OK;
        if (is_video_done) continue;
        ++tally.video;
        video_ticks = s.pts_ticks;
        if (s.pts_ticks >= next_cue_ticks) {
            tally.cues += vorn_next_subtitle(e, cue_stream, &cue) == VORN_OK;
            next_cue_ticks = s.pts_ticks + 10000000;
        }
        if (s.pts_ticks >= next_sample_ticks) {
            tally.heap.push_back(heap_in_use());
            next_sample_ticks = s.pts_ticks + 50000000;
        }
        if (seek_at_ticks >= 0 && s.pts_ticks >= seek_at_ticks) {
            int64_t position = 0;
            EXPECT_EQ(vorn_seek(e, seek_to_ticks, &position), VORN_OK);
            seek_at_ticks = -1;
            video_ticks = audio_ticks = INT64_MIN;
            next_cue_ticks = next_sample_ticks = 0;
        }
    }
}

// Packet data queued in every queue of the engine.
int64_t queued_packet_bytes(const vorn_engine* e) {
    int64_t bytes = 0;
    for (int i = 0; i < e->nb_streams; ++i)
        for (int k = 0; k < e->streams[i]->packets.count; ++k) bytes += e->streams[i]->packets.at(k)->size;
    return bytes;
}

// A hostile file for the queue budget: one picture, then 40 s of sound
// alone. The picture's pulls read the whole input looking for more picture
// (frame threads hold its one packet until the decoder is drained);
// the sound it passes is queued within the budget, and what passes the
// budget is counted as lost, not kept.
TEST(Memory, OnePictureThenOnlySoundKeepsTheQueueWithinTheBudget) {
    NEED_CLIP("one_picture_then_sound.mkv");
    const std::string path = media("one_picture_then_sound.mkv");
    const std::vector<std::string> audio_packets =
        vt::lines_of(vt::run("ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 " +
                             vt::quoted(path)));
    ASSERT_GT(audio_packets.size(), 1500u) << "the clip is 40 s of sound";
    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    const int a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    vorn_sample s{};
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_EOF);
    ASSERT_EQ(vorn_is_eof(e.get()), 1) << "the picture's pulls read the whole input";
    const vorn_stream& audio = *e->streams[a];
    ASSERT_GT(audio.packets.count, 0);
    const AVRational tb = audio.st->time_base;
    const double seconds =
        static_cast<double>(audio.packets.at(audio.packets.count - 1)->dts - audio.packets.at(0)->dts) *
        av_q2d(tb);
    std::printf("one picture, then sound: %d of %zu audio packets queued, %.3f s, %lld bytes\n",
                audio.packets.count, audio_packets.size(), seconds,
                static_cast<long long>(queued_packet_bytes(e.get())));
    EXPECT_LE(seconds, kQueueBudgetSeconds);
    EXPECT_GT(seconds, kQueueBudgetSeconds - 1.0) << "the queue takes what the budget allows";
    EXPECT_LE(audio.packets.count, kQueueBudgetPackets);
    EXPECT_LE(queued_packet_bytes(e.get()), kQueueBudgetBytes);
    const std::string lost = std::to_string(audio_packets.size() - static_cast<size_t>(audio.packets.count));
    EXPECT_EQ(vorn_stream_field(e.get(), "all", a, "dropped_packets"), lost);
    // The host takes what was kept and comes to the loss: it stands.
    const int queued = audio.packets.count;
    int frames = 0;
    while (vorn_next_sample(e.get(), a, &s) == VORN_OK) ++frames;
    EXPECT_GE(frames, queued - 1) << "an AAC stream's first packet may decode to nothing";
    EXPECT_EQ(vorn_stream_field(e.get(), "all", a, "dropped_packets"), lost);
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", v, "dropped_packets"), "0");
}

TEST(LongPlay, MinuteInBothModesWithSeeksAndSubtitlesHoldsMemoryFlat) {
    NEED_CLIP("long60.mp4");
    const bool is_counted = is_heap_counted();
    vt::ScratchDir dir("longplay");
    const std::string srt = dir.file("minute.srt");
    vt::write_file(srt, minute_of_cues());
    for (const bool is_packets : {false, true}) {
        SCOPED_TRACE(is_packets ? "packets" : "frames");
        Engine e(vorn_open_path(media("long60.mp4").c_str(), R"({"general":{"queue_max_packets":256}})"));
        ASSERT_TRUE(e);
        const int cue_stream = vorn_add_external_subtitle(e.get(), srt.c_str(), "eng");
        ASSERT_GE(cue_stream, 0) << vorn_last_error(e.get());
        if (is_packets) {
            ASSERT_EQ(vorn_sample_mode(e.get(), vorn_stream_selected(e.get(), "video"), 0), VORN_OK);
            ASSERT_EQ(vorn_sample_mode(e.get(), vorn_stream_selected(e.get(), "audio"), 0), VORN_OK);
        }
        PlayTally tally;
        // Forward from 20 s to 45 s, to the end; back to 10 s, to the end again.
        play_through(e.get(), cue_stream, tally, 20 * 10000000LL, 45 * 10000000LL);
        int64_t position = 0;
        ASSERT_EQ(vorn_seek(e.get(), 10 * 10000000LL, &position), VORN_OK);
        play_through(e.get(), cue_stream, tally, -1, 0);
        std::printf("%s: %d video, %d audio samples, %d cues; bytes in use every 5 s:", is_packets ? "packets" : "frames",
                    tally.video, tally.audio, tally.cues);
        for (const size_t bytes : tally.heap) std::printf(" %zu", bytes);
        std::printf("\n");
        EXPECT_GT(tally.video, 600 - 250 + 500 - 20) << "35 s, then 50 s, at 10 frames a second";
        EXPECT_GT(tally.audio, 0);
        EXPECT_GT(tally.cues, 30);
        if (is_counted) {
            EXPECT_GE(tally.heap.size(), 4u) << "too few measures to judge flatness";
        }
        if (is_counted && tally.heap.size() >= 4) {
            // Flat: the second half of the run never holds more than the
            // first half's peak and a little slack for the allocator.
            const auto half = tally.heap.begin() + static_cast<ptrdiff_t>(tally.heap.size() / 2);
            const size_t first_peak = *std::max_element(tally.heap.begin(), half);
            const size_t second_peak = *std::max_element(half, tally.heap.end());
            EXPECT_LT(second_peak, first_peak + 256 * 1024) << "bytes in use grew over the run";
        }
    }
    // Both runs are played and checked above; only the flatness needs the C
    // library's counts, and a pass that cannot check it says so.
    if (!is_counted)
        GTEST_SKIP() << "memory flatness not checked: the allocator here (a sanitizer's, or valgrind's) "
                        "is not the C library's, whose counts mallinfo2 reads";
}

}  // namespace
