// Sources read through host callbacks: opening, byte counting, source
// names, the shims' answers to FFmpeg, the deadline, interrupts, and the
// refusal to open resources named inside a callback source's bytes.
#include <chrono>
#include <thread>

#include "test_support.h"

using vt::Engine;
using vt::media;
using vt::MemSource;

namespace {

Engine open_mem(MemSource& src, const char* config = nullptr, const char* name = nullptr,
                bool with_seek = true) {
    const vorn_io io = src.table(with_seek, true, true);
    return Engine(name ? vorn_open_io_named(&io, name, config) : vorn_open_io(&io, config));
}

// The seek of a host that cannot seek (a pipe): counted, and answered with a
// negative value, as vorn_io's seek entry allows. Unlike a table without the
// entry, it shows every seek the engine or FFmpeg asks for.
int64_t refuse_seek(void* user, int64_t, int32_t whence) {
    auto* src = static_cast<MemSource*>(user);
    ++src->seeks;
    src->last_whence = whence;
    return -1;
}

TEST(HostIo, CallbackSourceOpensLikeThePath) {
    MemSource src;
    src.bytes = vt::read_file(media("av.mkv"));
    Engine io = open_mem(src);
    Engine path(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(io && path);
    EXPECT_EQ(io->nb_streams, path->nb_streams);
    EXPECT_EQ(vorn_duration_ticks(io.get()), vorn_duration_ticks(path.get()));
    EXPECT_EQ(vorn_chapter_count(io.get()), 3);
    EXPECT_EQ(vorn_attachment_count(io.get()), 1);
    EXPECT_EQ(io->sel_sub, path->sel_sub);
    EXPECT_STREQ(io->fmt->url, "vorn://stream");
    EXPECT_EQ(vorn_bytes_read(io.get()), src.delivered);
    EXPECT_GT(src.interrupts, 0) << "FFmpeg asks the interrupt callback while it works";
}

TEST(HostIo, BytesReadCountsWhatProbingRead) {
    MemSource src;
    src.bytes = vt::read_file(media("big.mkv"));
    ASSERT_GT(src.bytes.size(), 1000000u);
    Engine e = open_mem(src);
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_bytes_read(e.get()), src.delivered);
    EXPECT_GT(vorn_bytes_read(e.get()), 0);
    EXPECT_LT(vorn_bytes_read(e.get()), static_cast<int64_t>(src.bytes.size()));
}

TEST(HostIo, SourceNameIsGivenOrDefaultAndCut) {
    const auto bytes = vt::read_file(media("audio.m4a"));
    const std::string long_name(600, 'n');
    const struct {
        const char* name;
        std::string url;
    } cases[] = {{"", "vorn://stream"}, {"clip.m4a", "clip.m4a"}, {long_name.c_str(), long_name.substr(0, 511)}};
    for (const auto& c : cases) {
        MemSource src;
        src.bytes = bytes;
        Engine e = open_mem(src, nullptr, c.name);
        ASSERT_TRUE(e);
        EXPECT_EQ(std::string(e->fmt->url), c.url);
    }
}

TEST(HostIo, TableWithoutReadIsRefusedWithoutCallingAnything) {
    MemSource src;
    src.bytes = vt::read_file(media("audio.m4a"));
    vorn_io io = src.table(true, true, true);
    io.read = nullptr;
    EXPECT_EQ(vorn_open_io(&io, nullptr), nullptr);
    EXPECT_EQ(vorn_open_io_named(&io, "x.m4a", nullptr), nullptr);
    EXPECT_EQ(src.reads + src.seeks + src.sizes + src.interrupts, 0);
}

TEST(HostIo, FailingStalledOrInterruptedSourcesDoNotOpen) {
    const auto bytes = vt::read_file(media("av.mkv"));
    {
        MemSource src;
        src.bytes = bytes;
        src.fail_reads = 1 << 30;
        EXPECT_FALSE(open_mem(src));
    }
    {
        MemSource src;
        src.bytes = bytes;
        src.interrupt_answer = 1;
        EXPECT_FALSE(open_mem(src));
        EXPECT_GT(src.interrupts, 0);
    }
    {
        // A source that stalls on every read runs out of its deadline.
        MemSource src;
        src.bytes = bytes;
        src.sleep_on_read = -2;
        src.sleep_ms = 60;
        EXPECT_FALSE(open_mem(src, R"({"general":{"open_timeout_ms":100}})"));
        EXPECT_LE(src.reads, 6);
    }
    {
        // Without a seek callback the source is read as a plain stream.
        MemSource src;
        src.bytes = bytes;
        Engine e = open_mem(src, nullptr, nullptr, false);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->avio->seekable, 0);
        EXPECT_EQ(e->nb_streams, 5);
    }
    {
        // A seek callback that refuses every seek does not keep the source
        // from opening: the size comes from size(), and Matroska's header is
        // read forward, so nothing asks the host to seek.
        MemSource src;
        src.bytes = bytes;
        vorn_io io = src.table(true, true, true);
        io.seek = refuse_seek;
        Engine e(vorn_open_io(&io, nullptr));
        ASSERT_TRUE(e);
        EXPECT_EQ(src.seeks, 0);
        EXPECT_EQ(e->nb_streams, 5);
    }
}

