// The shared facilities: the growable text buffer, the JSON string escaper,
// result texts and the last-error slot, the media-type classifier, the stream
// lookups and the per-stream teardown. Records are built by hand.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "internals.h"

namespace {

// Works for a case struct with a `name` member that can become a std::string. The result ends up
// in the test's name, so each table needs unique names made of letters, digits and underscores.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// A text buffer that frees itself, so a failing check leaks nothing.
struct Buf {
    vorn_buf b;
    Buf() { vorn_buf_init(&b); }
    ~Buf() { vorn_buf_free(&b); }
    // A copy would share `b.data`, and both destructors would free it.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    // Built from `len` rather than up to the first NUL, so embedded NULs survive the comparison. A
    // buffer that has not allocated yet has null data and reads as an empty string.
    std::string text() const { return b.data ? std::string(b.data, b.len) : std::string(); }
};

// Accepts 0 (nothing allocated) or 256 times a power of two: 512 gives 2 units and passes, 768
// gives 3 units and fails although it is a multiple of 256.
bool is_growth_capacity(size_t cap) {
    if (cap == 0) return true;
    if (cap < 256 || cap % 256 != 0) return false;
    const size_t units = cap / 256;
    // Clearing the lowest set bit leaves zero just for a power of two: 4 & 3 is 0, 6 & 5 is 4.
    // `units` is at least 1 here, because smaller capacities have already returned.
    return (units & (units - 1)) == 0;
}

// ---- TextBuffer ----------------------------------------------------------------

TEST(TextBuffer, EmptyPutAllocatesNothing) {
    Buf buf;
    EXPECT_EQ(vorn_buf_put(&buf.b, "x", 0), 0);
    EXPECT_EQ(vorn_buf_puts(&buf.b, ""), 0);
    // Null text counts as empty text: success, not an error.
    EXPECT_EQ(vorn_buf_puts(&buf.b, nullptr), 0);
    EXPECT_EQ(buf.b.data, nullptr);
    EXPECT_EQ(buf.b.len, 0u);
    EXPECT_EQ(buf.b.cap, 0u);
}

// `bytes` is the length of the first put into an empty buffer, `cap` the capacity it must lead to.
struct FirstPutCase {
    // Test listings show the case by name rather than as raw bytes.
    friend void PrintTo(const FirstPutCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    size_t bytes;
    size_t cap;
};

class TextBufferFirstPut : public ::testing::TestWithParam<FirstPutCase> {};

TEST_P(TextBufferFirstPut, AllocatesTheSmallestDoublingOf256ThatHoldsTheNul) {
    Buf buf;
    const std::string bytes(GetParam().bytes, 'q');
    ASSERT_EQ(vorn_buf_put(&buf.b, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(buf.b.cap, GetParam().cap);
    EXPECT_EQ(buf.b.len, bytes.size());
    // The terminator sits at data[len] and is not counted in `len`, so the capacity always has to
    // exceed the length by at least one.
    EXPECT_EQ(buf.b.data[buf.b.len], '\0');
    EXPECT_EQ(buf.text(), bytes);
}

// The sizes sit on both sides of the doublings: 255 bytes and the NUL fill 256 exactly, 256 bytes
// need 257 and so get 512, and 512 bytes need 513 and get 1024. For 5000 bytes 4096 is too small,
// which gives 8192.
INSTANTIATE_TEST_SUITE_P(Table, TextBufferFirstPut,
                         ::testing::Values(FirstPutCase{"OneByte", 1, 256}, FirstPutCase{"Fits", 255, 256},
                                           FirstPutCase{"NoRoomForNul", 256, 512},
                                           FirstPutCase{"ThreeHundred", 300, 512}, FirstPutCase{"Fits512", 511, 512},
                                           FirstPutCase{"Just1024", 512, 1024},
                                           FirstPutCase{"Large", 5000, 8192}),
                         case_name<FirstPutCase>);

// Pieces of 1, 38, 75 and so on up to 667 bytes add up to 6346 bytes, so the buffer has to grow
// several times while `mirror` holds the expected content.
TEST(TextBuffer, GrowsByDoublingAndKeepsEveryByteIncludingNuls) {
    Buf buf;
    std::string mirror;
    size_t last_cap = 0;
    for (size_t n = 1; n < 700; n += 37) {
        std::string piece(n, static_cast<char>('a' + n % 26));
        // For n = 1 the index is 0, so the very first piece is a single NUL.
        piece[n / 2] = '\0';  // bytes need not be NUL-free
        ASSERT_EQ(vorn_buf_put(&buf.b, piece.data(), piece.size()), 0);
        mirror += piece;
        // Fatal on a mismatch, because the checks below index the data by `len`.
        ASSERT_EQ(buf.b.len, mirror.size());
        EXPECT_TRUE(is_growth_capacity(buf.b.cap)) << buf.b.cap;
        EXPECT_GT(buf.b.cap, buf.b.len);
        EXPECT_GE(buf.b.cap, last_cap);
        EXPECT_EQ(buf.b.data[buf.b.len], '\0');
        last_cap = buf.b.cap;
    }
    EXPECT_EQ(buf.text(), mirror);
    // The buffer already holds NULs, so the text has to be appended at `len`, not where strlen
    // would find an end.
    ASSERT_EQ(vorn_buf_puts(&buf.b, "tail"), 0);
    EXPECT_EQ(buf.text(), mirror + "tail");
}

// The parameter is the length of the text that is printed.
class TextBufferPrintf : public ::testing::TestWithParam<size_t> {};

// 1023 characters fit the local area with the NUL; 1024 take the second pass.
TEST_P(TextBufferPrintf, GivesTheSameBufferAsADirectPut) {
    const std::string text(GetParam(), 'z');
    Buf printed;
    Buf direct;
    // The two-byte start makes the writes under test appends to an allocated buffer, so a
    // formatted write that overwrote earlier text would show.
    vorn_buf_puts(&printed.b, "ab");
    vorn_buf_puts(&direct.b, "ab");
    ASSERT_EQ(vorn_buf_printf(&printed.b, "%s", text.c_str()), 0);
    ASSERT_EQ(vorn_buf_put(&direct.b, text.data(), text.size()), 0);
    EXPECT_EQ(printed.text(), direct.text());
    EXPECT_EQ(printed.b.len, direct.b.len);
    // Equal capacities mean that the formatted write asks for no more room than a plain put of the
    // same length.
    EXPECT_EQ(printed.b.cap, direct.b.cap);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TextBufferPrintf, ::testing::Values(0, 1, 1022, 1023, 1024, 1025, 5000));

TEST(TextBuffer, PrintfFormatsItsArguments) {
    Buf buf;
    // 2.25 is exact in binary, so one decimal is a tie that rounds to the even digit: 2.2, padded
    // with zeros to five characters.
    ASSERT_EQ(vorn_buf_printf(&buf.b, "%d|%s|%05.1f|%lld", -12, "x", 2.25, static_cast<long long>(INT64_MIN)), 0);
    EXPECT_EQ(buf.text(), "-12|x|002.2|-9223372036854775808");
    const std::string wide(3000, 'w');
    // Longer than 1023 characters, so the arguments have to be formatted a second time; the 7
    // after the long text shows that the later argument is still read correctly.
    ASSERT_EQ(vorn_buf_printf(&buf.b, "[%s:%d]", wide.c_str(), 7), 0);
    EXPECT_EQ(buf.text(), "-12|x|002.2|-9223372036854775808[" + wide + ":7]");
}

TEST(TextBuffer, PrintfFormatErrorReturnsMinusOneAndLeavesTheBuffer) {
    Buf buf;
    vorn_buf_puts(&buf.b, "kept");
    // A wide character the C locale cannot encode makes the formatting fail.
    const wchar_t unencodable[] = {static_cast<wchar_t>(0xE9), 0};
    // Depends on the process still being in the C locale, the one a program starts in; after a
    // setlocale to a UTF-8 locale this character could be encoded and the call would succeed.
    EXPECT_EQ(vorn_buf_printf(&buf.b, "%ls", unencodable), -1);
    EXPECT_EQ(buf.text(), "kept");
}

TEST(TextBuffer, AFailedWriteMarksTheTextIncompleteUntilTheReset) {
    Buf buf;
    vorn_buf_puts(&buf.b, "kept");
    EXPECT_EQ(buf.b.incomplete, 0);
    // The length is far beyond the one character given, so the call has to fail before it copies
    // anything. The text written earlier stays in place, as the check on "kept and more" shows.
    EXPECT_EQ(vorn_buf_put(&buf.b, "x", SIZE_MAX / 2), -1);
    EXPECT_EQ(buf.b.incomplete, 1);
    vorn_buf_puts(&buf.b, " and more");  // later writes succeed, the mark stays
    EXPECT_EQ(buf.text(), "kept and more");
    EXPECT_EQ(buf.b.incomplete, 1);
    // The mark belongs to the text, not to the allocation: a reset begins a new text and so clears
    // it.
    vorn_buf_reset(&buf.b);
    EXPECT_EQ(buf.b.incomplete, 0);
}

TEST(TextBuffer, ResetKeepsTheAllocation) {
    Buf buf;
    // Nothing is allocated yet, so the reset has no byte where it could write a terminator and
    // must leave the null pointer alone.
    vorn_buf_reset(&buf.b);
    EXPECT_EQ(buf.b.data, nullptr);
    // 300 bytes take a capacity of 512, more than the first step of 256, so a reset that shrank
    // the buffer would be noticed.
    vorn_buf_puts(&buf.b, std::string(300, 'r').c_str());
    const char* const data = buf.b.data;
    const size_t cap = buf.b.cap;
    vorn_buf_reset(&buf.b);
    EXPECT_EQ(buf.b.data, data);
    EXPECT_EQ(buf.b.cap, cap);
    EXPECT_EQ(buf.b.len, 0u);
    EXPECT_STREQ(buf.b.data, "");
    vorn_buf_puts(&buf.b, "new");
    // "new" and its NUL fit the kept capacity, so the write must not move the data.
    EXPECT_EQ(buf.b.data, data);
    EXPECT_EQ(buf.text(), "new");
}

// Uses a plain vorn_buf instead of Buf, since the test makes both free calls itself. The second is
// harmless because the first leaves the pointer null.
TEST(TextBuffer, FreeReturnsToTheInitialStateAndMayRunTwice) {
    vorn_buf b;
    vorn_buf_init(&b);
    vorn_buf_puts(&b, "x");
    vorn_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
    vorn_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

// ---- JsonEscape ------------------------------------------------------------------

struct EscapeCase {
    // Test listings show the case by name rather than as raw bytes.
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // Handed over through c_str(), so a case cannot contain a NUL byte.
    std::string text;
    // The whole expected output, with its surrounding quotes.
    std::string literal;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesTheStringLiteral) {
    Buf buf;
    // Text already in the buffer shows that the escaper appends and does not start over.
    vorn_buf_puts(&buf.b, "k:");
    json_escape(&buf.b, GetParam().text.c_str());
    EXPECT_EQ(buf.text(), "k:" + GetParam().literal);
}

// Keep a space between R and a quote that follows it: R directly before a quote opens a raw string
// literal, as in the rows that use one, and is then not this macro.
#define R "\xEF\xBF\xBD"
// In "a\xF0\x9F\x98z" the lead byte is cut short and gives one replacement, then the two bytes
// after it are strays and give one each: three in total. In BrokenByAQuote the quote is not part
// of the broken sequence and still has to be escaped, or it would end the literal early.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    ::testing::Values(EscapeCase{"Empty", "", R"("")"}, EscapeCase{"Plain", "Video Stream", R"("Video Stream")"},
                      EscapeCase{"Tab", "\t", R"("\u0009")"}, EscapeCase{"LineFeedLowerCaseHex", "\n", R"("\u000a")"},
                      EscapeCase{"FirstControlByte", "\x01", R"("\u0001")"},
                      EscapeCase{"LastControlByte", "\x1F", R"("\u001f")"},
                      EscapeCase{"Quote", "\"", R"("\"")"}, EscapeCase{"Backslash", "\\", R"("\\")"},
                      EscapeCase{"SlashUnchanged", "a/b", R"("a/b")"}, EscapeCase{"SpaceUnchanged", " ", R"(" ")"},
                      EscapeCase{"DeleteUnchanged", "\x7F", "\"\x7F\""},
                      EscapeCase{"Utf8Unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
                      // What is no UTF-8 becomes U+FFFD (R below), as many as ffprobe
                      // writes: one per stray byte, one for a lead byte whose sequence is
                      // cut or broken, one for a whole sequence that encodes no character.
                      EscapeCase{"StrayBytesOneEach", "\xFF\x80\xFE", "\"" R R R "\""},
                      EscapeCase{"CutSequenceLeadAloneThenEachByte", "a\xF0\x9F\x98z", "\"a" R R R "z\""},
                      EscapeCase{"CutAtTheEnd", "a\xE6\x97", "\"a" R R "\""},
                      EscapeCase{"BrokenByAQuote", "\xC3\"", "\"" R "\\\"\""},
                      EscapeCase{"OverlongOne", "\xC0\x80\xE0\x80\xAF", "\"" R R "\""},
                      EscapeCase{"SurrogateOne", "\xED\xBF\xBF", "\"" R "\""},
                      EscapeCase{"PastU10FFFFOne", "\xF4\x90\x80\x80", "\"" R "\""},
                      EscapeCase{"SixByteFormOne", "\xFC\x84\x80\x80\x80\x80", "\"" R "\""},
                      EscapeCase{"EdgesOfUtf8Unchanged", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
                                 "\"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
                      EscapeCase{"Mixed", "a\"b\\c\r\nd", R"("a\"b\\c\u000d\u000ad")"},
                      EscapeCase{"LongRunGrowsTheBuffer", std::string(600, 'x') + "\"", std::string("\"").append(600, 'x') + "\\\"\""}),
    case_name<EscapeCase>);
#undef R

// Null gives an empty string literal, so a value written after a key is still valid JSON.
TEST(JsonEscapeNull, NullTextWritesTwoQuotes) {
    Buf buf;
    json_escape(&buf.b, nullptr);
    EXPECT_EQ(buf.text(), "\"\"");
}

// ---- Utf8Cut: cuts between characters -------------------------------------------

TEST(Utf8Cut, BacksOffToTheStartOfTheCharacterAcrossTheLimit) {
    const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a é 日 😀 z: 1, 2, 3, 4, 1 bytes
    // The characters end at 1, 3, 6, 10 and 11. Limits 4 and 5 fall inside the third one and go
    // back to 3; limit 12 is past the text and gives its full size, 11.
    const size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};  // for limits 0..12
    for (size_t limit = 0; limit < std::size(want); ++limit)
        EXPECT_EQ(vorn_utf8_cut(text.data(), text.size(), limit), want[limit]) << "limit " << limit;
    // Continuation bytes that belong to no character are cut where they are.
    const std::string stray = "ab\x80\x80\x80\x80\x80";
    // The run of continuation bytes before this limit is longer than a character can have, so
    // there is no lead byte to go back to.
    EXPECT_EQ(vorn_utf8_cut(stray.data(), stray.size(), 6), 6u);
    // Going back from here ends at the plain "b", which begins no multi-byte character, so the
    // limit stands.
    EXPECT_EQ(vorn_utf8_cut(stray.data(), stray.size(), 4), 4u);
    const std::string then_stray = "\xC3\xA9\x80\x80";
    // The byte at the limit is a continuation byte, but the two-byte character before it is
    // already complete at 2. Going back to its lead byte without looking at its length would
    // wrongly give 0.
    EXPECT_EQ(vorn_utf8_cut(then_stray.data(), then_stray.size(), 2), 2u);

    // Six bytes leave five for text after the NUL, and the table above gives 3 for a limit of 5.
    char slot[6];
    vorn_copy_text(slot, sizeof slot, text.c_str());
    EXPECT_STREQ(slot, "a\xC3\xA9");  // 5 bytes would split 日
}

// ---- ErrorSlot -------------------------------------------------------------------

// A zero-filled engine record, as the open operations create it.
struct BareEngine {
    vorn_engine* e;
    BareEngine() : e(static_cast<vorn_engine*>(calloc(1, sizeof(vorn_engine)))) {}
    // Frees the record alone. Whatever a test or derived type hangs on it has to be freed by that
    // owner first.
    ~BareEngine() { free(e); }
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;
};

// `text` is expected both from the lookup by code and from the slot after an error set without a
// format.
struct CodeCase {
    // Test listings show the case by name rather than as raw bytes.
    friend void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    int code;
    const char* text;
};

class ErrorSlotCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ErrorSlotCodes, NullFormatRecordsTheTableText) {
    EXPECT_STREQ(vorn_err_str(GetParam().code), GetParam().text);
    BareEngine b;
    vorn_set_err(b.e, VORN_E_IO, "%s", std::string(600, 'o').c_str());  // a longer text before
    // The 600 characters set just before would show behind the table text if it were copied
    // without its terminator.
    vorn_set_err(b.e, GetParam().code, nullptr);
    EXPECT_EQ(vorn_last_error_code(b.e), GetParam().code);
    EXPECT_STREQ(vorn_last_error(b.e), GetParam().text);
}

// The last four codes belong to no known result, the two int limits among them, and must give the
// fallback text rather than reach outside the table.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorSlotCodes,
    ::testing::Values(CodeCase{"Ok", VORN_OK, "ok"}, CodeCase{"Eof", VORN_EOF, "end of stream"},
                      CodeCase{"Transport", VORN_E_TRANSPORT, "transport failure"},
                      CodeCase{"Container", VORN_E_CONTAINER, "unrecognised or unopenable container"},
                      CodeCase{"Decoder", VORN_E_DECODER, "no usable decoder"},
                      CodeCase{"Invalid", VORN_E_INVALID, "invalid argument"},
                      CodeCase{"NoMem", VORN_E_NOMEM, "out of memory"},
                      CodeCase{"NotFound", VORN_E_NOT_FOUND, "not found"},
                      CodeCase{"Seek", VORN_E_SEEK, "seek failed"}, CodeCase{"State", VORN_E_STATE, "invalid state"},
                      CodeCase{"Unsupported", VORN_E_UNSUPPORTED, "unsupported"},
                      CodeCase{"Closed", VORN_E_CLOSED, "engine closed"},
                      CodeCase{"Io", VORN_E_IO, "io callback error"}, CodeCase{"Two", 2, "unknown error"},
                      CodeCase{"MinusTwelve", -12, "unknown error"}, CodeCase{"IntMin", INT_MIN, "unknown error"},
                      CodeCase{"IntMax", INT_MAX, "unknown error"}),
    case_name<CodeCase>);

// Relies on the zero fill alone: code 0 and an empty text need no setup call.
TEST(ErrorSlot, FreshEngineReportsNoError) {
    BareEngine b;
    EXPECT_EQ(vorn_last_error_code(b.e), 0);
    EXPECT_STREQ(vorn_last_error(b.e), "");
}

TEST(ErrorSlot, FormatIsAppliedToTheArguments) {
    BareEngine b;
    vorn_set_err(b.e, VORN_E_NOT_FOUND, "stream %d of %s", 7, "audio");
    EXPECT_EQ(vorn_last_error_code(b.e), VORN_E_NOT_FOUND);
    EXPECT_STREQ(vorn_last_error(b.e), "stream 7 of audio");
    // A format that yields an empty text is not the same as a null format: the slot stays empty
    // and does not take the table's "seek failed".
    vorn_set_err(b.e, VORN_E_SEEK, "%s", "");
    EXPECT_EQ(vorn_last_error_code(b.e), VORN_E_SEEK);
    EXPECT_STREQ(vorn_last_error(b.e), "");
}

// The lengths surround the limit: 510 and 511 come back whole, 512 and 600 lose their tail. A
// fresh engine for each length keeps one message from hiding behind another.
TEST(ErrorSlot, MessagesAreCutTo511Characters) {
    for (const size_t length : {510u, 511u, 512u, 600u}) {
        BareEngine b;
        const std::string message(length, 'm');
        vorn_set_err(b.e, VORN_E_IO, "%s", message.c_str());
        EXPECT_EQ(std::string(vorn_last_error(b.e)), message.substr(0, 511)) << length;
    }
}

// Both forms of the setter are tried, with a format and without one, as neither has a record to
// write to. The readers still answer, with a fixed text and code.
TEST(ErrorSlot, NullEngineIsIgnoredAndReadsAsNoEngine) {
    vorn_set_err(nullptr, VORN_E_IO, "ignored %d", 1);
    vorn_set_err(nullptr, VORN_E_IO, nullptr);
    EXPECT_STREQ(vorn_last_error(nullptr), "no engine");
    EXPECT_EQ(vorn_last_error_code(nullptr), VORN_E_INVALID);
}

// ---- StreamKind ------------------------------------------------------------------

struct KindCase {
    // Test listings show the case by name rather than as raw bytes.
    friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // A plain int, so the table can also hold 99, which is no AVMediaType value.
    int media_type;
    int kind;
};

class StreamKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(StreamKind, MediaTypeMapsToKind) { EXPECT_EQ(vorn_kind_of(GetParam().media_type), GetParam().kind); }

// Types without a kind of their own map to VORN_KIND_OTHER. AVMEDIA_TYPE_UNKNOWN is -1, so the
// classifier has to cope with a negative value as well as one past the end.
INSTANTIATE_TEST_SUITE_P(Table, StreamKind,
                         ::testing::Values(KindCase{"Video", AVMEDIA_TYPE_VIDEO, VORN_KIND_VIDEO},
                                           KindCase{"Audio", AVMEDIA_TYPE_AUDIO, VORN_KIND_AUDIO},
                                           KindCase{"Subtitle", AVMEDIA_TYPE_SUBTITLE, VORN_KIND_SUBTITLE},
                                           KindCase{"Attachment", AVMEDIA_TYPE_ATTACHMENT, VORN_KIND_ATTACHMENT},
                                           KindCase{"Data", AVMEDIA_TYPE_DATA, VORN_KIND_OTHER},
                                           KindCase{"Unknown", AVMEDIA_TYPE_UNKNOWN, VORN_KIND_OTHER},
                                           KindCase{"Nb", AVMEDIA_TYPE_NB, VORN_KIND_OTHER},
                                           KindCase{"OutOfRange", 99, VORN_KIND_OTHER}),
                         case_name<KindCase>);

// ---- StreamLookup ----------------------------------------------------------------

// An engine holding four stream records: video, audio, subtitle, attachment.
struct StreamEngine : BareEngine {
    // Each record's `index` equals its place in the array, and the fields not set here stay zero.
    StreamEngine() {
        const int32_t kinds[] = {VORN_KIND_VIDEO, VORN_KIND_AUDIO, VORN_KIND_SUBTITLE, VORN_KIND_ATTACHMENT};
        e->streams = static_cast<vorn_stream**>(calloc(4, sizeof(vorn_stream*)));
        for (int i = 0; i < 4; ++i) {
            e->streams[i] = static_cast<vorn_stream*>(calloc(1, sizeof(vorn_stream)));
            e->streams[i]->index = i;
            e->streams[i]->kind = kinds[i];
        }
        e->nb_streams = 4;
    }
    // Loops to a fixed 4 and not to `nb_streams`, so a test may lower the count without leaking
    // records. It runs before ~BareEngine, while `e` is still valid.
    ~StreamEngine() {
        for (int i = 0; i < 4; ++i) free(e->streams[i]);
        free(e->streams);
    }
};

struct KindTextCase {
    friend void PrintTo(const KindTextCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* text;
    int expected;
};

class KindText : public ::testing::TestWithParam<KindTextCase> {};

// The whole word has to match in lower case; anything else, null included, gives -1. "attachment"
// is refused too, although a kind exists for it.
TEST_P(KindText, ParsesExactlyTheThreeKindNames) { EXPECT_EQ(vorn_kind_parse(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, KindText,
                         ::testing::Values(KindTextCase{"Video", "video", VORN_KIND_VIDEO},
                                           KindTextCase{"Audio", "audio", VORN_KIND_AUDIO},
                                           KindTextCase{"Subtitle", "subtitle", VORN_KIND_SUBTITLE},
                                           KindTextCase{"LetterCase", "Video", -1},
                                           KindTextCase{"Attachment", "attachment", -1},
                                           KindTextCase{"All", "all", -1}, KindTextCase{"Empty", "", -1},
                                           KindTextCase{"Prefix", "vid", -1}, KindTextCase{"Longer", "videos", -1},
                                           KindTextCase{"Null", nullptr, -1}),
                         case_name<KindTextCase>);

TEST(StreamLookupEdges, StreamAtAnswersOnlyCountedRecords) {
    EXPECT_EQ(vorn_stream_at(nullptr, 0), nullptr);
    StreamEngine s;
    EXPECT_EQ(vorn_stream_at(s.e, 0), s.e->streams[0]);
    EXPECT_EQ(vorn_stream_at(s.e, 3), s.e->streams[3]);
    EXPECT_EQ(vorn_stream_at(s.e, 4), nullptr);
    EXPECT_EQ(vorn_stream_at(s.e, -1), nullptr);
    // The array and its records are still there, so the lookup has to go by the count and not by
    // whether the pointer is set.
    s.e->nb_streams = 0;  // as after close
    EXPECT_EQ(vorn_stream_at(s.e, 0), nullptr);
    s.e->nb_streams = 4;
}

// ---- StreamRelease ----------------------------------------------------------------

AVFrame* frame_with_pixels() {
    // The caller owns the frame. Format and size must be set before av_frame_get_buffer, which
    // works out the planes from them. The check is an EXPECT because the fatal ASSERT form cannot
    // be used in a function that returns a value.
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 16;
    f->height = 16;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    return f;
}

AVPacket* packet_with_data() {
    AVPacket* p = av_packet_alloc();
    // Gives the packet a payload of its own, so a release that freed just the AVPacket struct
    // would leave a leak to report.
    EXPECT_EQ(av_new_packet(p, 64), 0);
    return p;
}

// The zero fill is all the setup a record gets here: the tests push to its queues with no init
// call before.
vorn_stream* new_record() { return static_cast<vorn_stream*>(calloc(1, sizeof(vorn_stream))); }

// The sanitized pass reports whatever a release leaves behind.
TEST(StreamRelease, NullAndBlankRecordsAreSafeAndThePointerIsCleared) {
    // First a null record, then a blank one, then the pointer the release has cleared: none of
    // these calls may touch memory that is not there.
    vorn_stream* s = nullptr;
    vorn_stream_release(&s);
    s = new_record();
    vorn_stream_release(&s);
    EXPECT_EQ(s, nullptr);
    vorn_stream_release(&s);
}

// Fills each kind of resource by hand and then makes a single release call. The test frees nothing
// itself, so whatever it stores in the record belongs to the record from then on.
TEST(StreamRelease, ReleasesQueuesConvertersBuffersAndHeldObjects) {
    vorn_stream* s = new_record();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->packets.push_back(packet_with_data()));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s->frames.push_back(frame_with_pixels()));
    // No codec is given or opened; an allocated context is enough for the release to have
    // something to free.
    s->dec = avcodec_alloc_context3(nullptr);
    s->conv.sws = sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 8, 8, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s->conv.sws, nullptr);
    s->conv.swr = swr_alloc();
    av_channel_layout_default(&s->conv.swr_in_layout, 2);
    av_channel_layout_default(&s->conv.swr_out_layout, 6);
    s->conv.swr_ready = 1;
    // The scratch areas come from malloc, with their capacities kept beside them.
    s->cue_scratch.text_cap = 16;
    s->cue_scratch.text = static_cast<char*>(malloc(s->cue_scratch.text_cap));
    s->cue_scratch.pal_cap = 1024;
    s->cue_scratch.pal = static_cast<uint8_t*>(malloc(s->cue_scratch.pal_cap));
    // A frame of its own, not one of the two queued above, so emptying the queue is not enough to
    // free it.
    s->frames.held = frame_with_pixels();
    s->last_frame = frame_with_pixels();
    s->last_pkt = packet_with_data();
    vorn_stream_release(&s);
    EXPECT_EQ(s, nullptr);
}

// The parameters and the dictionary hang on the track, and the track on the record, so one release
// has to work down through both levels.
TEST(StreamRelease, AnExternalTrackGoesWithItsRecord) {
    vorn_stream* s = new_record();
    s->track = static_cast<vorn_track*>(calloc(1, sizeof(vorn_track)));
    s->track->par = avcodec_parameters_alloc();
    av_dict_set(&s->track->metadata, "language", "eng", 0);
    s->last_pkt = packet_with_data();
    // With a track set, parameters and metadata come from the track; this record has no container
    // stream behind it.
    EXPECT_EQ(vorn_par(s), s->track->par);
    EXPECT_STREQ(av_dict_get(vorn_metadata(s), "language", nullptr, 0)->value, "eng");
    // The track was zero-filled and given no rate, so the numerator is 0.
    EXPECT_EQ(vorn_frame_rate(s).num, 0);
    vorn_stream_release(&s);
    EXPECT_EQ(s, nullptr);
}

// ---- CopyText ---------------------------------------------------------------------

TEST(CopyText, CutsToCapacityLessOneAndAlwaysTerminates) {
    char dst[4];
    vorn_copy_text(dst, sizeof dst, "abcdef");
    EXPECT_STREQ(dst, "abc");
    // Shorter than the text before it: without a new terminator the old "c" would still show.
    vorn_copy_text(dst, sizeof dst, "ab");
    EXPECT_STREQ(dst, "ab");
    vorn_copy_text(dst, sizeof dst, nullptr);
    EXPECT_STREQ(dst, "");
    // The call before left a NUL in this byte, so a terminator wrongly written at capacity 0 could
    // not be seen without the mark.
    dst[0] = 'k';
    vorn_copy_text(dst, 0, "x");  // no room at all: untouched
    EXPECT_EQ(dst[0], 'k');
}

}  // namespace
