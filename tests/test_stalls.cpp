// Sources that stall: callback sources that turn slow after a given number
// of bytes, at every stage of an engine's life (opening, probing, playing,
// seeking); the host's interrupt; external subtitle tracks, which have no
// deadline; and URLs whose server accepts and then never answers, which only
// an interrupt callback on the path source can stop.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "test_loopback.h"
#include "test_support.h"


using vt::Engine;
using vt::media;

namespace {

constexpr const char* kAborted = "source aborted (interrupt/deadline)";
constexpr int64_t kDeadlineMs = 300;
// A stalled read sleeps this long before it hands over one byte, so the
// engine regains control often enough to see its deadline.
constexpr int kSliceMs = 50;
// What a call may take beyond its deadline: the slice of the read in
// progress, FFmpeg's unwinding, and the scheduling of a loaded 2-core machine.
// The sanitizers slow every step of that unwinding several times over, so
// their builds get more room (the figure to meet is the plain build's).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kOvershootMs = 300;
#else
constexpr int64_t kOvershootMs = 100;
#endif
// FFmpeg's own network reads ask the interrupt callback between polls of
// 100 ms, so a URL sees its deadline up to one poll late.
constexpr int64_t kNetworkPollMs = 100;

int64_t now_ms() { return vorn_now_ms(); }

// The worst time beyond its deadline any call of this program took; printed
// at the end of the suites so the figure can be followed over time.
std::atomic<int64_t> g_worst_overshoot_ms{INT64_MIN};

void note_overshoot(int64_t ms) {
    int64_t seen = g_worst_overshoot_ms.load();
    while (ms > seen && !g_worst_overshoot_ms.compare_exchange_weak(seen, ms)) {
    }
}

// A host source that serves its bytes at memory speed until `stall_after`
// bytes went out, then turns slow: each read sleeps kSliceMs and hands over
// a single byte, for ever, until the test releases it. (A read that never
// returned could not be stopped at all: the engine runs on the host's thread.)
struct StallSource {
    std::vector<uint8_t> bytes;
    int64_t pos = 0;
    int64_t stall_after = INT64_MAX;
    int64_t delivered = 0;
    int slow_reads = 0;
    int slow_budget = INT32_MAX;  // slow reads after which the source recovers by itself
    std::atomic<bool> released{false};
    int64_t interrupt_after = INT64_MAX;  // bytes after which interrupt() answers 1
    int interrupts = 0;
    bool fail_when_stalled = false;  // instead of slow reads, -1 from the stall on

    static int32_t read(void* u, uint8_t* buf, int32_t size) {
        auto* s = static_cast<StallSource*>(u);
        const bool stalled = s->delivered >= s->stall_after && !s->released.load() && s->slow_reads < s->slow_budget;
        if (stalled && s->fail_when_stalled) return -1;
        if (stalled) {
            ++s->slow_reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
            size = std::min(size, 1);
        }
        const int64_t left = static_cast<int64_t>(s->bytes.size()) - s->pos;
        const int32_t k = static_cast<int32_t>(std::min<int64_t>(size, std::max<int64_t>(left, 0)));
        if (k > 0) memcpy(buf, s->bytes.data() + s->pos, static_cast<size_t>(k));
        s->pos += k;
        s->delivered += k;
        return k;
    }
    static int64_t seek(void* u, int64_t off, int32_t whence) {
        auto* s = static_cast<StallSource*>(u);
        const int64_t size = static_cast<int64_t>(s->bytes.size());
        const int64_t to = whence == 0 ? off : whence == 1 ? s->pos + off : whence == 2 ? size + off : -1;
        if (to < 0) return -1;
        s->pos = to;
        return to;
    }
    static int64_t size_cb(void* u) { return static_cast<int64_t>(static_cast<StallSource*>(u)->bytes.size()); }
    static int32_t interrupt(void* u) {
        auto* s = static_cast<StallSource*>(u);
        ++s->interrupts;
        return s->delivered >= s->interrupt_after ? 1 : 0;
    }

