// Many engines at once, one thread each, as the threading rules allow:
// sixteen engines open (by path and through host callbacks over memory),
// play, seek, grab, report checksums and close on sixteen threads while
// other threads combine sources. Each engine must give exactly what one
// engine alone gives, every engine a distinct epoch. Under ThreadSanitizer
// (the build-tsan tree of `make test`) the same test also proves that no two
// of them share memory without order. And a file of 900 streams starts
// frame threads only for the stream it plays, within the engine's cap.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "hostile_media.h"
#include "test_support.h"

using vt::media;

namespace {

constexpr int kEngines = 16;
constexpr int kCombineThreads = 2;
constexpr int kCombinesPerThread = 2;
constexpr int64_t kTicksPerSecond = 10000000;
// Room for everything the demuxer reads while the other stream is pulled,
// so no packet is ever dropped for a full queue, whatever the thread timing.
constexpr const char* kConfig = R"({"general":{"queue_max_packets":256}})";

// FNV-1a over bytes. Computed here rather than by FFmpeg, so that the reads
// of every sample's memory are seen by the race detector.
struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
};

// The checksum of a sample's payload: the bytes of an audio frame, the
// visible rows of each plane of a video frame (the padding is not data).
uint64_t sample_sum(const vorn_sample& s) {
    Fnv f;
    if (s.width == 0) {
        f.add(s.data, static_cast<size_t>(s.size));
        return f.h;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(s.pix_fmt));
    int row_bytes[4] = {0};
    if (!desc || av_image_fill_linesizes(row_bytes, static_cast<AVPixelFormat>(s.pix_fmt), s.width) < 0) return 0;
    for (int p = 0; p < s.planes && p < 4; ++p) {
        const bool is_chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int rows = is_chroma ? -((-s.height) >> desc->log2_chroma_h) : s.height;
        for (int y = 0; y < rows; ++y) f.add(s.plane[p] + static_cast<ptrdiff_t>(y) * s.linesize[p],
                                             static_cast<size_t>(row_bytes[p]));
    }
    return f.h;
}

void append_text(void* user, const char* text, int64_t length) {
    static_cast<std::string*>(user)->append(text, static_cast<size_t>(length));
}

// Everything one engine's run gives, to compare with the run of one engine alone.
struct EngineRun {
    bool is_opened = false;
    int64_t epoch = 0;
    std::string width, layout;
    std::vector<uint64_t> video, audio, after_seek;
    int seek_rc = -100, grab_rc = -100, md5_rc = -100;
    uint64_t grab_sum = 0;
    std::string report;
};

// Open, play both streams to the end in turn, seek to 1 s and play five
// frames, grab the frame at 0.5 s, report the frame checksums from the
// start, close and release.
EngineRun play_one(const std::string& clip, bool is_by_io) {
    EngineRun run;
    vt::MemSource source;
    vorn_engine* e = nullptr;
    if (is_by_io) {
        source.bytes = vt::read_file(clip);
        const vorn_io io = source.table();
        e = vorn_open_io(&io, kConfig);
    } else {
        e = vorn_open_path(clip.c_str(), kConfig);
    }
    if (!e) return run;
    run.is_opened = true;
    run.epoch = vorn_source_epoch(e);
    run.width = vorn_stream_field(e, "video", 0, "width");
    run.layout = vorn_stream_field(e, "audio", 0, "channel_layout");
    const int v = vorn_stream_selected(e, "video");
    const int a = vorn_stream_selected(e, "audio");

    vorn_sample s{};
    bool is_video_done = v < 0, is_audio_done = a < 0;
    while (!is_video_done || !is_audio_done) {
        if (!is_video_done) {
            if (vorn_next_sample(e, v, &s) == VORN_OK)
                run.video.push_back(sample_sum(s));
            else
                is_video_done = true;
        }
        if (!is_audio_done) {
            if (vorn_next_sample(e, a, &s) == VORN_OK)
                run.audio.push_back(sample_sum(s));
            else
                is_audio_done = true;
        }
    }

    int64_t position = 0;
    run.seek_rc = vorn_seek(e, kTicksPerSecond, &position);
    for (int i = 0; i < 5 && vorn_next_sample(e, v, &s) == VORN_OK; ++i) run.after_seek.push_back(sample_sum(s));

    int32_t width = 0, height = 0, stride = 0;
    uint8_t* pixels = nullptr;
    run.grab_rc = vorn_grab_frame(e, kTicksPerSecond / 2, 1, &width, &height, &stride, &pixels);
    if (run.grab_rc == VORN_OK && pixels) {
        Fnv f;
        for (int y = 0; y < height; ++y) f.add(pixels + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(width) * 4);
        run.grab_sum = f.h;
    }
    free(pixels);

    vorn_seek(e, 0, &position);
    run.md5_rc = vorn_framemd5(e, v, nullptr, append_text, &run.report);

    vorn_close(e);
    vorn_free_instance(e);
    return run;
}

