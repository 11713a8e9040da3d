// Start-code repacking of H.264 and HEVC packets: the avcC and hvcC records,
// the packet walk and its stops, the buffer rules, the raw fallback, streams
// that are already in start-code form, a random-input property, and real
// clips that must decode the same after repacking.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/adler32.h>
#include <libavutil/imgutils.h>
}

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- building records and packets ---------------------------------------------

// n bytes that read as a NAL unit: a header byte, then a counting pattern
// that never forms a start code.
Bytes unit(size_t n, uint8_t header = 0x65) {
    Bytes u(n);
    // i % 200 keeps the pattern between 0x10 and 0xd7, so no byte after the header is 0 or 1,
    // whatever the length. unit(0) is empty and has no header byte either; the tests use it for
    // zero-length units.
    for (size_t i = 0; i < n; ++i) u[i] = i == 0 ? header : static_cast<uint8_t>(0x10 + i % 200);
    return u;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Writes the low `width` bytes of the value, highest first: 25 in two bytes becomes 00 19. Higher
// bits are dropped without notice, so 300 in one byte would come out as 2c. Callers must pick a
// width that holds the value.
void append_be(Bytes& to, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Units behind big-endian length prefixes of `len_size` bytes.
Bytes length_prefixed(int len_size, std::initializer_list<Bytes> units) {
    Bytes p;
    // An empty unit adds a prefix of zeros and nothing more, which start_coded() mirrors with a
    // bare start code.
    for (const Bytes& u : units) {
        append_be(p, u.size(), len_size);
        append(p, u);
    }
    return p;
}

// What the repacked form of `units` is: each behind 00 00 00 01.
Bytes start_coded(const std::vector<Bytes>& units) {
    Bytes p;
    for (const Bytes& u : units) {
        append(p, {0, 0, 0, 1});
        append(p, u);
    }
    return p;
}

// An avcC record (High profile, level 3.1).
Bytes avcc(int len_size, const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
    Bytes r = {1, 0x64, 0x00, 0x1f};
    // The low two bits hold the prefix width less one, so four-byte lengths give 0xff and one-byte
    // lengths 0xfc.
    r.push_back(static_cast<uint8_t>(0xfc | (len_size - 1)));
    // The count shares its byte with three set bits, which leaves room for at most 31 sequence
    // sets. The first length field follows at offset 6. With the one 25-byte set most tests use,
    // the picture set count lands at 6 + 2 + 25 = 33, an offset that several tests patch or cut
    // at.
    r.push_back(static_cast<uint8_t>(0xe0 | sps.size()));
    for (const Bytes& u : sps) {
        append_be(r, u.size(), 2);
        append(r, u);
    }
    r.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes& u : pps) {
        append_be(r, u.size(), 2);
        append(r, u);
    }
    return r;
}

// One array of an hvcC record. hvcc() writes it as a three-byte head, holding the type and a
// 16-bit unit count, and then each unit behind a 16-bit length.
struct HvccArray {
    uint8_t type;  // NAL unit type: 32 VPS, 33 SPS, 34 PPS, 39 prefix SEI
    std::vector<Bytes> units;
};

// An hvcC record: the 22-byte fixed part (Main profile), the array count,
// then the arrays.
Bytes hvcc(int len_size, const std::vector<HvccArray>& arrays) {
    // These are bytes 0 to 20. The two pushes below add byte 21, whose low bits are the prefix
    // width less one, and byte 22, the array count, so the first array head starts at 23. The
    // offsets in the truncation cases rest on this layout.
    Bytes r = {1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5d, 0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0, 0};
    r.push_back(static_cast<uint8_t>(0x0c | (len_size - 1)));
    r.push_back(static_cast<uint8_t>(arrays.size()));
    for (const HvccArray& a : arrays) {
        r.push_back(static_cast<uint8_t>(0x80 | a.type));
        append_be(r, a.units.size(), 2);
        for (const Bytes& u : a.units) {
            append_be(r, u.size(), 2);
            append(r, u);
        }
    }
    return r;
}

// The sizes 25 and 4 are built into the expected totals and the cut offsets of the avcC tests, so
// changing either means reworking those numbers.
Bytes sps_unit() { return unit(25, 0x67); }
Bytes pps_unit() { return unit(4, 0x68); }

// ---- a stream record with codec parameters, and one packing step -------------

struct Packed {
    // A copy taken straight after the call, so it stays valid when a later packet reuses the
    // stream's buffer or the packet itself is freed.
    Bytes bytes;
    bool is_raw = false;     // points at the packet's own bytes
    bool in_buffer = false;  // points into the stream's repacking buffer
    int64_t size = 0;
};

// The repacker as sample delivery calls it: H.264 and HEVC only, with the
// stream's configuration record; any other codec's packet goes out as it is.
void repack(vorn_annexb* s, const AVCodecParameters* par, const AVPacket* pkt, const uint8_t** data, int64_t* size) {
    // The codec is checked before the state is touched, so a stream of another codec never gets a
    // buffer, even when its extradata looks like a usable record.
    if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) {
        *data = pkt->data;
        *size = pkt->size;
        return;
    }
    // A negative extradata size is turned into 0 before the cast, as it would otherwise become a
    // huge size_t.
    vorn_annexb_pack(s, par->codec_id == AV_CODEC_ID_HEVC, par->extradata,
                     par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0, pkt->data, pkt->size,
                     data, size);
}

// How the extradata is allocated: with FFmpeg's zeroed padding, as demuxers
// hand it out, or at its exact size, so that AddressSanitizer sees a read of
// even one byte past a malformed record.
enum class Padding { with, none };

// Owns one repacking state and the codec parameters that go with it. Tests feed it packets in
// turn, so what the first packet changes in the state is there for the second. Copying is disabled
// because both copies would free the same buffer and parameters.
class FakeStream {
  public:
    FakeStream(AVCodecID id, const Bytes& extradata, Padding padding = Padding::with) : padding_(padding) {
        par_ = avcodec_parameters_alloc();
        par_->codec_type = AVMEDIA_TYPE_VIDEO;
        par_->codec_id = id;
        // Relies on padding_ being set by the initializer list and par_ being allocated above,
        // since it reads the one and writes through the other.
        set_extradata(extradata);
    }
    ~FakeStream() {
        vorn_annexb_free(&s);
        avcodec_parameters_free(&par_);
    }
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;

