// What a host learns from a failure: why an open answered null (code and
// text, per thread, on path and callback sources), the fixed text of every
// result code, and calls that record their own text instead of leaving an
// older, unrelated one in the engine.
#include <sys/stat.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "test_support.h"
#include "engine/errors.h"

using vt::Engine;
using vt::media;

namespace {

struct OpenError {
    int code;
    std::string text;
};

// The record belongs to the calling thread, so this must run on the thread that tried the open.
// Reading does not clear it, which lets a test call this twice in a row for code and text. When no
// open has failed the answer is code 0 with an empty text.
OpenError open_error() {
    char text[4608];
    const int code = vorn_open_error(text, sizeof text);
    return {code, text};
}

std::string temp_path(const char* name) { return testing::TempDir() + name; }

// A few KB that no demuxer takes for media.
std::string not_media() {
    std::string bytes;
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// ---- failed opens of a path ------------------------------------------------------------

struct PathCase {
    const char* name;
    // Runs inside the test body, so files are written when the case runs and not while the static
    // table is built.
    std::function<std::string()> make;  // answers the path to open
    int code;
    const char* reason;
};

std::string make_file(const char* name, const std::string& bytes) {
    const std::string path = temp_path(name);
    vt::write_file(path, bytes);
    return path;
}

// MissingBehindAFile uses a regular file as if it were a folder (plain.txt/x.mkv) and must read
// the same as a plain missing file. The system reports these two with different errors, so both
// have to end up as one code.
const PathCase kPathCases[] = {
    {"Missing", [] { return temp_path("no-such-file.mkv"); }, VORN_E_NOT_FOUND, "no such file"},
    {"MissingBehindAFile", [] { return make_file("plain.txt", "text\n") + "/x.mkv"; }, VORN_E_NOT_FOUND,
     "no such file"},
    {"MissingWithFilePrefix", [] { return "file:" + temp_path("no-such-file.mkv"); }, VORN_E_NOT_FOUND,
     "no such file"},
    {"Directory", [] { return testing::TempDir(); }, VORN_E_IO, "is a directory"},
    {"EmptyFile", [] { return make_file("empty.mkv", ""); }, VORN_E_CONTAINER, "the file is empty"},
    {"TextFile", [] { return make_file("notes.txt", "These are notes, not a film.\n"); }, VORN_E_CONTAINER,
     "not a media source FFmpeg can open"},
    {"BytesThatAreNotMedia", [] { return make_file("thing.dat", not_media()); }, VORN_E_CONTAINER,
     "not a media source FFmpeg can open"},
};

class PathOpenFailure : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathOpenFailure, TellsTheCodeAndWhy) {
    const PathCase& c = GetParam();
    const std::string path = c.make();
    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_FALSE(e);
    const OpenError got = open_error();
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.text, "cannot open " + path + ": " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PathOpenFailure, ::testing::ValuesIn(kPathCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The host that allows only files has every path opened as a file, one
// that looks like a URL too.
TEST(PathOpenFailure, AFileOnlyHostHearsOfTheFileForAUrlLikeName) {
    const std::string path = temp_path("no-such://clip.mkv");
    Engine e(vorn_open_path(path.c_str(), R"({"general":{"protocol_whitelist":"file"}})"));
    ASSERT_FALSE(e);
    EXPECT_EQ(open_error().code, VORN_E_NOT_FOUND);
    EXPECT_EQ(open_error().text, "cannot open " + path + ": no such file");
}

// ---- failed opens through the host's callbacks --------------------------------------------

struct CallbackCase {
    const char* name;
    const char* clip;  // bytes of a generated clip, else `bytes`
    std::string bytes;
    bool seekable;
    // May be null; otherwise it changes the source after its bytes are loaded and before the open
    // sees it.
    std::function<void(vt::MemSource&)> tune;
    const char* config;
    int code;
    const char* reason;
};

// ReadFails serves the same bytes as NotMedia, so only the failing reads can turn the container
// error into an I/O error. The interrupt callback is present in every case, but Interrupt is the
// one that sets its answer to 1.
const CallbackCase kCallbackCases[] = {
    {"NotMedia", nullptr, not_media(), true, nullptr, nullptr, VORN_E_CONTAINER,
     "not a media source FFmpeg can open"},
    {"Empty", nullptr, "", false, nullptr, nullptr, VORN_E_CONTAINER, "the source is empty"},
    {"ReadFails", nullptr, not_media(), true, [](vt::MemSource& m) { m.fail_reads = 1000; }, nullptr, VORN_E_IO,
     "the host's read callback failed"},
    {"Mp4IndexAtTheEndWithoutSeek", "h264_tail.mp4", "", false, nullptr, nullptr, VORN_E_UNSUPPORTED,
     "the MP4 index is at the end of a source that cannot seek"},
    // Every read takes longer than the whole deadline: the second is refused.
    {"Deadline", "av.mkv", "", true,
     [](vt::MemSource& m) {
         // A single read of 60 ms outlasts the 20 ms deadline three times over, so the outcome
         // does not hang on how fast the machine is.
         m.sleep_on_read = -2;
         m.sleep_ms = 60;
     },
     R"({"general":{"open_timeout_ms":20}})", VORN_E_TRANSPORT, "the deadline of 20 ms passed"},
    {"Interrupt", "av.mkv", "", true, [](vt::MemSource& m) { m.interrupt_answer = 1; }, nullptr, VORN_E_TRANSPORT,
     "the host's interrupt callback stopped it"},
};

class CallbackOpenFailure : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallbackOpenFailure, TellsTheCodeAndWhyUnderTheSourceName) {
    const CallbackCase& c = GetParam();
    if (c.clip) NEED_CLIP(c.clip);
    for (const char* name : {"upload.bin", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "no name");
        // Built anew for each pass, so nothing one pass did to it reaches the next, and declared
        // before the engine so that it is destroyed after it.
        vt::MemSource source;
        source.bytes = c.clip ? vt::read_file(media(c.clip)) : std::vector<uint8_t>(c.bytes.begin(), c.bytes.end());
        if (c.tune) c.tune(source);
        const vorn_io io = source.table(c.seekable, c.seekable, /*with_interrupt=*/true);
        Engine e(vorn_open_io_named(&io, name, c.config));
        ASSERT_FALSE(e);
        const OpenError got = open_error();
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.text, std::string("cannot open ") + (name ? name : "vorn://stream") + ": " + c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CallbackOpenFailure, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CallbackOpenFailure, ATableWithoutReadIsInvalid) {
    vorn_io io{};
    Engine e(vorn_open_io(&io, nullptr));
    ASSERT_FALSE(e);
    EXPECT_EQ(open_error().code, VORN_E_INVALID);
    EXPECT_EQ(open_error().text, "cannot open vorn://stream: io.read is required");
}

// ---- the record itself -------------------------------------------------------------------

TEST(OpenError, ASuccessfulOpenClearsItAndFailuresAreKeptPerThread) {
    const std::string missing = temp_path("no-such-file.mkv");
    // The engine handle is a temporary, gone by the end of the statement, so the record has to
    // live outside any engine.
    ASSERT_FALSE(Engine(vorn_open_path(missing.c_str(), nullptr)));
    ASSERT_EQ(open_error().code, VORN_E_NOT_FOUND);

    // Another thread's opens are its own.
    OpenError other{};
    // The new thread reads its record before its own open, because a success would clear whatever
    // was there. Joining in the same statement means that `other` is complete before it is
    // checked, and that the successful open has finished before this thread's record is read
    // again.
    std::thread([&] {
        other = open_error();
        Engine ok(vorn_open_path(media("av.mkv").c_str(), nullptr));
        EXPECT_TRUE(ok);
    }).join();
    EXPECT_EQ(other.code, 0) << "a fresh thread has no failed open";
    EXPECT_EQ(other.text, "");
    EXPECT_EQ(open_error().code, VORN_E_NOT_FOUND) << "another thread's success leaves this thread's failure";

    Engine ok(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(ok);
    EXPECT_EQ(open_error().code, 0);
    EXPECT_EQ(open_error().text, "");
}

TEST(OpenError, CopiesIntoWhatRoomTheHostGives) {
    const std::string missing = temp_path("no-such-file.mkv");
    ASSERT_FALSE(Engine(vorn_open_path(missing.c_str(), nullptr)));
    // Twelve bytes hold the 11 characters of "cannot open" and the terminator, so the text is cut
    // exactly there.
    char small[12];
    // Filled with x so that the terminator must come from the call and not from a zero already
    // there.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(vorn_open_error(small, sizeof small), VORN_E_NOT_FOUND);
    EXPECT_STREQ(small, "cannot open");
    char untouched = 'x';
    // With a size of 0 not even a terminator may be written, yet the code is still returned; a
    // null buffer gets the same answer even with a size of 100.
    EXPECT_EQ(vorn_open_error(&untouched, 0), VORN_E_NOT_FOUND);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(vorn_open_error(nullptr, 100), VORN_E_NOT_FOUND);
}

// ---- result texts ----------------------------------------------------------------------------

struct ResultCase {
    int code;
    const char* text;
};

// The last four rows lie outside the known codes. INT_MIN is worth its own row because negating it
// overflows an int, so a lookup by the negated code would have to check the range first.
const ResultCase kResultCases[] = {
    {VORN_OK, "success"},
    {VORN_EOF, "end of stream"},
    {VORN_E_TRANSPORT, "transport failure"},
    {VORN_E_CONTAINER, "unrecognised or unopenable container"},
    {VORN_E_DECODER, "no usable decoder"},
    {VORN_E_INVALID, "invalid argument"},
    {VORN_E_NOMEM, "out of memory"},
    {VORN_E_NOT_FOUND, "not found"},
    {VORN_E_SEEK, "seek failed"},
    {VORN_E_STATE, "invalid state"},
    {VORN_E_UNSUPPORTED, "unsupported"},
    {VORN_E_CLOSED, "engine closed"},
    {VORN_E_IO, "io callback error"},
    {2, "unknown result code"},
    {-12, "unknown result code"},
    {INT_MIN, "unknown result code"},
    {INT_MAX, "unknown result code"},
};

class ResultText : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultText, IsTheFixedText) {
    const char* first = vorn_result_text(GetParam().code);
    EXPECT_STREQ(first, GetParam().text);
    EXPECT_EQ(vorn_result_text(GetParam().code), first) << "a static text";
}

INSTANTIATE_TEST_SUITE_P(EveryCode, ResultText, ::testing::ValuesIn(kResultCases),
                         [](const auto& param) {
                             const int code = param.param.code;
                             // Test names cannot hold a minus sign, so -12 becomes Minus12. The
                             // code is widened before it is negated because -INT_MIN does not fit
                             // an int; it comes out as Minus2147483648.
                             return (code < 0 ? "Minus" : "") + std::to_string(code < 0 ? -(int64_t)code : code);
                         });

// The engine records a failure without a message in the same words.
TEST(ResultText, MatchesTheRecordedTextOfACodeWithoutMessage) {
    // Walks from VORN_E_IO up to VORN_EOF, so a code added outside that range is not compared
    // until the bounds are moved.
    for (int code = VORN_E_IO; code <= VORN_EOF; ++code) {
        if (code == VORN_OK) continue;
        EXPECT_STREQ(vorn_result_text(code), vorn_err_str(code)) << code;
    }
}

// ---- calls that record their own failure -------------------------------------------------

void collect(void* user, const char* text, int64_t length) {
    // The length decides how much is taken, so the text need not end in a null; `user` must point
    // to a std::string.
    static_cast<std::string*>(user)->append(text, static_cast<size_t>(length));
}

struct RecordCase {
    const char* name;
    bool closes;  // the call is made on a closed engine
    std::function<int(vorn_engine*)> call;
    int code;
    std::string text;
};

std::string g_report;
int32_t g_w, g_h, g_stride;
uint8_t* g_pixels;

// In av.mkv stream 0 is video and stream 1 is audio. After a close framemd5 answers not found,
// because a closed engine has no streams to look up, while grab and seek answer closed. A folder
// given as a file name also answers not found, and just the system's text tells it from a missing
// folder.
const RecordCase kRecordCases[] = {
    {"Md5StreamOutOfRange", false, [](vorn_engine* e) { return vorn_framemd5(e, 9, nullptr, collect, &g_report); },
     VORN_E_NOT_FOUND, "framemd5: stream 9"},
    {"Md5AudioStream", false, [](vorn_engine* e) { return vorn_framemd5(e, 1, nullptr, collect, &g_report); },
     VORN_E_INVALID, "framemd5: stream 1 is not a video stream"},
    {"Md5UnknownFormat", false, [](vorn_engine* e) { return vorn_framemd5(e, 0, "no_such", collect, &g_report); },
     VORN_E_INVALID, "framemd5: unknown pixel format \"no_such\""},
    {"Md5NoEmit", false, [](vorn_engine* e) { return vorn_framemd5(e, 0, nullptr, nullptr, nullptr); },
     VORN_E_INVALID, "framemd5: no emit callback"},
    {"Md5AfterClose", true, [](vorn_engine* e) { return vorn_framemd5(e, 0, nullptr, collect, &g_report); },
     VORN_E_NOT_FOUND, "framemd5: stream 0"},
    {"GrabNullOutput", false, [](vorn_engine* e) { return vorn_grab_frame(e, 0, 1, &g_w, nullptr, &g_stride, &g_pixels); },
     VORN_E_INVALID, "grab: a null output pointer"},
    {"GrabAfterClose", true, [](vorn_engine* e) { return vorn_grab_frame(e, 0, 1, &g_w, &g_h, &g_stride, &g_pixels); },
     VORN_E_CLOSED, "engine closed"},
    {"GrabToNoFileName", false, [](vorn_engine* e) { return vorn_grab_frame_to_file(e, 0, 1, nullptr); },
     VORN_E_INVALID, "grab: no file name"},
    {"GrabToAMissingFolder", false,
     [](vorn_engine* e) { return vorn_grab_frame_to_file(e, 0, 1, "/nonexistent/dir/x.png"); }, VORN_E_NOT_FOUND,
     "grab: cannot create /nonexistent/dir/x.png: No such file or directory"},
    {"GrabToAFolder", false,
     [](vorn_engine* e) { return vorn_grab_frame_to_file(e, 0, 1, testing::TempDir().c_str()); }, VORN_E_NOT_FOUND,
     "grab: cannot create " + testing::TempDir() + ": Is a directory"},
    {"SeekAfterClose", true, [](vorn_engine* e) { return vorn_seek(e, 0, nullptr); }, VORN_E_CLOSED,
     "engine closed"},
    {"FastSeekAfterClose", true, [](vorn_engine* e) { return vorn_seek_fast(e, 0, nullptr); }, VORN_E_CLOSED,
     "engine closed"},
};

class RecordsItsFailure : public ::testing::TestWithParam<RecordCase> {};

// An older failure of another kind is recorded first: the call must replace
// it, not leave it standing.
TEST_P(RecordsItsFailure, InPlaceOfAnOlderText) {
    const RecordCase& c = GetParam();
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_config(e.get(), "{"), VORN_E_INVALID);
    // Makes sure the older text is really in place; without it the last checks could pass on an
    // engine that held no text to replace.
    ASSERT_STREQ(vorn_last_error(e.get()), "bad config json");
    if (c.closes) vorn_close(e.get());
    EXPECT_EQ(c.call(e.get()), c.code);
    EXPECT_EQ(vorn_last_error_code(e.get()), c.code);
    EXPECT_EQ(vorn_last_error(e.get()), c.text);
}

INSTANTIATE_TEST_SUITE_P(Calls, RecordsItsFailure, ::testing::ValuesIn(kRecordCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