    vorn_io table() {
        vorn_io io{};
        io.user = this;
        io.read = read;
        io.seek = seek;
        io.size = size_cb;
        io.interrupt = interrupt;
        return io;
    }
};

std::string deadline_config(int64_t ms) {
    return R"({"general":{"open_timeout_ms":)" + std::to_string(ms) + "}}";
}

// How long an open of the clip takes when nothing stalls: a stall met while
// probing gets a fresh deadline counted from the end of the container open.
int64_t unstalled_open_ms(const std::vector<uint8_t>& bytes) {
    StallSource src;
    src.bytes = bytes;
    const vorn_io io = src.table();
    const int64_t t0 = now_ms();
    Engine e(vorn_open_io(&io, nullptr));
    EXPECT_TRUE(e);
    return now_ms() - t0;
}

// Pulls packets of the video stream until one fails; the time of that pull
// and its result. Packet mode reaches far into the file without decoding.
struct Pull {
    int rc = VORN_OK;
    int64_t ms = 0;
    int ok = 0;
};

Pull pull_until_failure(vorn_engine* e, int stream, int limit) {
    Pull p;
    vorn_sample s;
    for (int i = 0; i < limit; ++i) {
        const int64_t t0 = now_ms();
        p.rc = vorn_next_sample(e, stream, &s);
        p.ms = now_ms() - t0;
        if (p.rc != VORN_OK) return p;
        ++p.ok;
    }
    return p;
}

struct StallCase {
    std::string name;
    // Where the stall starts, as bytes or as a share of the file.
    int64_t bytes;
    double share;
};

class StallAt : public ::testing::TestWithParam<StallCase> {};

// Whatever the stage the stall starts in, every call comes back within its
// deadline and a little, with the code that names the stall; the engine then
// still answers and closes.
TEST_P(StallAt, EveryCallReturnsWithinTheDeadline) {
    const auto bytes = vt::read_file(media("big.mkv"));
    ASSERT_GT(bytes.size(), 1000000u);
    const StallCase& c = GetParam();
    const int64_t fast_open_ms = unstalled_open_ms(bytes);

    StallSource src;
    src.bytes = bytes;
    src.stall_after = c.share > 0 ? static_cast<int64_t>(static_cast<double>(bytes.size()) * c.share) : c.bytes;
    const vorn_io io = src.table();
    const std::string config = deadline_config(kDeadlineMs);
    int64_t t0 = now_ms();
    Engine e(vorn_open_io(&io, config.c_str()));
    const int64_t open_ms = now_ms() - t0;
    if (!e) {
        // The container open and the probe have a deadline each; a stall in
        // the probe is counted from the end of the (unstalled) container open.
        note_overshoot(open_ms - kDeadlineMs - fast_open_ms);
        EXPECT_LE(open_ms, kDeadlineMs + fast_open_ms + kOvershootMs);
        int code = 0;
        EXPECT_STREQ(vorn_last_open_failure(&code), kAborted);
        EXPECT_EQ(code, VORN_E_TRANSPORT);
        EXPECT_GT(src.slow_reads, 0) << "the stall was met";
        return;
    }
    EXPECT_LE(open_ms, kDeadlineMs + fast_open_ms + kOvershootMs);
    ASSERT_LT(src.slow_reads * kSliceMs, 2 * kDeadlineMs + kOvershootMs);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_GE(v, 0);
    ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);