    void set_extradata(const Bytes& extradata) {
        // av_freep also nulls the pointer, so empty extradata leaves a null pointer with size 0.
        // The new block comes from av_mallocz because avcodec_parameters_free releases it later
        // with FFmpeg's own allocator.
        av_freep(&par_->extradata);
        par_->extradata_size = 0;
        if (extradata.empty()) return;
        const size_t padding = padding_ == Padding::with ? AV_INPUT_BUFFER_PADDING_SIZE : 0;
        par_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + padding));
        memcpy(par_->extradata, extradata.data(), extradata.size());
        par_->extradata_size = static_cast<int>(extradata.size());
    }

    // Packs one packet holding exactly `bytes`, in a buffer of exactly that
    // size (no padding), so that any read past the packet is caught.
    Packed pack(const Bytes& bytes) {
        AVPacket* pkt = av_packet_alloc();
        // An empty packet still gets one byte, so its data pointer is a real address and the
        // comparison behind is_raw means something.
        pkt->data = static_cast<uint8_t*>(av_malloc(bytes.empty() ? 1 : bytes.size()));
        pkt->size = static_cast<int>(bytes.size());
        if (!bytes.empty()) memcpy(pkt->data, bytes.data(), bytes.size());
        // The inner call compares the pointers and copies the bytes before it returns, so freeing
        // the packet data on the next line cannot affect the result.
        Packed out = pack(pkt);
        av_freep(&pkt->data);  // not reference-counted: the packet does not own it
        av_packet_free(&pkt);
        return out;
    }

    Packed pack(const AVPacket* pkt) {
        // The starting values are ones that the checks below reject. If the repacker left its
        // outputs unset, null would match neither the packet nor the buffer, and -1 would fail the
        // size check.
        const uint8_t* data = nullptr;
        int64_t size = -1;
        repack(&s, par_, pkt, &data, &size);
        Packed out;
        out.size = size;
        out.is_raw = data == pkt->data;
        // The test for a non-null buffer stops a null result from matching a buffer that was never
        // allocated.
        out.in_buffer = s.buf && data == s.buf;
        EXPECT_TRUE(out.is_raw || out.in_buffer) << "the sample points at the packet or the buffer";
        EXPECT_GE(size, 0);
        if (out.in_buffer) {
            EXPECT_LE(static_cast<size_t>(size), s.cap);
        }
        // A packet handed out as it came must keep its whole size; a shortened view of the
        // original bytes counts as a failure.
        if (out.is_raw) {
            EXPECT_EQ(size, pkt->size);
        }
        if (data && size > 0) out.bytes.assign(data, data + size);
        return out;
    }

    // What the flushes do to the record: the parameter sets are due again.
    void flush() { s.ps_sent = 0; }

    // Public so that tests can look at the flag, the length size, the buffer and its capacity
    // after each packet. It starts zeroed, with no buffer and no parameter sets sent.
    vorn_annexb s{};

  private:
    Padding padding_;
    AVCodecParameters* par_ = nullptr;
};

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
    // GoogleTest builds the test name from this, so the names in the case tables must be unique
    // within a suite and hold letters and digits without spaces.
    return param_info.param.name;
}

// ---- avcC: parameter sets and the packet walk ------------------------------------

TEST(StartCodeAvcc, FirstPacketCarriesTheParameterSetsAndTheNextDoesNot) {
    // The packet takes 4 + 100 + 4 + 50 = 158 bytes. The first output adds 4 + 25 for the sequence
    // set and 4 + 4 for the picture set, which makes 195. The second is 158 again, since a
    // four-byte prefix and a four-byte start code take the same room.
    FakeStream f(AV_CODEC_ID_H264, avcc(4, {sps_unit()}, {pps_unit()}));
    const Bytes a = unit(100), b = unit(50, 0x41);
    const Bytes packet = length_prefixed(4, {a, b});
    ASSERT_EQ(packet.size(), 158u);

    const Packed first = f.pack(packet);
    EXPECT_TRUE(first.in_buffer);
    EXPECT_EQ(first.size, 195);
    EXPECT_EQ(first.bytes, start_coded({sps_unit(), pps_unit(), a, b}));
    EXPECT_EQ(f.s.ps_sent, 1);
    EXPECT_EQ(f.s.nal_len_size, 4);

    const Packed second = f.pack(packet);
    EXPECT_TRUE(second.in_buffer);
    EXPECT_EQ(second.size, 158);
    EXPECT_EQ(second.bytes, start_coded({a, b}));
}

// Two packets follow the flush, to show that it brings the sets back for one packet and not for
// each one after it.
TEST(StartCodeAvcc, ParameterSetsComeAgainAfterAFlush) {
    FakeStream f(AV_CODEC_ID_H264, avcc(4, {sps_unit()}, {pps_unit()}));
    const Bytes packet = length_prefixed(4, {unit(30)});
    const Bytes with_ps = start_coded({sps_unit(), pps_unit(), unit(30)});
    EXPECT_EQ(f.pack(packet).bytes, with_ps);
    EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(30)}));
    f.flush();
    EXPECT_EQ(f.pack(packet).bytes, with_ps);
    EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(30)}));
}

// Every set has its own size and header byte, so a swapped, repeated or dropped set changes the
// expected bytes. The last one is a single byte long, the shortest set that is not empty.
TEST(StartCodeAvcc, EveryParameterSetIsEmittedInRecordOrder) {
    const Bytes sps2 = unit(12, 0x27), pps2 = unit(6, 0x28), pps3 = unit(1, 0x08);
    FakeStream f(AV_CODEC_ID_H264, avcc(4, {sps_unit(), sps2}, {pps_unit(), pps2, pps3}));
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(9)})).bytes,
              start_coded({sps_unit(), sps2, pps_unit(), pps2, pps3, unit(9)}));
}

// The same three units go through with each prefix width, and the output must not depend on that
// width. The second pack shows that the width read from the record still holds once the parameter
// sets have been sent.
TEST(StartCodeAvcc, LengthSizeComesFromTheRecordAndIsKept) {
    for (const int len_size : {1, 2, 3, 4}) {
        FakeStream f(AV_CODEC_ID_H264, avcc(len_size, {sps_unit()}, {pps_unit()}));
        // 40 is small enough for a one-byte length, so the same units work for all four widths.
        // The empty unit at the end checks that a prefix with nothing behind it still yields a
        // start code.
        const Bytes packet = length_prefixed(len_size, {unit(40), unit(2), unit(0)});
        EXPECT_EQ(f.pack(packet).bytes, start_coded({sps_unit(), pps_unit(), unit(40), unit(2), unit(0)}))
            << "L=" << len_size;
        EXPECT_EQ(f.s.nal_len_size, len_size);
        EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(40), unit(2), unit(0)})) << "L=" << len_size;
    }
}

