// The picture data goes in stored deflate blocks: valid zlib data that needs
// no compressor, so the hosts depend on nothing for it. The files come out
// about as large as the raw pixels, which for a contact sheet or a subtitle
// picture is a few megabytes at most.
#include "common/png_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/files.h"

namespace hosts {
namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
// Built by the compiler: no table to fill at run time, on any thread.
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// CRC-32 as PNG's chunks carry it; `crc` is the running value, started at
// 0xffffffff and inverted at the end by the caller.
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

void put_be32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Writes chunks to a file and remembers whether every write went through.
class PngChunkWriter {
  public:
    explicit PngChunkWriter(std::FILE* file) : file_(file) {}

    void write_signature() {
        static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        put(kSignature, sizeof kSignature);
    }

    void write_chunk(const char (&type)[5], const std::vector<uint8_t>& data) {
        std::vector<uint8_t> head;
        put_be32(head, static_cast<uint32_t>(data.size()));
        head.insert(head.end(), type, type + 4);
        put(head.data(), head.size());
        put(data.data(), data.size());
        uint32_t crc = crc_update(0xffffffffu, head.data() + 4, 4);
        crc = crc_update(crc, data.data(), data.size());
        std::vector<uint8_t> tail;
        put_be32(tail, crc ^ 0xffffffffu);
        put(tail.data(), tail.size());
    }

    bool is_ok() const { return is_ok_; }

  private:
    void put(const uint8_t* data, size_t size) {
        if (is_ok_ && size > 0 && std::fwrite(data, 1, size, file_) != size) is_ok_ = false;
    }

    std::FILE* file_;
    bool is_ok_ = true;
};

// The zlib stream of the picture's rows, one stored block per IDAT chunk, so
// that no more than a block is ever held.
class StoredZlibWriter {
  public:
    explicit StoredZlibWriter(PngChunkWriter& chunks) : chunks_(chunks) { block_.reserve(kBlockMax); }

    void append(const uint8_t* data, size_t size) {
        adler_update(data, size);
        while (size > 0) {
            const size_t room = kBlockMax - block_.size();
            const size_t take = std::min(room, size);
            block_.insert(block_.end(), data, data + take);
            data += take;
            size -= take;
            if (block_.size() == kBlockMax) emit_block(false);
        }
    }

    // The last block (empty when the data ended on a block's end) and the
    // Adler-32 of all the data.
    void finish() { emit_block(true); }

  private:
    static constexpr size_t kBlockMax = 65535;  // LEN is 16 bits

    void adler_update(const uint8_t* data, size_t size) {
        // 5552 bytes is the most that can be summed before the sums need
        // reducing to stay within 32 bits.
        constexpr uint32_t kModulus = 65521;
        while (size > 0) {
            const size_t run = std::min<size_t>(size, 5552);
            for (size_t i = 0; i < run; ++i) {
                adler_a_ += data[i];
                adler_b_ += adler_a_;
            }
            adler_a_ %= kModulus;
            adler_b_ %= kModulus;
            data += run;
            size -= run;
        }
    }

    void emit_block(bool is_final) {
        std::vector<uint8_t> data;
        data.reserve(block_.size() + 11);
        if (is_first_) {
            // Deflate with a 32 KiB window; 0x7801 is a multiple of 31, as
            // the header check asks.
            data.push_back(0x78);
            data.push_back(0x01);
            is_first_ = false;
        }
        const auto length = static_cast<uint16_t>(block_.size());
        const auto inverse = static_cast<uint16_t>(~length);
        data.push_back(is_final ? 0x01 : 0x00);  // BFINAL, BTYPE 00: stored
        data.push_back(static_cast<uint8_t>(length));
        data.push_back(static_cast<uint8_t>(length >> 8));
        data.push_back(static_cast<uint8_t>(inverse));
        data.push_back(static_cast<uint8_t>(inverse >> 8));
        data.insert(data.end(), block_.begin(), block_.end());
        if (is_final) put_be32(data, (adler_b_ << 16) | adler_a_);
        chunks_.write_chunk("IDAT", data);
        block_.clear();
    }

    PngChunkWriter& chunks_;
    std::vector<uint8_t> block_;
    bool is_first_ = true;
    uint32_t adler_a_ = 1;
    uint32_t adler_b_ = 0;
};

int channels_of(PngPicture::Layout layout) {
    switch (layout) {
        case PngPicture::Layout::kRgb:
            return 3;
        case PngPicture::Layout::kRgba:
            return 4;
        case PngPicture::Layout::kPalette:
            return 1;
    }
    return 0;
}

// PLTE and tRNS of a paletted picture: as many entries as its palette or its
// highest index needs (PNG refuses an index past the palette), the entries
// past the given ones transparent black; tRNS only as long as the last
// entry that is not opaque.
void write_palette(PngChunkWriter& chunks, const PngPicture& picture) {
    int count = std::clamp(picture.palette ? picture.palette_count : 0, 0, 256);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.rows + static_cast<size_t>(y) * picture.stride;
        for (int x = 0; x < picture.width; ++x) count = std::max(count, row[x] + 1);
    }
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> alpha;
    size_t alpha_used = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t argb = i < picture.palette_count && picture.palette ? picture.palette[i] : 0;
        rgb.push_back(static_cast<uint8_t>(argb >> 16));
        rgb.push_back(static_cast<uint8_t>(argb >> 8));
        rgb.push_back(static_cast<uint8_t>(argb));
        alpha.push_back(static_cast<uint8_t>(argb >> 24));
        if (alpha.back() != 0xff) alpha_used = alpha.size();
    }
    chunks.write_chunk("PLTE", rgb);
    alpha.resize(alpha_used);
    if (!alpha.empty()) chunks.write_chunk("tRNS", alpha);
}

}  // namespace

std::string write_png(const PngPicture& picture, const char* path) {
    const int channels = channels_of(picture.layout);
    const size_t row_bytes = static_cast<size_t>(picture.width) * static_cast<size_t>(channels);
    if (picture.width <= 0 || picture.height <= 0 || !picture.rows || picture.stride < row_bytes)
        return "no picture to write";

    std::FILE* file = std::fopen(path, "wb");
    if (!file) return std::strerror(errno);
    PngChunkWriter chunks(file);
    chunks.write_signature();
    std::vector<uint8_t> header;
    put_be32(header, static_cast<uint32_t>(picture.width));
    put_be32(header, static_cast<uint32_t>(picture.height));
    constexpr uint8_t kColourType[] = {2, 6, 3};  // by Layout: truecolour, with alpha, indexed
    header.push_back(8);                          // bits per sample
    header.push_back(kColourType[static_cast<int>(picture.layout)]);
    header.push_back(0);  // deflate
    header.push_back(0);  // adaptive filtering, every row with filter 0 (none)
    header.push_back(0);  // not interlaced
    chunks.write_chunk("IHDR", header);
    if (picture.layout == PngPicture::Layout::kPalette) write_palette(chunks, picture);
    StoredZlibWriter zlib(chunks);
    for (int y = 0; y < picture.height && chunks.is_ok(); ++y) {
        constexpr uint8_t kFilterNone = 0;
        zlib.append(&kFilterNone, 1);
        zlib.append(picture.rows + static_cast<size_t>(y) * picture.stride, row_bytes);
    }
    zlib.finish();
    chunks.write_chunk("IEND", {});
    const bool is_written = chunks.is_ok();
    const bool is_closed = std::fclose(file) == 0;
    if (is_written && is_closed) return "";
    // A cut picture is worse than none: a viewer may show it as complete.
    std::remove(path);
    return write_failure_reason(path);
}

}  // namespace hosts