// The shims on an engine record made by hand, so each answer is seen as
// FFmpeg sees it.
struct ShimEngine {
    vorn_engine e{};
    vorn_io io{};
    MemSource src;
    explicit ShimEngine(bool with_size = true) {
        src.bytes.assign(1000, 7);
        io = src.table(true, with_size, false);
        e.io = &io;
        e.host = {e.io, &e, &e.bytes_read};
    }
};

TEST(HostIo, ReadShimAnswers) {
    ShimEngine s;
    uint8_t buf[64];
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 64), 64);
    EXPECT_EQ(s.e.bytes_read, 64);
    s.src.pos = 1000;
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 64), AVERROR_EOF) << "a host's 0 is the end of data";
    s.src.fail_reads = 1 << 30;
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 64), AVERROR(EIO));
    EXPECT_EQ(s.e.bytes_read, 64);
    // A host claiming more bytes than it was asked for is a failed read.
    s.io.read = [](void*, uint8_t*, int32_t size) -> int32_t { return size + 1; };
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 64), AVERROR(EIO));
    EXPECT_EQ(s.e.bytes_read, 64);
    s.e.host.io = nullptr;
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 64), AVERROR(EIO));
}

TEST(HostIo, SeekShimAnswers) {
    ShimEngine s;
    EXPECT_EQ(vorn_host_seek(&s.e.host, 10, SEEK_SET | AVSEEK_FORCE), 10);
    EXPECT_EQ(s.src.last_whence, SEEK_SET);
    EXPECT_EQ(vorn_host_seek(&s.e.host, 0, AVSEEK_SIZE), 1000);
    EXPECT_EQ(s.src.seeks, 1) << "the size is asked of size(), not seek()";

    ShimEngine no_size(false);
    EXPECT_EQ(vorn_host_seek(&no_size.e.host, 0, AVSEEK_SIZE), AVERROR(ENOSYS));
    EXPECT_EQ(no_size.src.seeks, 0);
    no_size.io.seek = nullptr;
    EXPECT_EQ(vorn_host_seek(&no_size.e.host, 0, SEEK_SET), AVERROR(ENOSYS));
    no_size.e.host.io = nullptr;
    EXPECT_EQ(vorn_host_seek(&no_size.e.host, 0, SEEK_SET), AVERROR(EIO));
}