void expect_same(const EngineRun& got, const EngineRun& want, int engine) {
    ASSERT_TRUE(got.is_opened) << "engine " << engine;
    EXPECT_EQ(got.width, want.width) << "engine " << engine;
    EXPECT_EQ(got.layout, want.layout) << "engine " << engine;
    EXPECT_EQ(got.video, want.video) << "engine " << engine << ": video frame checksums";
    EXPECT_EQ(got.audio, want.audio) << "engine " << engine << ": audio frame checksums";
    EXPECT_EQ(got.seek_rc, VORN_OK) << "engine " << engine;
    EXPECT_EQ(got.after_seek, want.after_seek) << "engine " << engine << ": frames after the seek";
    EXPECT_EQ(got.grab_rc, VORN_OK) << "engine " << engine;
    EXPECT_EQ(got.grab_sum, want.grab_sum) << "engine " << engine << ": grabbed picture";
    EXPECT_EQ(got.md5_rc, VORN_OK) << "engine " << engine;
    EXPECT_EQ(got.report, want.report) << "engine " << engine << ": framemd5 report";
}

TEST(Threads, SixteenEnginesOnSixteenThreadsGiveWhatOneGivesAlone) {
    NEED_CLIP("h264.mp4");
    const std::string clip = media("h264.mp4");
    // One engine alone, both ways of opening.
    const EngineRun by_path = play_one(clip, false);
    const EngineRun by_io = play_one(clip, true);
    ASSERT_TRUE(by_path.is_opened && by_io.is_opened);
    ASSERT_EQ(by_path.video.size(), 50u) << "2 s at 25 frames a second";
    ASSERT_FALSE(by_path.audio.empty());
    ASSERT_EQ(by_path.after_seek.size(), 5u);
    ASSERT_NE(by_path.report.find("#format: frame checksums"), std::string::npos) << by_path.report;
    EXPECT_EQ(by_io.video, by_path.video) << "the way of opening changes nothing";

    vt::ScratchDir dir("threads");
    ASSERT_FALSE(dir.path.empty());
    const std::string alone = dir.file("alone.mkv");
    ASSERT_EQ(vorn_combine(clip.c_str(), clip.c_str(), alone.c_str(), nullptr), VORN_OK);
    const size_t combined_size = vt::read_file(alone).size();
    ASSERT_GT(combined_size, 0u);
    std::vector<EngineRun> runs(kEngines);
    std::vector<int> combined(kCombineThreads * kCombinesPerThread, -100);
    std::atomic<bool> is_go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kEngines; ++i) {
        threads.emplace_back([&, i] {
            while (!is_go.load()) std::this_thread::yield();
            runs[static_cast<size_t>(i)] = play_one(clip, i % 2 == 1);
        });
    }
    for (int t = 0; t < kCombineThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!is_go.load()) std::this_thread::yield();
            for (int k = 0; k < kCombinesPerThread; ++k) {
                const int n = t * kCombinesPerThread + k;
                const std::string out = dir.file("combined" + std::to_string(n) + ".mkv");
                combined[static_cast<size_t>(n)] = vorn_combine(clip.c_str(), clip.c_str(), out.c_str(), nullptr);
            }
        });
    }
    is_go.store(true);
    for (std::thread& t : threads) t.join();

    std::set<int64_t> epochs{by_path.epoch, by_io.epoch};
    for (int i = 0; i < kEngines; ++i) {
        expect_same(runs[static_cast<size_t>(i)], i % 2 ? by_io : by_path, i);
        epochs.insert(runs[static_cast<size_t>(i)].epoch);
    }
    EXPECT_EQ(epochs.size(), static_cast<size_t>(kEngines + 2)) << "every engine has an epoch of its own";

    // Matroska gives each file a random segment UID: the sizes must match,
    // and each output must open with its two streams.
    for (size_t n = 0; n < combined.size(); ++n) {
        EXPECT_EQ(combined[n], VORN_OK) << "combine " << n;
        const std::string out = dir.file("combined" + std::to_string(n) + ".mkv");
        EXPECT_EQ(vt::read_file(out).size(), combined_size) << "combine " << n;
        vt::Engine e(vorn_open_path(out.c_str(), nullptr));
        ASSERT_TRUE(e) << "combine " << n;
        EXPECT_EQ(vorn_stream_count(e.get(), "all"), 2) << "combine " << n;
    }
}