    // Playing: the pull that meets the stall fails with the deadline's code.
    const Pull p = pull_until_failure(e.get(), v, 1000);
    ASSERT_NE(p.rc, VORN_OK) << "the whole clip came through";
    note_overshoot(p.ms - kDeadlineMs);
    EXPECT_EQ(p.rc, VORN_E_TRANSPORT) << "after " << p.ok << " packets";
    EXPECT_LE(p.ms, kDeadlineMs + kOvershootMs);
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_TRANSPORT);
    EXPECT_STREQ(vorn_last_error(e.get()), "operation deadline exceeded");

    // The engine answers on: a second pull, a seek, the information.
    vorn_sample s;
    t0 = now_ms();
    const int again = vorn_next_sample(e.get(), v, &s);
    int64_t ms = now_ms() - t0;
    note_overshoot(ms - kDeadlineMs);
    EXPECT_LE(ms, kDeadlineMs + kOvershootMs);
    // FFmpeg's Matroska demuxer gives up after a failed read until the next
    // seek: the pull after the stall finds the end of its input.
    EXPECT_EQ(again, VORN_EOF);

    int64_t position = -1;
    t0 = now_ms();
    const int sought = vorn_seek(e.get(), 10000000, &position);
    ms = now_ms() - t0;
    note_overshoot(ms - kDeadlineMs);
    EXPECT_LE(ms, kDeadlineMs + kOvershootMs);
    // The seek itself lands (the index was read at open); the picture that
    // would tell where is behind the stall, so the position is the target.
    EXPECT_EQ(sought, VORN_OK);
    EXPECT_EQ(position, 10000000);
    t0 = now_ms();
    const int after_seek = vorn_next_sample(e.get(), v, &s);
    ms = now_ms() - t0;
    note_overshoot(ms - kDeadlineMs);
    EXPECT_LE(ms, kDeadlineMs + kOvershootMs);
    EXPECT_EQ(after_seek, VORN_E_TRANSPORT);
    EXPECT_NE(std::string(vorn_info_json(e.get())), "{}");

    // Released, the source plays on from where it is.
    src.released = true;
    EXPECT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    vorn_close(e.get());
    EXPECT_EQ(vorn_is_closed(e.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Stall, StallAt,
                         ::testing::Values(StallCase{"AtTheFirstByte", 0, 0}, StallCase{"After100Bytes", 100, 0},
                                           StallCase{"After4KiB", 4096, 0}, StallCase{"After64KiB", 65536, 0},
                                           StallCase{"AtHalfTheFile", 0, 0.5}, StallCase{"At90Percent", 0, 0.9}),
                         vt::case_name<StallCase>);

// A seek whose demuxer must read to land (no index known yet) meets the
// stall inside the seek: it comes back in time too.
TEST(Stall, SeekIntoAStalledSourceReturnsWithinTheDeadline) {
    NEED_CLIP("h264.ts");
    const auto bytes = vt::read_file(media("h264.ts"));
    StallSource src;
    src.bytes = bytes;
    const vorn_io io = src.table();
    const std::string config = deadline_config(kDeadlineMs);
    Engine e(vorn_open_io(&io, config.c_str()));
    ASSERT_TRUE(e);
    src.stall_after = src.delivered;  // from here on every read is slow
    int64_t position = -1;
    const int64_t t0 = now_ms();
    const int rc = vorn_seek(e.get(), 15000000, &position);
    const int64_t ms = now_ms() - t0;
    note_overshoot(ms - kDeadlineMs);
    EXPECT_LE(ms, kDeadlineMs + kOvershootMs);
    // MPEG-TS seeks by reading for time stamps; the stall cuts that short.
    EXPECT_EQ(rc, VORN_E_SEEK);
    EXPECT_EQ(position, -1) << "a failed seek reports no position";
    vorn_sample s;
    const int v = vorn_stream_selected(e.get(), "video");
    const int64_t t1 = now_ms();
    const int pulled = vorn_next_sample(e.get(), v, &s);
    note_overshoot(now_ms() - t1 - kDeadlineMs);
    EXPECT_LE(now_ms() - t1, kDeadlineMs + kOvershootMs);
    // The stalled search left the demuxer at its end.
    EXPECT_EQ(pulled, VORN_EOF);
    src.released = true;
    EXPECT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    vorn_next_sample(e.get(), v, &s);  // what comes depends on where the failed search left the source
    vorn_close(e.get());
    EXPECT_EQ(vorn_is_closed(e.get()), 1);
}

// Without a deadline nothing is cut short: a slow source is waited for.
TEST(Stall, WithoutADeadlineASlowSourceIsWaitedFor) {
    const auto bytes = vt::read_file(media("audio.m4a"));
    StallSource src;
    src.bytes = bytes;
    const vorn_io io = src.table();
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e);
    // Ten slow reads, half a second, in the first pull.
    src.stall_after = src.delivered;
    src.slow_budget = 10;
    const int a = vorn_stream_selected(e.get(), "audio");
    int n = 0, rc = VORN_OK;
    vorn_sample s;
    while ((rc = vorn_next_sample(e.get(), a, &s)) == VORN_OK) ++n;
    EXPECT_EQ(rc, VORN_EOF);
    EXPECT_EQ(src.slow_reads, 10);
    EXPECT_GT(n, 80) << "2 s of 1024-sample frames at 44.1 kHz";
}

// The host's interrupt ends an open at any stage; the callbacks are not
// called again after the null answer.
TEST(Stall, HostInterruptEndsTheOpen) {
    const auto bytes = vt::read_file(media("big.mkv"));
    int64_t probed = 0;
    {
        StallSource src;
        src.bytes = bytes;
        const vorn_io io = src.table();
        Engine e(vorn_open_io(&io, nullptr));
        ASSERT_TRUE(e);
        probed = src.delivered;
    }
    // Before the first byte, in the container open, and in the probe.
    for (const int64_t after : {int64_t{0}, int64_t{4096}, probed / 2}) {
        SCOPED_TRACE(after);
        StallSource src;
        src.bytes = bytes;
        src.interrupt_after = after;
        const vorn_io io = src.table();
        const int64_t t0 = now_ms();
        Engine e(vorn_open_io(&io, nullptr));
        EXPECT_FALSE(e);
        EXPECT_LT(now_ms() - t0, 1000);
        int code = 0;
        EXPECT_STREQ(vorn_last_open_failure(&code), kAborted);
        EXPECT_EQ(code, VORN_E_TRANSPORT);
        const int64_t seen = src.delivered;
        const int asked = src.interrupts;
        EXPECT_GT(asked, 0);
        // Nothing of the failed engine is left to call back.
        src.interrupt_after = INT64_MAX;
        EXPECT_EQ(src.delivered, seen);
        EXPECT_EQ(src.interrupts, asked);
    }
}