TEST(HostIo, SlowReadFinishesAndTheNextOneTimesOut) {
    ShimEngine s;
    s.src.sleep_on_read = 0;
    s.src.sleep_ms = 150;
    s.e.deadline.limit_ms = 100;
    s.e.deadline.start_ms = vorn_now_ms();
    uint8_t buf[16];
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 16), 16);
    EXPECT_EQ(vorn_host_read(&s.e.host, buf, 16), AVERROR(ETIMEDOUT));
    EXPECT_EQ(s.src.reads, 1);
    EXPECT_EQ(io_interrupt_shim(&s.e), 1);
    EXPECT_EQ(io_interrupt_shim(nullptr), 0);
}

TEST(Deadline, HitOnlyWhenStrictlyMoreThanTheLimitElapsed) {
    vorn_engine e{};
    e.deadline.limit_ms = 100;
    int at_limit = -1;
    for (;;) {  // retry until no millisecond passed between reading the clock and checking
        const int64_t t0 = vorn_now_ms();
        e.deadline.start_ms = t0 - 100;
        at_limit = vorn_deadline_hit(&e);
        if (vorn_now_ms() == t0) break;
    }
    EXPECT_EQ(at_limit, 0);
    e.deadline.start_ms = vorn_now_ms() - 101;
    EXPECT_EQ(vorn_deadline_hit(&e), 1);
    e.deadline.limit_ms = 0;
    EXPECT_EQ(vorn_deadline_hit(&e), 0) << "0 is no deadline";
    EXPECT_EQ(vorn_deadline_hit(nullptr), 0);

    e.deadline.start_ms = 0;
    vorn_arm_deadline(&e);
    EXPECT_EQ(e.deadline.start_ms, 0) << "arming needs a deadline";
    e.deadline.limit_ms = 5;
    vorn_arm_deadline(&e);
    EXPECT_GT(e.deadline.start_ms, 0);
}

TEST(Deadline, SettersStoreAndRestart) {
    vorn_engine e{};
    EXPECT_EQ(vorn_set_open_timeout_ms(&e, -5), VORN_OK);
    EXPECT_EQ(vorn_open_timeout_ms(&e), 0);
    EXPECT_GT(e.deadline.start_ms, 0) << "restarted even without a deadline";
    EXPECT_EQ(vorn_set_timeout_ms(&e, 250), VORN_OK);
    EXPECT_EQ(vorn_timeout_ms(&e), 250);
    EXPECT_EQ(vorn_open_timeout_ms(&e), 250);
}

// A playlist or list inside a callback source names a local file; FFmpeg
// opens it for a path source, never for a callback source.
TEST(HostIo, NestedResourcesOfACallbackSourceAreRefused) {
    const std::string seg = media("seg.ts");
    const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:1.0,\n" + seg + "\n#EXT-X-ENDLIST\n";
    const std::string concat = "ffconcat version 1.0\nfile 'seg.ts'\n";
    vt::write_file(media("list.m3u8"), hls);

    Engine by_path(vorn_open_path(media("list.m3u8").c_str(), nullptr));
    ASSERT_TRUE(by_path) << "the playlist itself is sound";
    EXPECT_GT(by_path->nb_streams, 0);

    for (const auto& [bytes, name] : {std::pair{hls, "list.m3u8"}, std::pair{concat, "list.ffconcat"}}) {
        SCOPED_TRACE(name);
        for (const char* n : {name, static_cast<const char*>(nullptr)}) {
            MemSource src;
            src.bytes.assign(bytes.begin(), bytes.end());
            Engine e = open_mem(src, nullptr, n);
            EXPECT_FALSE(e) << "opened with " << (e ? e->nb_streams : 0) << " streams";
        }
    }
}

}  // namespace

namespace {

// Every sample of one kind as "pts:size:checksum" lines, the engine's only
// selected stream of that kind pulled alone.
std::vector<std::string> samples_of(vorn_engine* e, const char* kind) {
    std::vector<std::string> out;
    const int index = vorn_stream_selected(e, kind);
    if (index < 0) return out;
    vorn_sample s;
    while (vorn_next_sample(e, index, &s) == VORN_OK) {
        uint32_t sum = 0;
        const uint8_t* p = s.size > 0 ? s.data : s.plane[0];
        const int64_t n = s.size > 0 ? s.size : static_cast<int64_t>(s.linesize[0]) * s.height;
        for (int64_t i = 0; i < n; ++i) sum = sum * 31 + p[i];
        out.push_back(std::to_string(s.pts_ticks) + ":" + std::to_string(n) + ":" + std::to_string(sum));
    }
    return out;
}

}  // namespace

