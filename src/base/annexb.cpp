// base, start-code repacking of H.264 and HEVC packets.
//
// MP4 and Matroska store these codecs as NAL units behind big-endian length
// prefixes of 1 to 4 bytes, with the parameter sets apart in the decoder
// configuration record (avcC or hvcC) of the extradata. Host decoders want
// every unit behind 00 00 00 01 and the parameter sets in the stream, so each
// packet is rewritten into the stream's repacking buffer, with the parameter
// sets in front of the first packet after a flush.
//
// Nothing here fails the call. A malformed record or packet yields what could
// be read (every walk stops at the first entry or unit that does not fit),
// and a failed allocation hands out the packet as it came. The buffer is
// reused from packet to packet and only grows, so the steady state allocates
// nothing. Uses nothing of the other areas.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/annexb.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Headroom past a unit's bytes when the buffer grows for it, so the next
// start code rarely needs another step.
constexpr size_t kUnitSlack = 12;

// The smallest hvcC record that reaches its array count (byte 22).
constexpr size_t kHvccMinSize = 23;

uint32_t read_be(const uint8_t* p, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

size_t read_be16(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

// Makes the buffer at least `need` bytes, allocating exactly that many: the
// up-front reservations know how much a packet can take.
bool reserve_exact(vorn_annexb* s, size_t need) {
    if (s->buf && s->cap >= need) return true;
    void* grown = realloc(s->buf, need);
    if (!grown) return false;  // the old buffer stays, still owned by the stream
    s->buf = static_cast<uint8_t*>(grown);
    s->cap = need;
    return true;
}

// Makes the buffer at least `need` bytes by doubling (from 1024 when there is
// none), for output the reservation did not foresee: short length prefixes
// turn into longer start codes.
bool grow_for(vorn_annexb* s, size_t need) {
    if (s->buf && s->cap >= need) return true;
    size_t cap = s->buf && s->cap ? s->cap : 1024;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) return false;
        cap *= 2;
    }
    return reserve_exact(s, cap);
}

// Appends 00 00 00 01 and `n` bytes at *out.
bool put_unit(vorn_annexb* s, size_t* out, const uint8_t* bytes, size_t n) {
    if (!grow_for(s, *out + n + kUnitSlack)) return false;
    memcpy(s->buf + *out, kStartCode, sizeof kStartCode);
    if (n) memcpy(s->buf + *out + sizeof kStartCode, bytes, n);
    *out += sizeof kStartCode + n;
    return true;
}

// Rewrites the packet's length-prefixed units after the *out bytes already in
// the buffer. Stops at the first unit whose declared length runs past the
// packet; that unit and every byte after it are left out, as are trailing
// bytes shorter than a prefix. False when the buffer could not grow.
bool walk_units(vorn_annexb* s, const uint8_t* pkt, size_t size, int len_size, size_t* out) {
    const size_t width = static_cast<size_t>(len_size);
    size_t pos = 0;
    while (size - pos >= width) {
        const size_t n = read_be(pkt + pos, len_size);
        const size_t d = pos + width;
        if (n > size - d) break;
        if (!put_unit(s, out, pkt + d, n)) return false;
        pos = d + n;
    }
    return true;
}

// True when the length prefixes tile the packet exactly, up to its last byte.
bool units_tile_packet(const uint8_t* pkt, size_t size, int len_size) {
    const size_t width = static_cast<size_t>(len_size);
    size_t pos = 0;
    while (size - pos >= width) {
        const size_t n = read_be(pkt + pos, len_size);
        const size_t d = pos + width;
        if (n > size - d) return false;
        pos = d + n;
    }
    return pos == size;
}