TEST(StartCodeAvcc, ZeroLengthUnitsWithOneByteLengthsGrowTheOutputFourfold) {
    // 8 bytes: no sequence and no picture parameter sets, L = 1.
    Bytes record = avcc(1, {}, {});
    // avcc() returns seven bytes here, one short of what is accepted as a record, as the "seven
    // bytes" case further down shows. Without this extra zero the lengths would be read as four
    // bytes wide.
    record.push_back(0);
    ASSERT_EQ(record.size(), 8u);
    FakeStream f(AV_CODEC_ID_H264, record);
    const Bytes zeros(5000, 0);
    Bytes expected;
    // With one-byte lengths each zero is a whole empty unit, so 5000 bytes become 5000 bare start
    // codes of four bytes, 20000 in all. This is the largest growth a packet can have.
    for (size_t i = 0; i < zeros.size(); ++i) append(expected, {0, 0, 0, 1});

    const Packed first = f.pack(zeros);  // the record path
    EXPECT_EQ(f.s.nal_len_size, 1);
    EXPECT_EQ(first.size, 20000);
    EXPECT_EQ(first.bytes, expected);
    const Packed second = f.pack(zeros);  // the plain path, past its reservation
    EXPECT_EQ(second.size, 20000);
    EXPECT_EQ(second.bytes, expected);
    // The packet's size alone is too small a guide for the buffer here, so the capacity has to
    // have grown with what was written.
    EXPECT_GE(f.s.cap, 20000u);
}

TEST(StartCodeAvcc, RecordWithoutParameterSetsAndPacketWithoutWholeUnitGivesAnEmptySample) {
    // 0xff gives four-byte lengths, 0xe0 announces no sequence sets and the next zero no picture
    // sets. The last byte brings the record to eight.
    FakeStream f(AV_CODEC_ID_H264, {1, 0x64, 0x00, 0x1f, 0xff, 0xe0, 0x00, 0x00});
    const Bytes packet = {0, 0, 0, 0x30, 1, 2, 3, 4, 5};  // declares 48 bytes, holds 5
    const Packed p = f.pack(packet);
    EXPECT_TRUE(p.in_buffer);
    EXPECT_EQ(p.size, 0);
    // The flag is set although nothing was written, so having no parameter sets to send still
    // counts as having sent them. That is why the next packet goes the other way.
    EXPECT_EQ(f.s.ps_sent, 1);
    // Later packets take the plain path, which hands out the bytes unchanged.
    EXPECT_EQ(f.pack(packet).bytes, packet);
}

TEST(StartCodeAvcc, PacketShorterThanALengthPrefixGivesTheParameterSetsAlone) {
    FakeStream f(AV_CODEC_ID_H264, avcc(4, {sps_unit()}, {pps_unit()}));
    // Three bytes cannot hold a four-byte prefix, so the first packet yields no unit. On the
    // second call there are no parameter sets to write either, and the bytes come back unchanged
    // in place of an empty sample.
    EXPECT_EQ(f.pack({7, 7, 7}).bytes, start_coded({sps_unit(), pps_unit()}));
    EXPECT_EQ(f.pack({7, 7, 7}).bytes, Bytes({7, 7, 7}));
}

TEST(StartCodeAvcc, PacketThatLooksLikeAStartCodeIsStillReadByTheRecordsLengths) {
    // With a record, 00 00 00 01 is the length of a one-byte unit.
    FakeStream f(AV_CODEC_ID_H264, avcc(4, {sps_unit()}, {pps_unit()}));
    const Bytes packet = length_prefixed(4, {unit(1, 0x09), unit(300)});
    EXPECT_EQ(f.pack(packet).bytes, start_coded({sps_unit(), pps_unit(), unit(1, 0x09), unit(300)}));
    EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(1, 0x09), unit(300)}));
}

// ---- avcC records cut short ---------------------------------------------------------

struct RecordCase {
    // One damaged or unusual configuration record, shared by the avcC and hvcC suites. The list
    // holds just the parameter sets; each test adds its own packet's unit behind them.
    const char* name;
    Bytes record;
    std::vector<Bytes> parameter_sets;  // what comes out ahead of the units
};

// Table cases print as their names in test listings, not as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class StartCodeTruncatedAvcc : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StartCodeTruncatedAvcc, EmitsWhatFitsThenThePacketsUnits) {
    const RecordCase& c = GetParam();
    // The record is allocated without padding, so that a length trusted too far reads outside the
    // block and is reported, not hidden by zero bytes.
    FakeStream f(AV_CODEC_ID_H264, c.record, Padding::none);
    std::vector<Bytes> expected = c.parameter_sets;
    expected.push_back(unit(20));
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(20)})).bytes, start_coded(expected));
    // Even a damaged record counts as sent after one packet. The next packet carries its unit
    // alone, and the record's broken sets are not tried again.
    EXPECT_EQ(f.s.ps_sent, 1);
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(20)})).bytes, start_coded({unit(20)}));
}

// Meant for shortening: a `keep` above the current size would pad the record with zeros.
Bytes cut(Bytes b, size_t keep) {
    b.resize(keep);
    return b;
}

Bytes with_byte(Bytes record, size_t at, uint8_t value) {
    record[at] = value;
    return record;
}

// The offsets follow avcc() with one 25-byte sequence set: its length is at 6 and 7, its bytes at
// 8 to 32, the picture set count at 33 and the first picture set length at 34 and 35. So 33 + 1 +
// 2 + 2 keeps the count, the length and two of the four bytes. In the same way 33 + 1 + 6 + 5
// keeps the first picture set entry whole, then the second one's length and three of its nine
// bytes.
const RecordCase kTruncatedAvcc[] = {
    // Two announced, the bytes end inside the first: its first byte (0x67)
    // is then read as the picture set count, and the length after it
    // (0x1112) runs far past the record.
    {"SpsCountTwoButBytesEndInsideTheFirst", cut(with_byte(avcc(4, {sps_unit()}, {}), 5, 0xe2), 18), {}},
    {"PpsLengthRunsPastTheEnd", cut(avcc(4, {sps_unit()}, {pps_unit()}), 33 + 1 + 2 + 2), {sps_unit()}},
    {"PpsLengthFieldCutInHalf", cut(avcc(4, {sps_unit()}, {pps_unit()}), 33 + 1 + 1), {sps_unit()}},
    {"PpsCountByteMissing", cut(avcc(4, {sps_unit()}, {}), 33), {sps_unit()}},
    {"SecondSpsLengthFieldCutInHalf", cut(avcc(4, {sps_unit(), sps_unit()}, {}), 33 + 1), {sps_unit()}},
    {"SecondPpsRunsPastTheEnd",
     cut(avcc(4, {sps_unit()}, {pps_unit(), unit(9, 0x68)}), 33 + 1 + 6 + 5),
     {sps_unit(), pps_unit()}},
    {"PpsCountZeroSkipsThePpsBytes", with_byte(avcc(4, {sps_unit()}, {pps_unit()}), 33, 0), {sps_unit()}},
    {"SpsCountZeroGoesStraightToThePps",
     [] {
         // Built by hand: no sequence sets, so the picture set count directly follows at byte 6,
         // then the length 00 04.
         Bytes r = {1, 0x64, 0x00, 0x1f, 0xff, 0xe0, 1, 0, 4};
         append(r, pps_unit());
         return r;
     }(),
     {pps_unit()}},
    // The cut-off entry's own first byte is where the picture set count is
    // read: here 1, followed by a whole 2-byte entry.
    {"PpsCountIsReadInsideACutOffSps",
     {1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x30, 0x01, 0x00, 0x02, 0xaa, 0xbb},
     {{0xaa, 0xbb}}},
    {"NoParameterSetsAtAll", {1, 0x64, 0x00, 0x1f, 0xff, 0xe0, 0x00, 0x00}, {}},
    {"EightBytesEndingInsideTheSpsLength", {1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x19}, {}},
};

