// base, still images: BGRA pictures written as PNG (stored deflate
// blocks, no compression library) or BMP.
// Uses nothing of the other areas.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn.h"
#include "base/image.h"

namespace {

// The CRC-32 of ISO 3309 that PNG uses (reflected polynomial 0xEDB88320).
// The table is fixed at build time, so writers on different threads share
// it with no construction to race on.
constexpr std::array<uint32_t, 256> make_crc32_tab() {
    std::array<uint32_t, 256> tab{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tab[n] = c;
    }
    return tab;
}
constexpr std::array<uint32_t, 256> crc32_tab = make_crc32_tab();
static_assert(crc32_tab[1] == 0x77073096u && crc32_tab[255] == 0x2D02EF8Du);

// Continues a CRC over more bytes; start with 0xFFFFFFFF, complement at the end.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) crc = crc32_tab[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The most bytes one stored deflate block holds (its LEN field is 16 bits).
constexpr uint64_t kStoredBlockMax = 65535;
// A PNG chunk's length field may not exceed 2^31 - 1.
constexpr uint64_t kChunkMax = 0x7FFFFFFF;
constexpr size_t kBmpHeaderSize = 54;

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    put_le16(p, v & 0xFFFF);
    put_le16(p + 2, v >> 16);
}

bool write_all(FILE* f, const void* data, size_t size) { return size == 0 || fwrite(data, 1, size, f) == size; }

// One chunk: length, type, data, CRC over type and data. The CRC runs over
// the type and then the data in place, so the image data is never copied a
// second time. 0, or -1 when a write comes up short.
int png_chunk(FILE* f, const char* type, const uint8_t* data, uint32_t length) {
    uint8_t head[8];
    put_be32(head, length);
    memcpy(head + 4, type, 4);
    uint32_t crc = crc32_update(0xFFFFFFFFu, head + 4, 4);
    crc = crc32_update(crc, data, length);
    uint8_t tail[4];
    put_be32(tail, ~crc);
    if (!write_all(f, head, sizeof head) || !write_all(f, data, length) || !write_all(f, tail, sizeof tail)) return -1;
    return 0;
}

// Byte counts of a picture, in 64 bits so that no product can wrap.
struct ImageSizes {
    uint64_t row_bytes;  // width x 4
    uint64_t png_data;   // height x (width x 4 + 1): the filtered image data
    uint64_t zlib;       // the block the zlib stream is assembled in
    uint64_t bmp_file;   // 54 + width x 4 x height
};

ImageSizes image_sizes(int width, int height) {
    ImageSizes s;
    const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
    s.row_bytes = w * 4;
    s.png_data = h * (s.row_bytes + 1);
    s.zlib = s.png_data + s.png_data / kStoredBlockMax * 5 + 64;
    s.bmp_file = kBmpHeaderSize + s.row_bytes * h;
    return s;
}

// The picture's rows top to bottom, each a filter byte 0 and the pixels as
// R, G, B, A.
void fill_png_data(uint8_t* out, const uint8_t* pixels, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = pixels + static_cast<ptrdiff_t>(y) * stride;
        *out++ = 0;
        for (int x = 0; x < width; ++x, src += 4, out += 4) {
            out[0] = src[2];
            out[1] = src[1];
            out[2] = src[0];
            out[3] = src[3];
        }
    }
}

// Header 0x78 0x01, stored blocks of at most 65,535 bytes, Adler-32 of the
// data big-endian. `out` holds at least image_sizes().zlib bytes; answers the
// stream's length.
uint64_t fill_zlib(uint8_t* out, const uint8_t* data, uint64_t size) {
    uint8_t* p = out;
    *p++ = 0x78;
    *p++ = 0x01;
    uint64_t done = 0;
    do {
        const uint64_t piece = size - done < kStoredBlockMax ? size - done : kStoredBlockMax;
        const bool is_last = done + piece == size;
        *p++ = is_last ? 1 : 0;
        put_le16(p, static_cast<uint32_t>(piece));
        put_le16(p + 2, static_cast<uint32_t>(~piece & 0xFFFF));
        p += 4;
        memcpy(p, data + done, piece);
        p += piece;
        done += piece;
    } while (done < size);
    put_be32(p, vorn_adler32(data, size));
    p += 4;
    return static_cast<uint64_t>(p - out);
}

