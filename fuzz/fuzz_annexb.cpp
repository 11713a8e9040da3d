// Fuzz target: start-code repacking of H.264 and HEVC packets
// (vorn_annexb_pack) over arbitrary decoder configuration records and
// packets.
//
// Input: byte 0 chooses the codec (bit 0: HEVC) and how often the stream is
// flushed (bits 1-3: the parameter sets are asked for again every N+1
// packets); bytes 1-2 give the record's length; then the record; the rest is
// cut into packets, each led by one length byte.
//
// Asserts: no crash and no sanitizer report (the record and every packet are
// allocated at their exact size, so a read one byte past either shows);
// every sample either is the packet itself, unchanged, or lies inside the
// stream's repacking buffer; a sample in the buffer is a sequence of
// start-code units: empty, or beginning with 00 00 01 or 00 00 00 01 (what
// follows a start code up to the next one is that unit's bytes), except
// for the one deliberate fallback of a packet without parameter sets in
// front (no usable record, or they were sent) that holds not one whole
// length-prefixed unit, whose bytes are copied unchanged; a sample is never
// longer than the parameter sets (at most twice the record) plus four bytes
// per length prefix of the packet.
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include "base/annexb.h"

namespace {

bool begins_with_start_code(const uint8_t* p, int64_t size) {
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return true;
    return size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool hevc = data[0] & 1;
    const int flush_every = ((data[0] >> 1) & 7) + 1;
    size_t record = static_cast<size_t>(data[1]) << 8 | data[2];
    const uint8_t* p = data + 3;
    size_t left = size - 3;
    if (record > left) record = left;

    // Exactly the record's bytes, no padding: an over-read shows at once.
    uint8_t* extradata = record > 0 ? static_cast<uint8_t*>(malloc(record)) : nullptr;
    FUZZ_CHECK(record == 0 || extradata);
    if (record > 0) memcpy(extradata, p, record);
    p += record;
    left -= record;

    vorn_annexb s{};
    for (int n = 0; left > 0; ++n) {
        const size_t len = p[0] < left - 1 ? p[0] : left - 1;
        uint8_t* bytes = static_cast<uint8_t*>(malloc(len ? len : 1));
        FUZZ_CHECK(bytes);
        memcpy(bytes, p + 1, len);
        if (n % flush_every == 0) vorn_annexb_restart(&s);
        const bool has_record = record > 7 && (!hevc || record >= 23);
        const bool plain = !has_record || s.ps_sent;
        const uint8_t* out = nullptr;
        int64_t out_size = -1;
        vorn_annexb_pack(&s, hevc, extradata, record, bytes, static_cast<int64_t>(len), &out, &out_size);
        FUZZ_CHECK(out_size >= 0);
        if (out != bytes) {
            FUZZ_CHECK(out == s.buf && static_cast<size_t>(out_size) <= s.cap);
            FUZZ_CHECK(out_size <= 2 * static_cast<int64_t>(record) + 4 * static_cast<int64_t>(len) + 16);
            const bool copied_whole = out_size == static_cast<int64_t>(len) && plain &&
                                      (len == 0 || memcmp(out, p + 1, len) == 0);
            FUZZ_CHECK(out_size == 0 || begins_with_start_code(out, out_size) || copied_whole);
        } else {
            FUZZ_CHECK(out_size == static_cast<int64_t>(len));
            FUZZ_CHECK(len == 0 || memcmp(out, p + 1, len) == 0);
        }
        volatile unsigned sum = 0;
        for (int64_t i = 0; i < out_size; ++i) sum = sum + out[i];
        free(bytes);
        p += 1 + len;
        left -= 1 + len;
    }
    vorn_annexb_free(&s);
    free(extradata);
    return 0;
}