// The threads of this process now.
int task_count() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (const dirent* entry = readdir(d)) n += entry->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(DecoderThreads, ManyStreamsStartThreadsOnlyForTheStreamsSelected) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "900 decoders under the sanitizers take minutes and gigabytes; the plain build counts them";
#endif
    vt::ScratchDir dir("manystreams");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = vt::many_stream_file(dir);
    ASSERT_FALSE(path.empty()) << "ffmpeg made no file";
    const int automatic = std::min(av_cpu_count() + 1, 16);  // FFmpeg's count for 0, the default
    const int before = task_count();
    vt::Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_stream_count(e.get(), "video"), vt::kManyStreams);
    EXPECT_EQ(vorn_stream_selected(e.get(), "video"), 0);
    // The one stream played gets what a single clip gets; the others wait.
    EXPECT_EQ(e->streams[0]->dec->thread_count, automatic);
    EXPECT_EQ(e->streams[1]->dec->thread_count, 1);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 1, "decoder"), "ffmpeg_software") << "it still has its decoder";
    const int at_open = task_count() - before;
    printf("threads started by the open of %d streams: %d\n", vt::kManyStreams, at_open);
    EXPECT_LE(at_open, automatic);

    // A stream selected later gets its threads then, and every stream
    // selected stays within the cap.
    ASSERT_EQ(vorn_select_stream(e.get(), "video", 5), 5);
    EXPECT_EQ(e->streams[5]->dec->thread_count, std::min(automatic, vorn_decoder_thread_cap() - automatic));
    EXPECT_EQ(e->streams[5]->threads_deferred, 0);
    for (int i = 0; i < vt::kManyStreams; ++i) ASSERT_EQ(vorn_select_stream(e.get(), "video", i), i);
    EXPECT_LE(e->decoder_threads, vorn_decoder_thread_cap());
    EXPECT_LE(task_count() - before, vorn_decoder_thread_cap());

    // The selected streams decode, the one given threads late among them.
    vorn_sample sample{};
    ASSERT_EQ(vorn_select_stream(e.get(), "video", 5), 5);
    ASSERT_EQ(vorn_next_sample(e.get(), 5, &sample), VORN_OK) << vorn_last_error(e.get());
    EXPECT_EQ(sample.width, 16);
    vorn_close(e.get());
    EXPECT_EQ(task_count(), before) << "close ends every decoder thread";
}

}  // namespace