INSTANTIATE_TEST_SUITE_P(, StartCodeTruncatedAvcc, ::testing::ValuesIn(kTruncatedAvcc),
                         case_name<RecordCase>);

TEST(StartCodeAvcc, PpsCountAboveTheEntriesPresentEmitsTheEntriesPresent) {
    Bytes record = avcc(4, {sps_unit()}, {pps_unit(), unit(6, 0x68)});
    // Byte 33 is the picture set count. It now announces five entries where two are present, so
    // the end of the record has to stop the loop and not the count.
    record[33] = 5;
    FakeStream f(AV_CODEC_ID_H264, record);
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(3)})).bytes,
              start_coded({sps_unit(), pps_unit(), unit(6, 0x68), unit(3)}));
}

// ---- the packet walk on the plain path --------------------------------------------

struct WalkCase {
    // A packet and the exact bytes expected from it. For a packet that yields no unit, the two are
    // the same.
    const char* name;
    Bytes packet;
    Bytes expected;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class StartCodePlainWalk : public ::testing::TestWithParam<WalkCase> {};

// No extradata: L = 4 and never parameter sets.
TEST_P(StartCodePlainWalk, WritesTheWholeUnitsAndStopsAtTheFirstThatDoesNotFit) {
    const WalkCase& c = GetParam();
    FakeStream f(AV_CODEC_ID_H264, {});
    const Packed p = f.pack(c.packet);
    // This holds even where the bytes come out unchanged: a packet in which no unit fits is copied
    // into the buffer. It differs from start-code streams, whose packets are handed out by
    // pointer.
    EXPECT_TRUE(p.in_buffer);
    EXPECT_EQ(p.bytes, c.expected);
    EXPECT_EQ(f.s.nal_len_size, 4);
    EXPECT_EQ(f.s.ps_sent, 0);
}

Bytes with_overrun_second_unit() {
    Bytes p = length_prefixed(4, {unit(40)});
    // Declares 70 bytes but only 60 follow, so the unit misses its end by ten and must be left out
    // whole, not written in part.
    append_be(p, 60 + 10, 4);
    append(p, unit(60));
    return p;
}

Bytes huge_length_in_200_bytes(bool first) {
    Bytes p;
    if (!first) p = length_prefixed(4, {unit(20)});
    // A length near the top of 32 bits catches sums that wrap. After a 20-byte unit the data would
    // start at 28, and 28 + 0xFFFFFFF0 cut to 32 bits is 12, which would seem to lie inside the
    // 200-byte packet.
    append_be(p, 0xFFFFFFF0u, 4);
    while (p.size() < 200) p.push_back(0x5a);
    return p;
}

const WalkCase kPlainWalk[] = {
    {"TwoWholeUnits", length_prefixed(4, {unit(100), unit(50)}), start_coded({unit(100), unit(50)})},
    {"SecondUnitTenBytesLongerThanWhatIsLeft", with_overrun_second_unit(), start_coded({unit(40)})},
    {"HugeLengthEndsTheWalkAtThatUnit", huge_length_in_200_bytes(false), start_coded({unit(20)})},
    // Nothing written: the packet goes out as it came.
    {"HugeLengthInTheFirstUnitKeepsThePacket", huge_length_in_200_bytes(true),
     huge_length_in_200_bytes(true)},
    {"ThreeBytesStayUnchanged", {0x65, 0x88, 0x84}, {0x65, 0x88, 0x84}},
    {"FourZeroBytesAreOneEmptyUnit", {0, 0, 0, 0}, {0, 0, 0, 1}},
    {"TrailingBytesShorterThanAPrefixAreDropped",
     [] {
         // The three zeros are one byte short of a prefix, so the walk ends in front of them and
         // the whole unit before them is kept.
         Bytes p = length_prefixed(4, {unit(10)});
         append(p, {0, 0, 0});
         return p;
     }(),
     start_coded({unit(10)})},
    {"ZeroLengthUnitIsABareStartCode", length_prefixed(4, {unit(0), unit(5)}),
     start_coded({unit(0), unit(5)})},
};

INSTANTIATE_TEST_SUITE_P(, StartCodePlainWalk, ::testing::ValuesIn(kPlainWalk), case_name<WalkCase>);

TEST(StartCodePlain, EmptyPacketGivesAnEmptySample) {
    FakeStream f(AV_CODEC_ID_H264, {});
    // Only the size is checked here. FakeStream::pack() itself checks that the pointer belongs to
    // the packet or the buffer.
    const Packed p = f.pack(Bytes{});
    EXPECT_EQ(p.size, 0);
}

TEST(StartCodePlain, ShortOrMissingExtradataUsesFourByteLengthsAndNeverParameterSets) {
    const Bytes packet = length_prefixed(4, {unit(30), unit(5)});
    const Bytes expected = start_coded({unit(30), unit(5)});
    const struct {
        const char* name;
        Bytes extradata;
    } cases[] = {
        {"none", {}},
        {"one byte", {1}},
        {"seven bytes", {1, 0x64, 0x00, 0x1f, 0xfc, 0xe1, 0x00}},  // would say L = 1
    };
    for (const auto& c : cases) {
        FakeStream f(AV_CODEC_ID_H264, c.extradata);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(f.pack(packet).bytes, expected) << c.name;
            // The flush falls between the second and third packets, so the third shows that a
            // flush adds nothing when the stream has no usable record.
            if (i == 1) f.flush();
        }
        EXPECT_EQ(f.s.nal_len_size, 4) << c.name;
        EXPECT_EQ(f.s.ps_sent, 0) << c.name;
    }
}

TEST(StartCodePlain, ReservesOneQuarterMoreThanThePacketAndThenStopsAllocating) {
    FakeStream f(AV_CODEC_ID_H264, {});
    // 4 + 700 + 4 + 300 = 1008 bytes. A quarter of that is 252, and with 16 more the reservation
    // is 1276. The output is 1008 bytes too, so it fits without growing.
    const Bytes packet = length_prefixed(4, {unit(700), unit(300)});
    ASSERT_EQ(packet.size(), 1008u);
    f.pack(packet);
    EXPECT_EQ(f.s.cap, 1008u + 252u + 16u);
    // The address is kept as well as the capacity, since a buffer freed and allocated again at the
    // same size would pass a check on the capacity alone.
    const uint8_t* const buffer = f.s.buf;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(700), unit(300)}));
        EXPECT_EQ(f.s.buf, buffer);
        EXPECT_EQ(f.s.cap, 1276u);
    }
    // A smaller packet reuses the larger buffer.
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(10)})).bytes, start_coded({unit(10)}));
    EXPECT_EQ(f.s.cap, 1276u);
}