bool begins_with_start_code(const uint8_t* p, size_t size) {
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return true;
    return size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// The bytes the parameter sets of an avcC record may take in start-code
// form. An entry whose bytes run past the record still counts: this only
// sizes the reservation, and emitting checks every entry again.
size_t avcc_estimate(const uint8_t* ed, size_t ed_size) {
    size_t total = 0;
    const int sps_count = ed[5] & 31;
    size_t pos = 6;
    for (int i = 0; i < sps_count; ++i) {
        if (pos + 2 > ed_size) break;
        const size_t n = read_be16(ed + pos);
        total += n + 4;
        pos += 2 + n;
    }
    if (pos + 1 <= ed_size && ed[pos] != 0 && pos + 3 <= ed_size) {
        const int pps_count = ed[pos];
        size_t at = pos + 1;
        for (int i = 0; i < pps_count; ++i) {
            const size_t n = read_be16(ed + at);
            total += n + 4;
            at += 2 + n;
            if (at + 2 > ed_size) break;
        }
    }
    return total;
}

// Writes the sequence, then the picture parameter sets of an avcC record.
bool avcc_emit(vorn_annexb* s, const uint8_t* ed, size_t ed_size, size_t* out) {
    const int sps_count = ed[5] & 31;
    size_t pos = 6;
    for (int i = 0; i < sps_count; ++i) {
        if (pos + 2 > ed_size) break;
        const size_t n = read_be16(ed + pos);
        if (pos + 2 + n > ed_size) {
            // A cut-off entry: its bytes begin where the count is looked for.
            pos += 2;
            break;
        }
        if (!put_unit(s, out, ed + pos + 2, n)) return false;
        pos += 2 + n;
    }
    if (pos >= ed_size) return true;
    const int pps_count = ed[pos];
    size_t at = pos + 1;
    for (int i = 0; i < pps_count; ++i) {
        if (at + 2 > ed_size) break;
        const size_t n = read_be16(ed + at);
        if (at + 2 + n > ed_size) break;
        if (!put_unit(s, out, ed + at + 2, n)) return false;
        at += 2 + n;
    }
    return true;
}

// Calls visit(bytes, n) for every NAL unit of the arrays of an hvcC record
// (at least kHvccMinSize bytes), in record order: VPS, SPS, PPS and any SEI
// alike. Byte 22 is the array count; each array is a type byte, a 16-bit
// unit count, then units of a 16-bit length and their bytes. Reading stops
// at the first array head or unit that does not fit in the record. False
// only when visit says so.
template <typename Visit>
bool hvcc_for_each_unit(const uint8_t* ed, size_t ed_size, Visit&& visit) {
    const int arrays = ed[22];
    size_t pos = kHvccMinSize;
    for (int a = 0; a < arrays; ++a) {
        if (pos + 3 > ed_size) return true;
        const size_t units = read_be16(ed + pos + 1);
        pos += 3;
        for (size_t u = 0; u < units; ++u) {
            if (pos + 2 > ed_size) return true;
            const size_t n = read_be16(ed + pos);
            if (pos + 2 + n > ed_size) return true;
            if (!visit(ed + pos + 2, n)) return false;
            pos += 2 + n;
        }
    }
    return true;
}

void hand_out_buffer(const vorn_annexb* s, size_t out, const uint8_t** data, int64_t* size) {
    *data = s->buf;
    *size = static_cast<int64_t>(out);
}

// Parameter sets already sent, or no usable record: the packet's units alone.
void pack_plain(vorn_annexb* s, const uint8_t* pkt, size_t size, const uint8_t** data, int64_t* out_size) {
    if (s->nal_len_size <= 0 || s->nal_len_size > 4) s->nal_len_size = 4;
    const int len_size = s->nal_len_size;
    // Enough for 4-byte prefixes, where the output never outgrows the input.
    if (!reserve_exact(s, size + size / 4 + 16)) return;
    size_t out = 0;
    if (static_cast<size_t>(len_size) <= size && !walk_units(s, pkt, size, len_size, &out)) return;
    if (out == 0) {
        // Not even one whole unit: better the bytes as they are than nothing.
        if (size) memcpy(s->buf, pkt, size);
        out = size;
    }
    hand_out_buffer(s, out, data, out_size);
}

// First packet after a flush: the record's parameter sets, then the packet's
// units.
void pack_with_record(vorn_annexb* s, bool is_hevc, const uint8_t* ed, size_t ed_size, const uint8_t* pkt,
                      size_t size, const uint8_t** data, int64_t* out_size) {
    const int len_size = (ed[is_hevc ? 21 : 4] & 3) + 1;
    s->nal_len_size = len_size;

    size_t ps_bytes = 0;
    if (is_hevc) {
        hvcc_for_each_unit(ed, ed_size, [&](const uint8_t*, size_t n) {
            ps_bytes += n + 4;
            return true;
        });
    } else {
        ps_bytes = avcc_estimate(ed, ed_size);
    }
    if (!reserve_exact(s, ps_bytes + size + 16)) return;

    size_t out = 0;
    const bool emitted =
        is_hevc ? hvcc_for_each_unit(
                      ed, ed_size, [&](const uint8_t* unit, size_t n) { return put_unit(s, &out, unit, n); })
                : avcc_emit(s, ed, ed_size, &out);
    if (!emitted) return;  // nothing handed out yet: the next packet tries again
    // Set before the walk: should the walk fall back to the raw packet, the
    // parameter sets are not offered again before the next flush.
    s->ps_sent = 1;
    if (static_cast<size_t>(len_size) <= size && !walk_units(s, pkt, size, len_size, &out)) return;
    // Also when out is 0 (no parameter sets, no whole unit): an empty sample.
    hand_out_buffer(s, out, data, out_size);
}

}  // namespace

void vorn_annexb_pack(vorn_annexb* s, bool is_hevc, const uint8_t* extradata, size_t extradata_size,
                      const uint8_t* packet, int64_t packet_size, const uint8_t** data, int64_t* size) {
    if (!data || !size) return;
    // The raw packet, unless a rewrite below succeeds.
    *data = packet;
    *size = packet_size;
    if (!s || packet_size < 0 || (!packet && packet_size > 0)) return;

    const uint8_t* pkt = packet;
    const size_t pkt_size = static_cast<size_t>(packet_size);
    const uint8_t* ed = extradata_size > 0 ? extradata : nullptr;
    const size_t ed_size = ed ? extradata_size : 0;
    // Deliberate exception to the rewrite: streams already in start-code form
    // (MPEG-TS and raw elementary streams) go out as they came. Their
    // extradata holds start-code units instead of a configuration record,
    // and reading their packets as length-prefixed would corrupt every one.
    // A record opens with its version byte, 1 (0 in some early HEVC files,
    // whose next byte, the profile, is not 0 in practice), so a leading
    // 00 00 01 or 00 00 00 01 tells the forms apart.
    if (begins_with_start_code(ed, ed_size)) return;
    const bool has_record = ed_size > 7 && (!is_hevc || ed_size >= kHvccMinSize);
    if (!s->ps_sent && has_record) {
        pack_with_record(s, is_hevc, ed, ed_size, pkt, pkt_size, data, size);
        return;
    }
    // Without a record, the packet itself tells the forms apart. A 4-byte
    // prefix of a 256 to 511 byte unit also reads 00 00 01, so a packet whose
    // prefixes tile it exactly is taken as length-prefixed; start-code bytes
    // practically never tile that way.
    if (!has_record && begins_with_start_code(pkt, pkt_size) &&
        !units_tile_packet(pkt, pkt_size,
                           s->nal_len_size > 0 && s->nal_len_size <= 4 ? s->nal_len_size : 4)) {
        return;
    }
    pack_plain(s, pkt, pkt_size, data, size);
}

void vorn_annexb_free(vorn_annexb* s) {
    free(s->buf);
    *s = vorn_annexb{};
}