// During playback FFmpeg does not ask the interrupt callback of a callback
// source (its reads run inside the host's I/O context); only the deadline
// ends a stalled pull. A host interrupt seen after the open changes nothing.
TEST(Stall, HostInterruptAfterTheOpenLeavesPlayback) {
    const auto bytes = vt::read_file(media("av.mkv"));
    StallSource src;
    src.bytes = bytes;
    const vorn_io io = src.table();
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_TRUE(e);
    src.interrupt_after = 0;
    const int v = vorn_stream_selected(e.get(), "video");
    vorn_sample s;
    int n = 0;
    while (vorn_next_sample(e.get(), v, &s) == VORN_OK) ++n;
    EXPECT_EQ(n, 50);
}

// A source whose reads fail from some point on ends the input: the pulls
// end, with the reason recorded when the demuxer could not reach the end.
TEST(Stall, FailingReadsEndThePullsQuickly) {
    const auto bytes = vt::read_file(media("big.mkv"));
    StallSource src;
    src.bytes = bytes;
    const vorn_io io = src.table();
    const std::string config = deadline_config(kDeadlineMs);
    Engine e(vorn_open_io(&io, config.c_str()));
    ASSERT_TRUE(e);
    src.stall_after = src.delivered + 100000;
    src.fail_when_stalled = true;
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);
    const int64_t t0 = now_ms();
    const Pull p = pull_until_failure(e.get(), v, 1000);
    EXPECT_LT(now_ms() - t0, 2000);
    EXPECT_EQ(p.rc, VORN_EOF);
    EXPECT_GT(p.ok, 0);
}

// ---- external subtitle tracks: no deadline ---------------------------------------

const char kCues[] =
    "1\n00:00:00,500 --> 00:00:01,200\nFirst cue\n\n2\n00:00:01,300 --> 00:00:02,000\nSecond cue\n\n"
    "3\n00:00:02,100 --> 00:00:02,800\nThird cue\n";

// An external track is read to its end when it is added: a slow source makes
// the call take as long as the source takes, whatever the engine's deadline.
TEST(Stall, SlowExternalSubtitleTakesAsLongAsItsSource) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), deadline_config(100).c_str()));
    ASSERT_TRUE(e);
    StallSource sub;
    sub.bytes.assign(kCues, kCues + sizeof kCues - 1);
    sub.stall_after = 0;  // 50 ms for each of the first ten bytes
    sub.slow_budget = 10;
    const vorn_io io = sub.table();
    const int64_t t0 = now_ms();
    const int index = vorn_add_external_subtitle_io(e.get(), &io, "slow.srt", "eng");
    const int64_t ms = now_ms() - t0;
    ASSERT_GE(index, 0);
    EXPECT_GE(ms, 10 * kSliceMs) << "well past the engine's deadline of 100 ms";
    EXPECT_EQ(sub.slow_reads, 10);
    vorn_sub_cue cue;
    ASSERT_EQ(vorn_next_subtitle(e.get(), index, &cue), VORN_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cue.data), static_cast<size_t>(cue.size)), "First cue");
}

// A track whose source fails is refused, the engine unchanged.
TEST(Stall, FailingExternalSubtitleIsRefused) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int streams = vorn_stream_count(e.get(), nullptr);
    StallSource sub;
    sub.bytes.assign(kCues, kCues + sizeof kCues - 1);
    sub.stall_after = 0;
    sub.fail_when_stalled = true;
    const vorn_io io = sub.table();
    EXPECT_EQ(vorn_add_external_subtitle_io(e.get(), &io, "broken.srt", nullptr), VORN_E_CONTAINER);
    EXPECT_EQ(vorn_stream_count(e.get(), nullptr), streams);
}

// ---- URLs: FFmpeg's own network reads ------------------------------------------------