int write_png(const char* path, const uint8_t* pixels, int width, int height, int stride, const ImageSizes& sizes) {
    FILE* f = fopen(path, "wb");
    if (!f) return VORN_E_NOT_FOUND;

    auto* data = static_cast<uint8_t*>(malloc(sizes.png_data));
    if (!data) {
        fclose(f);
        return VORN_E_NOMEM;
    }
    fill_png_data(data, pixels, width, height, stride);
    auto* zlib = static_cast<uint8_t*>(malloc(sizes.zlib));
    if (!zlib) {
        free(data);
        fclose(f);
        return VORN_E_NOMEM;
    }
    const uint64_t zlib_len = fill_zlib(zlib, data, sizes.png_data);
    free(data);

    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t ihdr[13];
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // colour type: RGB with alpha
    ihdr[10] = 0;  // compression method
    ihdr[11] = 0;  // filter method
    ihdr[12] = 0;  // interlace method
    bool is_written = write_all(f, signature, sizeof signature) && png_chunk(f, "IHDR", ihdr, sizeof ihdr) == 0 &&
                      png_chunk(f, "IDAT", zlib, static_cast<uint32_t>(zlib_len)) == 0 &&
                      png_chunk(f, "IEND", nullptr, 0) == 0;
    free(zlib);
    // stdio keeps the last bytes buffered: a full disk shows only when they
    // are flushed at close, and a file cut short there is a short write too.
    if (fclose(f) != 0) is_written = false;
    return is_written ? VORN_OK : VORN_E_IO;
}

int write_bmp(const char* path, const uint8_t* pixels, int width, int height, int stride, const ImageSizes& sizes) {
    FILE* f = fopen(path, "wb");
    if (!f) return VORN_E_NOT_FOUND;

    uint8_t head[kBmpHeaderSize] = {'B', 'M'};
    put_le32(head + 2, static_cast<uint32_t>(sizes.bmp_file));
    put_le32(head + 6, 0);
    put_le32(head + 10, kBmpHeaderSize);
    put_le32(head + 14, 40);  // info header size
    put_le32(head + 18, static_cast<uint32_t>(width));
    put_le32(head + 22, static_cast<uint32_t>(height));  // positive: rows bottom-up
    put_le16(head + 26, 1);                              // planes
    put_le16(head + 28, 32);                             // bits per pixel
    put_le32(head + 30, 0);                              // uncompressed
    put_le32(head + 34, static_cast<uint32_t>(sizes.bmp_file - kBmpHeaderSize));
    put_le32(head + 38, 2835);  // 72 dpi as pixels per metre
    put_le32(head + 42, 2835);
    put_le32(head + 46, 0);
    put_le32(head + 50, 0);
    bool is_written = write_all(f, head, sizeof head);
    // Rows of width x 4 bytes need no padding to a multiple of 4.
    for (int y = height - 1; is_written && y >= 0; --y)
        is_written = write_all(f, pixels + static_cast<ptrdiff_t>(y) * stride, sizes.row_bytes);
    if (fclose(f) != 0) is_written = false;
    return is_written ? VORN_OK : VORN_E_IO;
}

// The part of the name from its last "." on decides: exactly ".bmp" or
// ".BMP" is a BMP; anything else, no dot included, a PNG.
bool names_bmp(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot && (strcmp(dot, ".bmp") == 0 || strcmp(dot, ".BMP") == 0);
}

}  // namespace

uint32_t vorn_adler32(const uint8_t* data, size_t size) {
    constexpr uint32_t kMod = 65521;
    // 5552 is the most bytes after which the sums still fit 32 bits unreduced.
    constexpr size_t kRun = 5552;
    uint32_t a = 1, b = 0;
    while (size > 0) {
        const size_t run = size < kRun ? size : kRun;
        for (size_t i = 0; i < run; ++i) {
            a += data[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
        data += run;
        size -= run;
    }
    return (b << 16) | a;
}

int vorn_write_png_or_bmp(const char* path, const uint8_t* pixels, int width, int height, int stride) {
    if (!path) return VORN_E_NOT_FOUND;
    // A picture the formats cannot hold is refused before any file exists.
    if (!pixels) return VORN_E_NOMEM;
    if (width <= 0 || height <= 0) return VORN_E_NOMEM;
    const ImageSizes sizes = image_sizes(width, height);
    if (stride <= 0 || static_cast<uint64_t>(stride) < sizes.row_bytes) return VORN_E_NOMEM;

    if (names_bmp(path)) {
        if (sizes.bmp_file > UINT32_MAX) return VORN_E_NOMEM;  // its size fields are 32 bits
        return write_bmp(path, pixels, width, height, stride, sizes);
    }
    // The zlib stream goes into one IDAT chunk, and it and the image data
    // are whole blocks in memory.
    if (sizes.zlib > kChunkMax || sizes.zlib > SIZE_MAX) return VORN_E_NOMEM;
    return write_png(path, pixels, width, height, stride, sizes);
}