TEST(StartCodePlain, BufferGrowsByDoublingWhenShortPrefixesOutgrowIt) {
    Bytes record = avcc(1, {}, {});
    record.push_back(0);
    FakeStream f(AV_CODEC_ID_H264, record);
    f.pack(Bytes(10, 0));  // the record path: reserves 0 + 10 + 16 bytes, doubles once for 40
    // 10 + 16 = 26 bytes are too few for ten start codes of four bytes, and one doubling gives 52.
    EXPECT_EQ(f.s.cap, 52u);
    f.pack(Bytes(100, 0));  // plain: reserves 141, then doubles for 400 bytes
    // 100 + 25 + 16 = 141, which doubles to 282 and then to 564, as 282 is still short of the 400
    // bytes needed. Growth starts from the new reservation and not from the earlier 52.
    EXPECT_EQ(f.s.cap, 564u);
}

// ---- HEVC --------------------------------------------------------------------------

Bytes vps_unit() { return unit(24, 0x40); }
// The lengths of these units are repeated as plain numbers in the hvcC cut offsets below, so the
// two must change together.
Bytes hsps_unit() { return unit(41, 0x42); }
Bytes hpps_unit() { return unit(7, 0x44); }
Bytes sei_unit() { return unit(13, 0x4e); }

TEST(StartCodeHvcc, ParameterSetArraysComeFirstInRecordOrder) {
    // The record goes from VPS to SPS to PPS, each in an array of its own. The flush at the end of
    // the test must bring back all three, in that order.
    const Bytes record = hvcc(4, {{32, {vps_unit()}}, {33, {hsps_unit()}}, {34, {hpps_unit()}}});
    FakeStream f(AV_CODEC_ID_HEVC, record);
    const Bytes packet = length_prefixed(4, {unit(80, 0x26), unit(11, 0x02)});
    EXPECT_EQ(f.pack(packet).bytes,
              start_coded({vps_unit(), hsps_unit(), hpps_unit(), unit(80, 0x26), unit(11, 0x02)}));
    EXPECT_EQ(f.s.ps_sent, 1);
    EXPECT_EQ(f.s.nal_len_size, 4);
    EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(80, 0x26), unit(11, 0x02)}));
    f.flush();
    EXPECT_EQ(f.pack(packet).bytes,
              start_coded({vps_unit(), hsps_unit(), hpps_unit(), unit(80, 0x26), unit(11, 0x02)}));
}

TEST(StartCodeHvcc, EveryUnitOfEveryArrayIsEmittedIncludingSei) {
    const Bytes pps2 = unit(5, 0x44);
    // Two units in one array and a fourth array of type 39 show that neither the second unit nor
    // the SEI is filtered out. The record also sets two-byte lengths, so the packet has to be
    // built with the same width.
    const Bytes record =
        hvcc(2, {{32, {vps_unit()}}, {33, {hsps_unit()}}, {34, {hpps_unit(), pps2}}, {39, {sei_unit()}}});
    FakeStream f(AV_CODEC_ID_HEVC, record);
    EXPECT_EQ(f.pack(length_prefixed(2, {unit(9, 0x26)})).bytes,
              start_coded({vps_unit(), hsps_unit(), hpps_unit(), pps2, sei_unit(), unit(9, 0x26)}));
    EXPECT_EQ(f.s.nal_len_size, 2);
}

// Runs the check of the avcC length test against the other record layout. The width is now in the
// low bits of byte 21, where avcC has it in byte 4.
TEST(StartCodeHvcc, LengthSizeComesFromByteTwentyOne) {
    for (const int len_size : {1, 2, 3, 4}) {
        FakeStream f(AV_CODEC_ID_HEVC, hvcc(len_size, {{33, {hsps_unit()}}}));
        const Bytes packet = length_prefixed(len_size, {unit(30, 0x26), unit(0)});
        EXPECT_EQ(f.pack(packet).bytes, start_coded({hsps_unit(), unit(30, 0x26), unit(0)}))
            << "L=" << len_size;
        EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(30, 0x26), unit(0)})) << "L=" << len_size;
    }
}

class StartCodeTruncatedHvcc : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StartCodeTruncatedHvcc, EmitsTheUnitsBeforeTheFirstThatDoesNotFit) {
    const RecordCase& c = GetParam();
    // As in the avcC suite, the record gets no padding, so that any read past its end is seen.
    FakeStream f(AV_CODEC_ID_HEVC, c.record, Padding::none);
    std::vector<Bytes> expected = c.parameter_sets;
    expected.push_back(unit(20, 0x26));
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(20, 0x26)})).bytes, start_coded(expected));
    EXPECT_EQ(f.s.ps_sent, 1);
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(20, 0x26)})).bytes, start_coded({unit(20, 0x26)}));
}

// 110 bytes in all: 23 fixed, then 29 for the VPS array, 46 for the SPS array and 12 for the PPS
// array. The cases below cut or patch this one record.
Bytes full_hvcc() { return hvcc(4, {{32, {vps_unit()}}, {33, {hsps_unit()}}, {34, {hpps_unit()}}}); }
// Offsets into full_hvcc(): each array head is 3 bytes, each unit 2 + n.
constexpr size_t kVpsEnd = 23 + 3 + 2 + 24;
// Where the PPS array head starts: kVpsEnd is 52, and 3 + 2 + 41 more makes 98.
constexpr size_t kSpsEnd = kVpsEnd + 3 + 2 + 41;

Bytes with_array_count(Bytes record, int count) {
    // Byte 22 is the array count. The arrays themselves are left alone, so the count and the
    // contents can be made to disagree.
    record[22] = static_cast<uint8_t>(count);
    return record;
}

Bytes with_unit_count(Bytes record, size_t array_head, int count) {
    // `array_head` is the offset of the type byte; the 16-bit count is in the two bytes after it,
    // high byte first.
    record[array_head + 1] = static_cast<uint8_t>(count >> 8);
    record[array_head + 2] = static_cast<uint8_t>(count);
    return record;
}