// An HTTP server on the loopback interface that answers each connection
// with `reply` (possibly nothing) and then holds it open without a further
// byte. Everything it does waits in short polls, so the destructor always
// ends the thread.
class StallingServer {
public:
    explicit StallingServer(std::string reply) : reply_(std::move(reply)) {}
    ~StallingServer() {
        server_.stop();
        for (const int fd : clients_) close(fd);
    }

    int port() const { return server_.port(); }
    std::string url(const char* name) const { return server_.url(name); }
    int connections() const { return accepted_.load(); }

private:
    void hold(int fd) {
        clients_.push_back(fd);
        ++accepted_;
        server_.send_all(fd, reply_);
    }

    std::string reply_;
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;  // only the server thread touches it until stop()
    vt::LoopbackServer server_{[this](int fd) { hold(fd); }};  // last: starts once the rest is there
};

TEST(StallUrl, ServerThatNeverAnswersFailsTheOpenAtTheDeadline) {
    StallingServer server("");
    ASSERT_GT(server.port(), 0);
    const int64_t t0 = now_ms();
    Engine e(vorn_open_path(server.url("x.mkv").c_str(), deadline_config(500).c_str()));
    const int64_t ms = now_ms() - t0;
    EXPECT_FALSE(e);
    note_overshoot(ms - 500);
    EXPECT_LE(ms, 500 + kNetworkPollMs + kOvershootMs);
    EXPECT_GE(ms, 500);
    int code = 0;
    EXPECT_STREQ(vorn_last_open_failure(&code), kAborted);
    EXPECT_EQ(code, VORN_E_TRANSPORT);
    EXPECT_EQ(server.connections(), 1);
}

TEST(StallUrl, StreamThatStallsFailsThePullAtTheDeadlineAndTheEngineAnswersOn) {
    const auto clip = vt::read_file(media("big.mkv"));
    ASSERT_GT(clip.size(), 2000000u);
    // No length and no ranges: a live stream, read forward once.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/x-matroska\r\nConnection: close\r\n\r\n";
    reply.append(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() / 2));
    StallingServer server(reply);
    ASSERT_GT(server.port(), 0);
    Engine e(vorn_open_path(server.url("x.mkv").c_str(), deadline_config(500).c_str()));
    ASSERT_TRUE(e) << vorn_last_open_failure(nullptr);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_GE(v, 0);
    ASSERT_EQ(vorn_sample_mode(e.get(), v, 0), VORN_OK);
    const Pull p = pull_until_failure(e.get(), v, 1000);
    ASSERT_NE(p.rc, VORN_OK);
    note_overshoot(p.ms - 500);
    EXPECT_EQ(p.rc, VORN_E_TRANSPORT) << "after " << p.ok << " packets";
    EXPECT_GT(p.ok, 10);
    EXPECT_LE(p.ms, 500 + kNetworkPollMs + kOvershootMs);
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_TRANSPORT);
    // Further calls answer, within the deadline too.
    vorn_sample s;
    const int64_t t0 = now_ms();
    const int again = vorn_next_sample(e.get(), v, &s);
    EXPECT_LE(now_ms() - t0, 500 + kNetworkPollMs + kOvershootMs);
    EXPECT_TRUE(again == VORN_E_TRANSPORT || again == VORN_EOF) << again;
    EXPECT_NE(std::string(vorn_info_json(e.get())), "{}");
    vorn_close(e.get());
    EXPECT_EQ(vorn_is_closed(e.get()), 1);
}

// Without a deadline the interrupt callback never interrupts: a path source
// opens and plays as before.
TEST(StallUrl, NoDeadlineNeverInterrupts) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fmt->interrupt_callback.callback(e->fmt->interrupt_callback.opaque), 0);
    e->deadline.start_ms = now_ms() - 1000000;
    EXPECT_EQ(e->fmt->interrupt_callback.callback(e->fmt->interrupt_callback.opaque), 0);
    vorn_set_timeout_ms(e.get(), 5);
    e->deadline.start_ms = now_ms() - 1000;
    EXPECT_EQ(e->fmt->interrupt_callback.callback(e->fmt->interrupt_callback.opaque), 1);
}

class StallReport : public ::testing::Environment {
public:
    void TearDown() override {
        const int64_t worst = g_worst_overshoot_ms.load();
        if (worst != INT64_MIN) std::printf("[stalls] worst time past a deadline: %lld ms\n", static_cast<long long>(worst));
    }
};
const auto* const g_stall_report = ::testing::AddGlobalTestEnvironment(new StallReport);

}  // namespace