// A host that can only read (a pipe) gets the whole of a source whose index
// comes first: FFmpeg reads it forward instead of seeking to each sample.
// Such a host leaves the seek entry out, and the context is not seekable, or
// refuses every seek: then FFmpeg asks the entry only for the size when
// size() is missing (a seek to the end, once per size query: four while
// Matroska opens), and nothing at all when size() answers. An MP4 behind a
// refusing seek and no size is not among the cases: FFmpeg's MP4 reader reads
// on after a refused skip past its media data and takes the samples for boxes.
TEST(HostIo, ReadOnlySourceWithIndexFirstPlaysLikeThePath) {
    constexpr int kNoSeekEntry = -1;
    const struct {
        const char* clip;
        const char* kind;
        bool with_size;
        int refused_seeks;  // seeks asked of a refusing entry, or kNoSeekEntry
    } cases[] = {
        {"h264.mp4", "video", false, kNoSeekEntry}, {"h264.mp4", "audio", false, kNoSeekEntry},
        {"h264.mp4", "video", true, kNoSeekEntry},  {"h264.mp4", "video", true, 0},
        {"h264.mp4", "audio", true, 0},             {"av.mkv", "video", false, kNoSeekEntry},
        {"av.mkv", "audio", false, kNoSeekEntry},   {"av.mkv", "video", true, kNoSeekEntry},
        {"av.mkv", "video", false, 4},              {"av.mkv", "audio", false, 4},
        {"av.mkv", "video", true, 0},
    };
    for (const auto& c : cases) {
        const bool refusing = c.refused_seeks != kNoSeekEntry;
        SCOPED_TRACE(std::string(c.clip) + " " + c.kind + (c.with_size ? " with size" : " without size") +
                     (refusing ? ", seeks refused" : ", no seek entry"));
        ASSERT_TRUE(vt::have_clip(c.clip)) << c.clip << " is made by the media fixture";
        Engine path(vorn_open_path(media(c.clip).c_str(), nullptr));
        MemSource src;
        src.bytes = vt::read_file(media(c.clip));
        vorn_io io = src.table(/*with_seek=*/false, c.with_size);
        if (refusing) io.seek = refuse_seek;
        Engine pipe(vorn_open_io(&io, nullptr));
        ASSERT_TRUE(path && pipe);
        EXPECT_EQ(pipe->avio->seekable, refusing ? AVIO_SEEKABLE_NORMAL : 0);
        const auto want = samples_of(path.get(), c.kind);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(samples_of(pipe.get(), c.kind), want);
        if (refusing) {
            EXPECT_EQ(src.seeks, c.refused_seeks);
            if (src.seeks > 0) {
                EXPECT_EQ(src.last_whence, SEEK_END) << "a size query";
            }
        }
    }
}

// With the index at the end, a read-only source cannot be played: the open
// fails, or the pulls end at once with the reason recorded; nothing hangs.
TEST(HostIo, ReadOnlySourceWithIndexLastFailsCleanly) {
    NEED_CLIP("h264_tail.mp4");
    MemSource src;
    src.bytes = vt::read_file(media("h264_tail.mp4"));
    const vorn_io io = src.table(/*with_seek=*/false, /*with_size=*/true);
    Engine e(vorn_open_io(&io, nullptr));
    if (!e) {
        SUCCEED() << "refused at open";
        return;
    }
    EXPECT_TRUE(samples_of(e.get(), "video").empty());
    EXPECT_NE(vorn_last_error_code(e.get()), 0);
}