// Each cut names the part it ends in: kSpsEnd + 2 leaves two of the three head bytes, and kVpsEnd
// + 3 + 2 + 40 leaves the SPS one byte short. With the huge unit count, the walk reads the next
// array's head a1 00 01 as a unit whose length is 0xa100. That runs past the end, so the VPS alone
// comes out although whole SPS and PPS arrays follow.
const RecordCase kTruncatedHvcc[] = {
    {"NoArrays", with_array_count(full_hvcc(), 0), {}},
    {"ArrayCountBeyondTheArraysPresent",
     with_array_count(full_hvcc(), 9),
     {vps_unit(), hsps_unit(), hpps_unit()}},
    {"ThirdArrayHeadCutShort", cut(full_hvcc(), kSpsEnd + 2), {vps_unit(), hsps_unit()}},
    {"SpsLengthRunsPastTheEnd", cut(full_hvcc(), kVpsEnd + 3 + 2 + 40), {vps_unit()}},
    {"SpsLengthFieldCutInHalf", cut(full_hvcc(), kVpsEnd + 3 + 1), {vps_unit()}},
    {"UnitCountSaysTwoButOneIsPresent",
     cut(with_unit_count(full_hvcc(), kSpsEnd, 2), kSpsEnd + 3 + 2 + 7),
     {vps_unit(), hsps_unit(), hpps_unit()}},
    {"HugeUnitCountStopsAtTheEnd", with_unit_count(full_hvcc(), 23, 0xffff), {vps_unit()}},
    {"FirstVpsLengthRunsPastTheEnd", cut(full_hvcc(), 23 + 3 + 2 + 23), {}},
    {"ExactlyTheFixedPart", cut(full_hvcc(), 23), {}},
};

INSTANTIATE_TEST_SUITE_P(, StartCodeTruncatedHvcc, ::testing::ValuesIn(kTruncatedHvcc),
                         case_name<RecordCase>);

TEST(StartCodeHvcc, RecordUnderTwentyThreeBytesTakesThePlainPath) {
    // 22 bytes: byte 21 would say L = 2, but without the array count the
    // record is not used at all.
    const Bytes record = cut(hvcc(2, {}), 22);
    FakeStream f(AV_CODEC_ID_HEVC, record);
    const Bytes packet = length_prefixed(4, {unit(30, 0x26), unit(6, 0x02)});
    // The second round shows that the record is not picked up later either: both packets come out
    // with their own units alone.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(30, 0x26), unit(6, 0x02)}));
    EXPECT_EQ(f.s.nal_len_size, 4);
    EXPECT_EQ(f.s.ps_sent, 0);
}

// ---- streams already in start-code form --------------------------------------------

struct StartCodeCase {
    // One stream whose packets must be handed out untouched. The codec and extradata are part of
    // the case because they, as well as the packet, take part in that choice.
    const char* name;
    AVCodecID codec;
    Bytes extradata;
    Bytes packet;
};

void PrintTo(const StartCodeCase& c, std::ostream* os) { *os << c.name; }

class StartCodeAlreadyInForm : public ::testing::TestWithParam<StartCodeCase> {};

TEST_P(StartCodeAlreadyInForm, PacketsPassUnchanged) {
    const StartCodeCase& c = GetParam();
    FakeStream f(c.codec, c.extradata, Padding::none);
    for (int i = 0; i < 3; ++i) {
        const Packed p = f.pack(c.packet);
        // Equal bytes are not enough: the result must point at the packet itself, so the stream is
        // passed through without a copy.
        EXPECT_TRUE(p.is_raw);
        EXPECT_EQ(p.bytes, c.packet);
    }
    // Stays 0 through all three packets, because no parameter sets are added to a stream that is
    // passed through.
    EXPECT_EQ(f.s.ps_sent, 0);
}

// An access unit as MPEG-TS carries it: delimiter, then a slice.
Bytes ts_access_unit(uint8_t slice_header, bool three_byte_codes = false) {
    // Read as four-byte lengths, this does not work out. 00 00 00 01 would take 09 as a one-byte
    // unit, and the next prefix f0 00 00 00 runs far past the 130 bytes. With three-byte codes the
    // first prefix 00 00 01 09 asks for 265 bytes of a 128-byte packet. So neither form can pass
    // for length-prefixed units.
    Bytes p;
    const Bytes code = three_byte_codes ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    append(p, code);
    append(p, {0x09, 0xf0});
    append(p, code);
    append(p, unit(120, slice_header));
    return p;
}

// Parameter sets behind start codes, beginning with 0 where the avcc() and hvcc() records begin
// with 1.
Bytes annexb_h264_extradata() { return start_coded({sps_unit(), pps_unit()}); }
Bytes annexb_hevc_extradata() { return start_coded({vps_unit(), hsps_unit(), hpps_unit()}); }

// The cases differ in where the evidence comes from. With start-code extradata even a
// length-prefixed packet must pass untouched; with no extradata, or too little of it, the packet's
// own bytes decide.
const StartCodeCase kAlreadyInForm[] = {
    {"H264WithStartCodeExtradata", AV_CODEC_ID_H264, annexb_h264_extradata(), ts_access_unit(0x65)},
    {"H264WithThreeByteStartCodeExtradata", AV_CODEC_ID_H264,
     [] {
         Bytes e = {0, 0, 1};
         append(e, sps_unit());
         return e;
     }(),
     ts_access_unit(0x65)},
    // The extradata says how the packets are made, whatever they look like.
    {"H264WithStartCodeExtradataAndAnyPacket", AV_CODEC_ID_H264, annexb_h264_extradata(),
     length_prefixed(4, {unit(30)})},
    {"H264WithoutExtradata", AV_CODEC_ID_H264, {}, ts_access_unit(0x65)},
    {"H264WithoutExtradataThreeByteCodes", AV_CODEC_ID_H264, {}, ts_access_unit(0x65, true)},
    {"H264WithShortExtradata", AV_CODEC_ID_H264, {1, 2, 3}, ts_access_unit(0x65)},
    {"HevcWithStartCodeExtradata", AV_CODEC_ID_HEVC, annexb_hevc_extradata(), ts_access_unit(0x26)},
    {"HevcWithoutExtradata", AV_CODEC_ID_HEVC, {}, ts_access_unit(0x26, true)},
    {"HevcWithRecordTooShortToUse", AV_CODEC_ID_HEVC, cut(hvcc(4, {}), 20), ts_access_unit(0x26)},
};

INSTANTIATE_TEST_SUITE_P(, StartCodeAlreadyInForm, ::testing::ValuesIn(kAlreadyInForm),
                         case_name<StartCodeCase>);

TEST(StartCodePlain, LengthPrefixedPacketReadingLikeAStartCodeIsStillRewritten) {
    // A first unit of 300 bytes has the prefix 00 00 01 2c; the prefixes tile
    // the packet, so it is length-prefixed after all.
    FakeStream f(AV_CODEC_ID_H264, {});
    const Bytes packet = length_prefixed(4, {unit(300), unit(20)});
    // Confirms that the packet really begins with 00 00 01, the doubtful case this test is about.
    // Another size for the first unit could lose that without any other check failing.
    ASSERT_EQ(packet[2], 1);
    EXPECT_EQ(f.pack(packet).bytes, start_coded({unit(300), unit(20)}));
    // A one-byte unit reads 00 00 00 01 xx and comes out the same either way.
    EXPECT_EQ(f.pack(length_prefixed(4, {unit(1, 0x0b)})).bytes, start_coded({unit(1, 0x0b)}));
}

