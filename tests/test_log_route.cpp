// FFmpeg's log through the host: vorn_set_log_level's names and numbers, and
// the route of whole lines to a host callback. FFmpeg is called directly
// (av_log from several threads, in pieces) and through engines opening a
// Matroska file whose attachment stream makes FFmpeg warn. The log is the
// process's: every test leaves FFmpeg's level and printing as it found them.
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "test_support.h"
#include "vorn.h"

using vt::media;

namespace {

// One delivered line. The text is copied into a string, so a test can read it after the callback
// has returned.
struct Line {
    int level;
    std::string text;
};

// What the route delivered, from any thread.
struct Received {
    std::mutex mutex;
    std::vector<Line> lines;

    // Static, so that it fits a plain callback pointer; the object comes back through opaque,
    // which must be a Received that outlives the route. The lock is needed because threads that
    // log at the same time may all end up here.
    static void take(void* opaque, int level, const char* line) {
        auto* self = static_cast<Received*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({level, line});
    }
    // Returns a copy made under the lock, so a test can walk the lines without holding the mutex.
    std::vector<Line> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// A context of FFmpeg's kind, so that its lines carry a "[name @ 0x...] "
// prefix.
const AVClass* log_class() {
    // Built once and kept for the life of the process, since each context holds a pointer to it.
    // av_default_item_name gives back class_name, which is how "route-test" gets into the prefix.
    static const AVClass the_class = [] {
        AVClass c{};
        c.class_name = "route-test";
        c.item_name = av_default_item_name;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    return &the_class;
}
struct LogContext {
    // Has to stay the first member: av_log treats the context as a pointer to a struct that begins
    // with its AVClass pointer.
    const AVClass* av_class = log_class();
};

// Builds the prefix FFmpeg puts before a line from this context. The address is part of it, so two
// contexts give different prefixes.
std::string prefix_of(const LogContext* ctx) {
    char text[64];
    snprintf(text, sizeof text, "[route-test @ %p] ", static_cast<const void*>(ctx));
    return text;
}

// Saves FFmpeg's level before each test and restores it afterwards. TearDown also runs after a
// failed ASSERT, and it takes the route away before received_ is destroyed, so no later log line
// can reach a dead object.
class LogRoute : public ::testing::Test {
protected:
    void SetUp() override { level_before_ = av_log_get_level(); }
    void TearDown() override {
        EXPECT_EQ(vorn_set_log_callback(nullptr, nullptr), VORN_OK);
        av_log_set_level(level_before_);
    }

    Received received_;

private:
    int level_before_ = AV_LOG_INFO;
};

// The pieces of both threads can interleave, so a line comes out whole only if the route keeps the
// unfinished text of each apart. Each thread logs through its own context, which ties a line to
// its thread by the prefix address as well as by the number in the text.
TEST_F(LogRoute, TwoThreadsAtOnceEachGetWholeLinesWithThePrefix) {
    ASSERT_EQ(vorn_set_log_level("warning"), VORN_OK);
    ASSERT_EQ(vorn_set_log_callback(&Received::take, &received_), VORN_OK);
    constexpr int kLines = 300;
    const std::string long_tail(3000, 'x');  // beyond any small formatting buffer
    LogContext contexts[2];
    auto log_lines = [&](int t) {
        LogContext* ctx = &contexts[t];
        for (int i = 0; i < kLines; ++i) {
            // One line in three pieces: only the first carries the prefix.
            av_log(ctx, AV_LOG_WARNING, "thread %d ", t);
            av_log(ctx, AV_LOG_WARNING, "line %d", i);
            av_log(ctx, AV_LOG_WARNING, "%s\n", i % 50 == 0 ? long_tail.c_str() : "");
        }
    };
    std::thread first(log_lines, 0);
    std::thread second(log_lines, 1);
    first.join();
    second.join();

    int next[2] = {0, 0};
    for (const Line& line : received_.all()) {
        const int t = line.text.find("thread 1 ") != std::string::npos ? 1 : 0;
        ASSERT_LT(next[t], kLines) << line.text;
        const int i = next[t]++;
        const std::string expected = prefix_of(&contexts[t]) + "thread " + std::to_string(t) + " line " +
                                     std::to_string(i) + (i % 50 == 0 ? long_tail : "");
        EXPECT_EQ(line.text, expected);
        EXPECT_EQ(line.level, AV_LOG_WARNING);
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

// Each open should give the attachment warning once, so two engines make two. Other lines FFmpeg
// logs meanwhile are passed over, except that none may contain a newline.
TEST_F(LogRoute, TwoEnginesOpeningAtOnceRouteFFmpegsWarning) {
    NEED_CLIP("av.mkv");
    ASSERT_EQ(vorn_set_log_level("warning"), VORN_OK);
    ASSERT_EQ(vorn_set_log_callback(&Received::take, &received_), VORN_OK);
    const std::string path = media("av.mkv");
    auto open_one = [&] {
        const vt::Engine e(vorn_open_path(path.c_str(), nullptr));
        EXPECT_NE(e, nullptr);
    };
    std::thread first(open_one);
    std::thread second(open_one);
    first.join();
    second.join();

    int warnings = 0;
    for (const Line& line : received_.all()) {
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
        if (line.text.find("Could not find codec parameters for stream 4 (Attachment") == std::string::npos) continue;
        ++warnings;
        EXPECT_EQ(line.text.rfind("[matroska,webm @ 0x", 0), 0u) << line.text;
        EXPECT_EQ(line.level, AV_LOG_WARNING);
    }
    EXPECT_EQ(warnings, 2);
}

struct LevelCase {
    const char* level;
    int message_level;
    bool is_delivered;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.level << ", message at " << c.message_level << (c.is_delivered ? ", delivered" : ", held back");
}

class LogRouteLevel : public LogRoute, public ::testing::WithParamInterface<LevelCase> {};

// FFmpeg's numbers fall as severity rises, so a message arrives when its number is not above the
// level set. The lines are read as soon as av_log returns, without waiting, so delivery has to be
// finished by then.
TEST_P(LogRouteLevel, OnlyLinesAtOrAboveTheLevelArrive) {
    const LevelCase& c = GetParam();
    ASSERT_EQ(vorn_set_log_level(c.level), VORN_OK);
    ASSERT_EQ(vorn_set_log_callback(&Received::take, &received_), VORN_OK);
    LogContext ctx;
    av_log(&ctx, c.message_level, "one line\n");
    const std::vector<Line> lines = received_.all();
    if (!c.is_delivered) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, prefix_of(&ctx) + "one line");
    EXPECT_EQ(lines[0].level, c.message_level);
}

// With "24" an info message (32) is held back; with "0" a panic message (0) sits exactly at the
// level and arrives; with "quiet" or "-8" even panic is above the level.
INSTANTIATE_TEST_SUITE_P(Levels, LogRouteLevel,
                         ::testing::Values(LevelCase{"error", AV_LOG_ERROR, true},
                                           LevelCase{"error", AV_LOG_WARNING, false},
                                           LevelCase{"warning", AV_LOG_WARNING, true},
                                           LevelCase{"24", AV_LOG_INFO, false},
                                           LevelCase{"trace", AV_LOG_TRACE, true},
                                           LevelCase{"quiet", AV_LOG_PANIC, false},
                                           LevelCase{"-8", AV_LOG_FATAL, false},
                                           LevelCase{"0", AV_LOG_PANIC, true}),
                         [](const ::testing::TestParamInfo<LevelCase>& p) {
                             // Named by index because test names may hold only letters, digits and
                             // underscores, which "-8" would break.
                             return "Case" + std::to_string(p.index);
                         });

TEST_F(LogRoute, AfterTheRouteIsTakenAwayNothingArrives) {
    ASSERT_EQ(vorn_set_log_level("info"), VORN_OK);
    ASSERT_EQ(vorn_set_log_callback(&Received::take, &received_), VORN_OK);
    LogContext ctx;
    av_log(&ctx, AV_LOG_INFO, "routed\n");
    // Has no newline, so it stays pending and must not show up in received_, which ends with one
    // line.
    av_log(&ctx, AV_LOG_INFO, "left unfinished ");
    ASSERT_EQ(vorn_set_log_callback(nullptr, nullptr), VORN_OK);
    ::testing::internal::CaptureStderr();
    av_log(&ctx, AV_LOG_INFO, "printed by FFmpeg\n");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("printed by FFmpeg"), std::string::npos) << printed;
    // A route set again starts afresh: the piece left before is not glued on.
    Received again;
    ASSERT_EQ(vorn_set_log_callback(&Received::take, &again), VORN_OK);
    av_log(&ctx, AV_LOG_INFO, "fresh\n");
    // Taken away here because again is local and is gone before TearDown runs.
    ASSERT_EQ(vorn_set_log_callback(nullptr, nullptr), VORN_OK);

    const std::vector<Line> lines = received_.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, prefix_of(&ctx) + "routed");
    const std::vector<Line> later = again.all();
    ASSERT_EQ(later.size(), 1u);
    // The prefix is checked too: had the route still thought itself in the middle of a line,
    // "fresh" would arrive without it.
    EXPECT_EQ(later[0].text, prefix_of(&ctx) + "fresh");
}

struct LevelText {
    const char* text;
    int level;  // FFmpeg's, or 1 for a text that is refused
};

void PrintTo(const LevelText& c, std::ostream* os) { *os << '"' << (c.text ? c.text : "(null)") << '"'; }

class LogLevelText : public LogRoute, public ::testing::WithParamInterface<LevelText> {};

// Starts from debug, so that a refused text can be seen to leave the level alone.
TEST_P(LogLevelText, SetsFFmpegsLevelOrRefusesAndChangesNothing) {
    const LevelText& c = GetParam();
    av_log_set_level(AV_LOG_DEBUG);
    if (c.level == 1) {
        EXPECT_EQ(vorn_set_log_level(c.text), VORN_E_INVALID);
        EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    } else {
        EXPECT_EQ(vorn_set_log_level(c.text), VORN_OK);
        EXPECT_EQ(av_log_get_level(), c.level);
    }
}

// The accepted numbers run from -8 to 56, with -9 and 57 just outside. A number between two named
// levels, such as 30, is kept as it is. Names are case-sensitive, and spaces, trailing characters,
// a lone sign and a number too large for 64 bits are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogLevelText,
    ::testing::Values(LevelText{"quiet", AV_LOG_QUIET}, LevelText{"panic", AV_LOG_PANIC},
                      LevelText{"fatal", AV_LOG_FATAL}, LevelText{"error", AV_LOG_ERROR},
                      LevelText{"warning", AV_LOG_WARNING}, LevelText{"info", AV_LOG_INFO},
                      LevelText{"verbose", AV_LOG_VERBOSE}, LevelText{"debug", AV_LOG_DEBUG},
                      LevelText{"trace", AV_LOG_TRACE}, LevelText{"-8", AV_LOG_QUIET}, LevelText{"56", 56},
                      LevelText{"+16", 16}, LevelText{"30", 30}, LevelText{nullptr, 1}, LevelText{"", 1},
                      LevelText{"loud", 1}, LevelText{"Warning", 1}, LevelText{" 16", 1}, LevelText{"16 ", 1},
                      LevelText{"16x", 1}, LevelText{"+", 1}, LevelText{"-", 1}, LevelText{"57", 1},
                      LevelText{"-9", 1}, LevelText{"99999999999999999999", 1}),
    [](const ::testing::TestParamInfo<LevelText>& p) { return "Text" + std::to_string(p.index); });

}  // namespace