TEST(StartCodeOther, OtherCodecsAndIncompleteStreamRecordsGetThePacketAsItCame) {
    const Bytes packet = length_prefixed(4, {unit(30)});
    {
        // The extradata is a valid avcC record on purpose, so the codec id alone has to keep the
        // packet from being repacked.
        FakeStream f(AV_CODEC_ID_MPEG4, avcc(4, {sps_unit()}, {pps_unit()}));
        EXPECT_TRUE(f.pack(packet).is_raw);
        EXPECT_EQ(f.s.buf, nullptr);
    }
    // No state, or a negative size: the packet as it came.
    const uint8_t* data = nullptr;
    int64_t size = 0;
    vorn_annexb_pack(nullptr, false, nullptr, 0, packet.data(), static_cast<int64_t>(packet.size()), &data, &size);
    EXPECT_EQ(data, packet.data());
    EXPECT_EQ(size, static_cast<int64_t>(packet.size()));
    // No vorn_annexb_free follows, which is right as long as the buffer is still null, as the last
    // check confirms.
    vorn_annexb s{};
    vorn_annexb_pack(&s, false, nullptr, 0, packet.data(), -1, &data, &size);
    EXPECT_EQ(data, packet.data());
    EXPECT_EQ(size, -1);
    EXPECT_EQ(s.buf, nullptr);
}

// ---- property: random records and packets -----------------------------------------

// Random bytes, sometimes shaped like a record or length-prefixed units, so
// that the walks get past their first checks.
Bytes random_bytes(std::mt19937& rng, size_t max_size) {
    // Both ends are included, so empty results turn up too.
    Bytes b(std::uniform_int_distribution<size_t>(0, max_size)(rng));
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng() & 0xff);
    return b;
}

Bytes random_units(std::mt19937& rng, int len_size) {
    const int count = std::uniform_int_distribution<int>(0, 5)(rng);
    Bytes p;
    for (int i = 0; i < count; ++i) {
        // A one-byte prefix can state at most 255, and a longer unit would break the packet before
        // mutate() gets to it. The wider prefixes go up to 300, so that lengths above one byte are
        // tried as well.
        const size_t max_unit = len_size == 1 ? 255 : 300;
        Bytes u = random_bytes(rng, max_unit);
        append_be(p, u.size(), len_size);
        append(p, u);
    }
    return p;
}

// Cuts, lengthens or flips a few bytes of a well-formed input.
void mutate(std::mt19937& rng, Bytes& b) {
    // One time in four the input stays whole, so intact records and packets are tested beside the
    // damaged ones.
    switch (rng() % 4) {
        case 0:
            break;
        case 1:
            // The new length is always below the old one and may be 0. The check for an empty
            // input avoids a remainder by zero, here and in the loop below.
            if (!b.empty()) b.resize(rng() % b.size());
            break;
        case 2:
            for (int i = 0; i < 3 && !b.empty(); ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            break;
        default:
            append(b, random_bytes(rng, 8));
            break;
    }
}

Bytes random_record(std::mt19937& rng, bool is_hevc) {
    // One record in six is empty and one in six is plain noise of up to 40 bytes. The rest are
    // built in the proper layout and then passed to mutate().
    const int choice = static_cast<int>(rng() % 6);
    if (choice == 0) return {};
    if (choice == 1) return random_bytes(rng, 40);
    const int len_size = 1 + static_cast<int>(rng() % 4);
    Bytes r;
    if (is_hevc) {
        std::vector<HvccArray> arrays;
        for (int a = static_cast<int>(rng() % 4); a > 0; --a) {
            // Types run from 32 to 39, so other types turn up beside the parameter sets and the
            // SEI.
            HvccArray array{static_cast<uint8_t>(32 + rng() % 8), {}};
            for (int u = static_cast<int>(rng() % 3); u > 0; --u)
                array.units.push_back(random_bytes(rng, 60));
            arrays.push_back(array);
        }
        r = hvcc(len_size, arrays);
    } else {
        std::vector<Bytes> sps, pps;
        for (int u = static_cast<int>(rng() % 3); u > 0; --u) sps.push_back(random_bytes(rng, 60));
        for (int u = static_cast<int>(rng() % 3); u > 0; --u) pps.push_back(random_bytes(rng, 20));
        r = avcc(len_size, sps, pps);
    }
    mutate(rng, r);
    return r;
}

TEST(StartCodeProperty, RandomRecordsAndPacketsStayWithinTheSizeRules) {
    // The fixed seed makes a failing iteration come back on the next run. This holds for one
    // standard library, as the results of uniform_int_distribution may differ between libraries.
    std::mt19937 rng(20240611);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const bool is_hevc = rng() % 2 == 1;
        const Bytes record = random_record(rng, is_hevc);
        FakeStream f(is_hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, record, Padding::none);
        // One to four packets share a stream, so the flag, the length size and the buffer carry
        // over from one to the next.
        for (int n = static_cast<int>(1 + rng() % 4); n > 0; --n) {
            Bytes packet =
                rng() % 3 == 0 ? random_bytes(rng, 600) : random_units(rng, 1 + static_cast<int>(rng() % 4));
            mutate(rng, packet);
            if (rng() % 5 == 0) f.flush();
            // Has to be read before packing, which may set the flag. A change from 0 to 1 is how
            // the size limit below knows that this packet may hold parameter sets.
            const int ps_before = f.s.ps_sent;
            const Packed p = f.pack(packet);
            // The checks inside pack() do not end the test when they fail, so this stops at the
            // first bad iteration and names it.
            ASSERT_FALSE(::testing::Test::HasFailure()) << "iteration " << iteration;
            // The size rule below is about repacked output. For an untouched packet, pack() has
            // already compared the sizes.
            if (p.is_raw) continue;
            const int len_size = f.s.nal_len_size;
            ASSERT_GE(len_size, 1);
            ASSERT_LE(len_size, 4);
            // Each unit of L + n packet bytes becomes 4 + n bytes; each
            // parameter set of 2 + n record bytes becomes 4 + n bytes.
            const size_t ps_allowed = ps_before == 0 && f.s.ps_sent == 1 ? 2 * record.size() : 0;
            // Both sides are multiplied by the length size L to avoid a division. A unit gives (4
            // + n) * L, which is at most 4 * (L + n) because L is at most 4; an empty unit with L
            // = 1 meets the limit exactly, 4 against 4. A parameter set gives 4 + n, at most twice
            // its 2 + n record bytes. A packet copied unchanged fits as well.
            ASSERT_LE(static_cast<size_t>(p.size) * len_size, ps_allowed * len_size + 4 * packet.size())
                << "iteration " << iteration << " packet " << packet.size() << " record " << record.size();
        }
    }
}

// ---- real clips: the repacked stream decodes like the original -----------------------

struct FrameSums {
    // One checksum per picture, in the order the decoder gives them out. Comparing two lists
    // therefore compares the number, order and contents of the pictures at once.
    std::vector<unsigned long> sums;
    bool ok = true;
};

void receive_all(AVCodecContext* dec, AVFrame* frame, FrameSums* out) {
    // Takes every picture that is ready and stops at the first nonzero return, which normally
    // means that the decoder wants more input or has reached the end. Emptying it after each
    // packet keeps the next send from being refused.
    while (avcodec_receive_frame(dec, frame) == 0) {
        const auto fmt = static_cast<AVPixelFormat>(frame->format);
        // An alignment of 1 packs the rows without gaps. The padding at the end of a frame's rows
        // is not picture data and could differ between two decodes, so it must stay out of the
        // checksum.
        const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
        std::vector<uint8_t> pixels(static_cast<size_t>(size > 0 ? size : 0));
        if (size <= 0 || av_image_copy_to_buffer(pixels.data(), size, frame->data, frame->linesize, fmt,
                                                 frame->width, frame->height, 1) < 0) {
            out->ok = false;
        }
        // 1 is the usual starting value of Adler-32. A picture that could not be copied still adds
        // an entry, but the cleared flag has already marked the run as failed.
        out->sums.push_back(av_adler32_update(1, pixels.data(), pixels.size()));
        av_frame_unref(frame);
    }
}

// Decodes every video packet of `path`: as the container has them (with the
// record), or repacked by a stream record, to a decoder that gets no
// extradata at all. `raw_packets` counts packets handed out as they came.
FrameSums decode_clip(const std::string& path, bool repacked, int* raw_packets) {
    FrameSums result;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        // Nothing to close here: avformat_open_input frees the context itself when it fails.
        result.ok = false;
        return result;
    }
    const int index = avformat_find_stream_info(fmt, nullptr) >= 0
                          ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    AVCodecContext* dec = nullptr;
    if (index >= 0) {
        AVStream* st = fmt->streams[index];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        // The repacked run skips this, so its decoder has no configuration record and depends on
        // the parameter sets written into the first packet. If they were left out or damaged,
        // decoding would fail or the pictures would differ.
        if (dec && !repacked) avcodec_parameters_to_context(dec, st->codecpar);
        // Must be set before avcodec_open2, which reads it. One thread keeps the decoder's output
        // simple to follow and to repeat.
        if (dec) dec->thread_count = 1;
        // avcodec_free_context accepts a null context and nulls the pointer, so no stream, no
        // decoder and a failed open all end up in the single check below.
        if (!dec || avcodec_open2(dec, codec, nullptr) < 0) avcodec_free_context(&dec);
    }
    if (!dec) {
        result.ok = false;
        avformat_close_input(&fmt);
        return result;
    }
    // One state serves the whole clip, so the parameter sets go out with the first packet and the
    // buffer is reused after that.
    vorn_annexb s{};
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    AVPacket* pkt = av_packet_alloc();
    AVPacket* sent = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index) {
            if (repacked) {
                const uint8_t* data = nullptr;
                int64_t size = 0;
                repack(&s, par, pkt, &data, &size);
                if (data == pkt->data) ++*raw_packets;
                // The sample is copied into a packet of its own, since av_new_packet adds the
                // zeroed padding that decoders need behind their input and the repacking buffer is
                // used again for the next packet.
                av_new_packet(sent, static_cast<int>(size));
                if (size > 0) memcpy(sent->data, data, static_cast<size_t>(size));
                // Has to come after av_new_packet, which resets the fields. It carries over the
                // timestamps and flags, and leaves the data and size just set alone.
                av_packet_copy_props(sent, pkt);
            } else {
                // Takes a reference to the container's packet without changing it; this run is the
                // reference for the other.
                av_packet_ref(sent, pkt);
            }
            // A refused packet marks the run as failed but does not end it, so the cleanup below
            // is still reached.
            if (avcodec_send_packet(dec, sent) < 0) result.ok = false;
            av_packet_unref(sent);
            receive_all(dec, frame, &result);
        }
        av_packet_unref(pkt);
    }
    // A null packet tells the decoder that the input has ended. Pictures it held back for
    // reordering come out now; without this step the last ones would be absent from the list.
    avcodec_send_packet(dec, nullptr);
    receive_all(dec, frame, &result);
    av_frame_free(&frame);
    av_packet_free(&sent);
    av_packet_free(&pkt);
    vorn_annexb_free(&s);
    avcodec_free_context(&dec);
    // Closed last, because `par` and the stream belong to this context and are used throughout the
    // loop.
    avformat_close_input(&fmt);
    return result;
}

struct ClipCase {
    const char* name;
    const char* file;
    // Picks the check on the raw count: such packets must be handed out by pointer, while packets
    // from the other clips must all go through the buffer.
    bool already_start_coded;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class StartCodeClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(StartCodeClip, RepackedPacketsDecodeToTheSamePictures) {
    const ClipCase& c = GetParam();
    const std::string path = vt::media(c.file);
    // Reports an absent clip by its path, so that it is not taken for a decoding failure.
    ASSERT_FALSE(vt::read_file(path).empty()) << path << " was not generated";
    // The reference run never touches its counter, as packets are counted only when they are
    // repacked.
    int raw = 0, unused = 0;
    const FrameSums reference = decode_clip(path, false, &unused);
    const FrameSums repacked = decode_clip(path, true, &raw);
    ASSERT_TRUE(reference.ok);
    ASSERT_TRUE(repacked.ok);
    // Two empty lists would compare equal, so the comparison counts for something only once the
    // reference is known to hold pictures.
    ASSERT_GT(reference.sums.size(), 10u);
    EXPECT_EQ(repacked.sums, reference.sums);
    if (c.already_start_coded) {
        EXPECT_GT(raw, 10) << "start-code packets go out as they came";
    } else {
        // One packet handed out by pointer would mean that length prefixes reached a decoder with
        // no record to read them by.
        EXPECT_EQ(raw, 0);
    }
}

// MP4 and Matroska store length-prefixed units with a configuration record, one clip for each
// record type. The transport stream carries start codes already and covers the path without a
// copy.
const ClipCase kClips[] = {
    {"H264InMp4", "h264.mp4", false},
    {"H264InTransportStream", "h264.ts", true},
    {"HevcInMatroska", "hevc.mkv", false},
};

INSTANTIATE_TEST_SUITE_P(, StartCodeClip, ::testing::ValuesIn(kClips), case_name<ClipCase>);

}  // namespace
