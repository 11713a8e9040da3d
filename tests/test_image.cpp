// The still-image writer: PNG files of stored deflate blocks checked byte by
// byte with the test's own CRC-32 and Adler-32 and decoded by the ffmpeg
// tool, BMP files laid out bottom-up, the choice of format by name, and the
// pictures and paths it refuses.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "test_support.h"

using vt::quoted;
using vt::read_file;

using vt::case_name;

namespace {

// symlink_status looks at the entry itself and does not follow links, so a dangling link counts as
// existing. The error_code overload reports a missing parent directory as "not found" instead of
// throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// A BGRA picture whose every byte differs from its neighbours, in rows of
// `stride` bytes; the bytes past width x 4 of each row are 0xEE.
struct Picture {
    // stride is in bytes and must be at least width x 4, because the constructor fills width x 4
    // bytes of every row without checking.
    int width, height, stride;
    std::vector<uint8_t> bytes;

    // A row_stride of 0 means tightly packed rows, so Picture(37, 23) gets a stride of 148.
    Picture(int w, int h, int row_stride = 0) : width(w), height(h), stride(row_stride ? row_stride : w * 4) {
        // The whole buffer is filled before the pixels are, so 0xEE survives only in the padding
        // and a writer that copies padding gives bytes that fail the comparisons.
        bytes.assign(static_cast<size_t>(stride) * static_cast<size_t>(h), 0xEE);
        // x counts bytes, not pixels, and the cast keeps the low 8 bits. In row 0, byte 3 is 21 +
        // 0 + 1 = 22 and byte 4, the first of the next pixel, is 28 + 3 + 1 = 32. Distinct
        // neighbours make swapped channels, shifted rows or flipped pictures visible.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * 4; ++x)
                bytes[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x)] =
                    static_cast<uint8_t>(x * 7 + y * 13 + (x >> 2) * 3 + 1);
    }
    // The rows without their extra bytes, as the ffmpeg tool hands back BGRA.
    std::vector<uint8_t> packed() const {
        std::vector<uint8_t> out;
        for (int y = 0; y < height; ++y) {
            // Both factors are widened before they are multiplied, so the row offset is not
            // computed in int.
            const auto* row = bytes.data() + static_cast<size_t>(y) * static_cast<size_t>(stride);
            out.insert(out.end(), row, row + width * 4);
        }
        return out;
    }
    // The PNG image data: per row a filter byte 0 and the pixels as R, G, B, A.
    std::vector<uint8_t> png_data() const {
        std::vector<uint8_t> out;
        for (int y = 0; y < height; ++y) {
            // The filter byte makes each row 1 + width x 4 bytes long: 21 bytes for a width of 5.
            out.push_back(0);
            const auto* row = bytes.data() + static_cast<size_t>(y) * static_cast<size_t>(stride);
            for (int x = 0; x < width; ++x) {
                const uint8_t* px = row + x * 4;
                // Memory holds B, G, R, A, so reading indices 2, 1, 0, 3 gives the order PNG
                // stores.
                out.insert(out.end(), {px[2], px[1], px[0], px[3]});
            }
        }
        return out;
    }
    int write(const std::string& path) const {
        // The format follows from the ending of `path`, so the same picture can be sent to either
        // writer by name alone.
        return vorn_write_png_or_bmp(path.c_str(), bytes.data(), width, height, stride);
    }
};

// The test's own checksums, bit by bit, independent of the writer's tables.
uint32_t ref_crc32(const uint8_t* data, size_t n) {
    // CRC-32 starts from all ones and is inverted at the end, so leading zero bytes still change
    // the result.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the bit about to be shifted out is 1 and zero otherwise,
        // so the polynomial is XORed in only for a 1 bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

uint32_t ref_adler32(const std::vector<uint8_t>& data) {
    // a starts at 1, so empty input gives 1. For "abc", a runs 98, 196, 295 and b runs 98, 294,
    // 589, which joins to 0x024D0127.
    uint32_t a = 1, b = 0;
    for (const uint8_t byte : data) {
        // Reducing after every byte keeps both sums below 65521, so they cannot overflow for input
        // of any length.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

uint32_t be32(const uint8_t* p) {
    // Each byte is cast before the shift. Without that it would be promoted to int, and a value of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

const uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// The chunks of a PNG file, each CRC checked; a failed check fails the test.
std::vector<Chunk> png_chunks(const std::vector<uint8_t>& file) {
    std::vector<Chunk> chunks;
    // The ASSERT macros only work in functions that return void, so the helpers here pair an
    // EXPECT with an early return. The caller gets whatever was parsed up to then.
    EXPECT_GE(file.size(), 8u);
    if (file.size() < 8) return chunks;
    EXPECT_EQ(0, memcmp(file.data(), kPngSignature, 8));
    size_t at = 8;
    // 12 bytes is the smallest chunk: a 4-byte length, a 4-byte type and a 4-byte CRC, with no
    // data.
    while (at + 12 <= file.size()) {
        const uint32_t length = be32(&file[at]);
        // The length comes from the file, so it is checked before any iterator or index is built
        // from it.
        if (at + 12 + length > file.size()) {
            ADD_FAILURE() << "chunk at " << at << " runs past the end";
            break;
        }
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        c.data.assign(file.begin() + static_cast<ptrdiff_t>(at + 8), file.begin() + static_cast<ptrdiff_t>(at + 8 + length));
        // The CRC covers the type and the data but not the length field, hence the start at offset
        // 4 and the size 4 + length.
        EXPECT_EQ(be32(&file[at + 8 + length]), ref_crc32(&file[at + 4], 4 + length)) << "CRC of " << c.type;
        chunks.push_back(std::move(c));
        at += 12 + length;
    }
    // After a break, or with fewer than 12 bytes left over, `at` stops short of the size and this
    // reports it.
    EXPECT_EQ(at, file.size()) << "bytes after the last chunk";
    return chunks;
}

struct StoredBlock {
    // The whole first byte of the block header is kept, not just its final bit. Tests compare it
    // with exactly 0 or 1, which also pins the two block type bits to 0, meaning stored.
    int final_byte;
    uint32_t length;
};

struct ZlibStream {
    std::vector<StoredBlock> blocks;
    std::vector<uint8_t> data;
    std::vector<uint8_t> adler;  // the 4 trailing bytes as written
};

// Takes a zlib stream of stored deflate blocks apart, checking the header
// and each NLEN.
ZlibStream parse_zlib(const std::vector<uint8_t>& z) {
    ZlibStream s;
    // The smallest stream is a 2-byte header, one 5-byte block header and the 4-byte Adler-32.
    EXPECT_GE(z.size(), 2u + 5u + 4u);
    if (z.size() < 11) return s;
    EXPECT_EQ(z[0], 0x78);
    // 0x78 announces deflate with a 32 KiB window. The second byte makes the pair a multiple of
    // 31, as zlib requires: 0x7801 = 30721 = 31 x 991.
    EXPECT_EQ(z[1], 0x01);
    size_t at = 2;
    for (;;) {
        if (at + 5 > z.size()) {
            ADD_FAILURE() << "block header runs past the end";
            return s;
        }
        // Stored blocks begin on a byte boundary, so the header can be read as bytes: the final
        // and type bits, then LEN and NLEN, both little-endian.
        const StoredBlock b{z[at], le16(&z[at + 1])};
        // The complement is taken in 32 bits, so the mask drops the upper half: a length of 65535
        // expects an NLEN of 0. The block is not in the list yet, so the size printed is its own
        // zero-based number.
        EXPECT_EQ(le16(&z[at + 3]), (~b.length) & 0xFFFF) << "NLEN of block " << s.blocks.size();
        at += 5;
        if (at + b.length > z.size()) {
            ADD_FAILURE() << "block runs past the end";
            return s;
        }
        s.data.insert(s.data.end(), z.begin() + static_cast<ptrdiff_t>(at), z.begin() + static_cast<ptrdiff_t>(at + b.length));
        at += b.length;
        s.blocks.push_back(b);
        // Only a block marked final ends the loop normally. A stream without one runs into the
        // header check above and fails there.
        if (b.final_byte != 0) break;
    }
    EXPECT_EQ(at + 4, z.size()) << "the Adler-32 must end the stream";
    if (at + 4 <= z.size()) s.adler.assign(z.begin() + static_cast<ptrdiff_t>(at), z.begin() + static_cast<ptrdiff_t>(at + 4));
    return s;
}

// zlib stores its Adler-32 most significant byte first, so tests compare against these bytes
// rather than a host integer.
std::vector<uint8_t> be_bytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// What the ffmpeg tool decodes the file to, as packed BGRA.
std::vector<uint8_t> ffmpeg_bgra(const std::string& path) {
    // Pixels arrive on standard output, so error text is discarded rather than mixed into them. A
    // failed decode then shows up as a mismatch with the expected bytes.
    const std::string out =
        vt::run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f rawvideo -pix_fmt bgra - 2>/dev/null");
    return {out.begin(), out.end()};
}

// The zlib stream of the file's single IDAT chunk.
ZlibStream png_stream(const std::string& path) {
    const auto chunks = png_chunks(read_file(path));
    EXPECT_EQ(chunks.size(), 3u);
    // An empty stream is returned when the chunk count is wrong, so chunks[1] is never read out of
    // range.
    if (chunks.size() != 3) return {};
    EXPECT_EQ(chunks[1].type, "IDAT");
    return parse_zlib(chunks[1].data);
}

// ---- PngImage ------------------------------------------------------------------

TEST(PngImage, DecodesToTheSourcePixels) {
    vt::ScratchDir dir("image");
    const Picture pic(37, 23);
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.png")), pic.packed());
}

TEST(PngImage, ChunksAreHeaderDataEndWithTheirCrc) {
    vt::ScratchDir dir("image");
    // A width of 300 needs two bytes, 1 x 256 + 44, so a wrong byte order in the header would
    // show.
    const Picture pic(300, 2);
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    const auto chunks = png_chunks(read_file(dir.file("shot.png")));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());
    // After width and height come bit depth 8, colour type 6 for RGBA, then compression, filter
    // and interlace methods, all 0.
    const std::vector<uint8_t> ihdr = {0, 0, 1, 44, 0, 0, 0, 2, 8, 6, 0, 0, 0};
    EXPECT_EQ(chunks[0].data, ihdr);
}

TEST(PngImage, ImageDataIsRgbaRowsAfterFilterByteZero) {
    vt::ScratchDir dir("image");
    const Picture pic(5, 3);
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    const ZlibStream z = png_stream(dir.file("shot.png"));
    ASSERT_EQ(z.data.size(), 3u * (5 * 4 + 1));
    EXPECT_EQ(z.data, pic.png_data());
    ASSERT_EQ(z.blocks.size(), 1u);
    EXPECT_EQ(z.blocks[0].final_byte, 1);
    EXPECT_EQ(z.adler, be_bytes(ref_adler32(z.data)));
}

TEST(PngImage, LargeImageDataSplitsIntoBlocksOf65535) {
    vt::ScratchDir dir("image");
    const Picture pic(128, 128);  // 128 x (128 x 4 + 1) = 65,664 bytes
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    const ZlibStream z = png_stream(dir.file("shot.png"));
    ASSERT_EQ(z.blocks.size(), 2u);
    EXPECT_EQ(z.blocks[0].length, 65535u);
    EXPECT_EQ(z.blocks[0].final_byte, 0);
    // 65,664 - 65,535 = 129 bytes are left for the second block.
    EXPECT_EQ(z.blocks[1].length, 129u);
    EXPECT_EQ(z.blocks[1].final_byte, 1);
    EXPECT_EQ(z.data, pic.png_data());
    EXPECT_EQ(z.adler, be_bytes(ref_adler32(z.data)));
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.png")), pic.packed());
}

TEST(PngImage, ImageDataOfExactly65535BytesIsOneFinalBlock) {
    vt::ScratchDir dir("image");
    // This is the exact limit of a 16-bit block length. A writer that closed only non-full blocks
    // would add an empty second block here.
    const Picture pic(64, 255);  // 255 x (64 x 4 + 1) = 65,535 bytes
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    const ZlibStream z = png_stream(dir.file("shot.png"));
    ASSERT_EQ(z.blocks.size(), 1u);
    EXPECT_EQ(z.blocks[0].length, 65535u);
    EXPECT_EQ(z.blocks[0].final_byte, 1);
    EXPECT_EQ(z.data, pic.png_data());
}

TEST(PngImage, ManyBlocksKeepTheirOrderAndChecksum) {
    vt::ScratchDir dir("image");
    const Picture pic(640, 360);  // 921,960 bytes: 15 blocks
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    const ZlibStream z = png_stream(dir.file("shot.png"));
    ASSERT_EQ(z.blocks.size(), 15u);
    // Writing the bound as i + 1 < size leaves out the last block, the only one that may be short
    // and final.
    for (size_t i = 0; i + 1 < z.blocks.size(); ++i) {
        EXPECT_EQ(z.blocks[i].length, 65535u);
        EXPECT_EQ(z.blocks[i].final_byte, 0);
    }
    // 360 x (640 x 4 + 1) = 921,960, and 14 full blocks take 917,490, so the last one holds 4,470
    // bytes.
    EXPECT_EQ(z.blocks.back().length, 921960u - 14u * 65535u);
    EXPECT_EQ(z.data, pic.png_data());
    EXPECT_EQ(z.adler, be_bytes(ref_adler32(z.data)));
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.png")), pic.packed());
}

TEST(PngImage, Adler32OfAbcIsWrittenAs024D0127) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(be_bytes(vorn_adler32(abc, 3)), (std::vector<uint8_t>{0x02, 0x4D, 0x01, 0x27}));
    // A null pointer is accepted with length 0 and gives the starting value of the checksum.
    EXPECT_EQ(vorn_adler32(nullptr, 0), 1u);
    // Long runs of 0xFF keep the sums reduced in time.
    const std::vector<uint8_t> ones(1 << 20, 0xFF);
    // Over 2^20 bytes of 0xFF an unreduced second sum would pass 32 bits many times, so a
    // reduction done too late gives a different result.
    EXPECT_EQ(vorn_adler32(ones.data(), ones.size()), ref_adler32(ones));
}

TEST(PngImage, TestCrcMatchesTheKnownCheckValue) {
    const char* digits = "123456789";
    // This checks the test's own reference, on which every chunk check above relies.
    EXPECT_EQ(ref_crc32(reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
}

TEST(PngImage, ExtraStrideBytesAreLeftOut) {
    vt::ScratchDir dir("image");
    // The stride is 128 bytes for 84 bytes of pixels, leaving 44 bytes of 0xEE in each row.
    const Picture pic(21, 9, 21 * 4 + 44);
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    const ZlibStream z = png_stream(dir.file("shot.png"));
    EXPECT_EQ(z.data, pic.png_data());
    EXPECT_EQ(z.data.size(), 9u * (21 * 4 + 1));
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.png")), pic.packed());
}

TEST(PngImage, OverwritesAnExistingFile) {
    vt::ScratchDir dir("image");
    // The old content is far longer than the new PNG, which takes only 136 bytes.
    vt::write_file(dir.file("shot.png"), std::string(100000, 'x'));
    const Picture pic(4, 4);
    ASSERT_EQ(pic.write(dir.file("shot.png")), VORN_OK);
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.png")), pic.packed());
}

// Writers on two threads at once build on the same checksum table and give
// the same bytes as a writer alone.
TEST(PngImage, TwoThreadsWritingAtOnceGiveIdenticalFiles) {
    vt::ScratchDir dir("image");
    const Picture pic(200, 150);
    // Each thread stores into its own element and only reads the shared picture. The results are
    // read after both joins.
    int results[2] = {-100, -100};
    std::thread first([&] { results[0] = pic.write(dir.file("a.png")); });
    std::thread second([&] { results[1] = pic.write(dir.file("b.png")); });
    first.join();
    second.join();
    EXPECT_EQ(results[0], VORN_OK);
    EXPECT_EQ(results[1], VORN_OK);
    // The lone file is written last. Written first, it would already have built the checksum table
    // before the two threads could meet over it.
    ASSERT_EQ(pic.write(dir.file("alone.png")), VORN_OK);
    const auto alone = read_file(dir.file("alone.png"));
    EXPECT_EQ(read_file(dir.file("a.png")), alone);
    EXPECT_EQ(read_file(dir.file("b.png")), alone);
    // Called for the checks inside it; the returned chunks are not needed.
    png_chunks(alone);
}

// ---- BmpImage --------------------------------------------------------------------

TEST(BmpImage, TwoByTwoIsSeventyBytesBottomRowFirst) {
    vt::ScratchDir dir("image");
    const Picture pic(2, 2);
    ASSERT_EQ(pic.write(dir.file("shot.bmp")), VORN_OK);
    const auto file = read_file(dir.file("shot.bmp"));
    // 14 bytes of file header, 40 of info header and 2 x 2 x 4 of pixels.
    ASSERT_EQ(file.size(), 70u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(le32(&file[2]), 70u);
    EXPECT_EQ(le32(&file[6]), 0u);
    // Pixels start right after both headers, 14 + 40 = 54.
    EXPECT_EQ(le32(&file[10]), 54u);
    EXPECT_EQ(le32(&file[14]), 40u);
    EXPECT_EQ(le32(&file[18]), 2u);
    // A positive height tells readers that the bottom row comes first.
    EXPECT_EQ(le32(&file[22]), 2u);
    EXPECT_EQ(le16(&file[26]), 1u);
    EXPECT_EQ(le16(&file[28]), 32u);
    EXPECT_EQ(le32(&file[30]), 0u);
    EXPECT_EQ(le32(&file[34]), 16u);
    // 2835 pixels per metre is about 72 per inch.
    EXPECT_EQ(le32(&file[38]), 2835u);
    EXPECT_EQ(le32(&file[42]), 2835u);
    EXPECT_EQ(le32(&file[46]), 0u);
    EXPECT_EQ(le32(&file[50]), 0u);
    // With a stride of 8, the second and last row of the picture starts at byte 8 and must be the
    // first in the file.
    const auto bottom = pic.bytes.begin() + 8, top = pic.bytes.begin();
    EXPECT_TRUE(std::equal(bottom, bottom + 8, file.begin() + 54));
    EXPECT_TRUE(std::equal(top, top + 8, file.begin() + 62));
}

TEST(BmpImage, DecodesToTheSourcePixels) {
    vt::ScratchDir dir("image");
    const Picture pic(33, 17);
    ASSERT_EQ(pic.write(dir.file("shot.bmp")), VORN_OK);
    EXPECT_EQ(read_file(dir.file("shot.bmp")).size(), 54u + 33u * 4u * 17u);
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.bmp")), pic.packed());
}

TEST(BmpImage, ExtraStrideBytesAreLeftOut) {
    vt::ScratchDir dir("image");
    const Picture pic(10, 6, 10 * 4 + 24);
    ASSERT_EQ(pic.write(dir.file("shot.bmp")), VORN_OK);
    const auto file = read_file(dir.file("shot.bmp"));
    ASSERT_EQ(file.size(), 54u + 10u * 4u * 6u);
    const auto packed = pic.packed();
    for (int row = 0; row < 6; ++row) {
        // File row 0 comes from source row 5 and file row 5 from source row 0, 40 bytes each.
        const auto src = packed.begin() + (5 - row) * 40;
        EXPECT_TRUE(std::equal(src, src + 40, file.begin() + 54 + row * 40)) << "file row " << row;
    }
    EXPECT_EQ(ffmpeg_bgra(dir.file("shot.bmp")), packed);
}

// ---- ImageFormatChoice -------------------------------------------------------------

struct NameCase {
    // GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
    // struct.
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
    const char* name;   // test name
    const char* path;   // inside the scratch directory
    bool is_bmp;
};

class ImageFormatChoice : public ::testing::TestWithParam<NameCase> {};

TEST_P(ImageFormatChoice, LastDotPartDecides) {
    const NameCase& c = GetParam();
    vt::ScratchDir dir("image");
    // Made for every case, though only the one with a dot in its directory name writes into it.
    std::filesystem::create_directories(dir.file("dir.bmp"));
    const Picture pic(3, 2);
    ASSERT_EQ(pic.write(dir.file(c.path)), VORN_OK);
    const auto file = read_file(dir.file(c.path));
    ASSERT_GE(file.size(), 8u);
    if (c.is_bmp) {
        // 3 x 2 pixels of 4 bytes are 24 bytes after the headers.
        EXPECT_EQ(file.size(), 54u + 24u);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
    } else {
        EXPECT_EQ(0, memcmp(file.data(), kPngSignature, 8));
        EXPECT_EQ(png_chunks(file).size(), 3u);
    }
}

// Only all-lower and all-upper "bmp" after the last dot of the file name choose BMP. Everything
// else falls back to PNG, including mixed case, a longer ending, no ending, and a dot that belongs
// to a directory.
INSTANTIATE_TEST_SUITE_P(Names, ImageFormatChoice,
                         ::testing::Values(NameCase{"LowerBmp", "shot.bmp", true},
                                           NameCase{"UpperBmp", "shot.BMP", true},
                                           NameCase{"TwoDotsEndingBmp", "shot.png.bmp", true},
                                           NameCase{"MixedCaseBmp", "shot.Bmp", false},
                                           NameCase{"Png", "shot.png", false},
                                           NameCase{"NoDot", "shot", false},
                                           NameCase{"BmpThenMore", "shot.bmpx", false},
                                           NameCase{"DotOnlyInDirectory", "dir.bmp/shot", false}),
                         case_name<NameCase>);

// ---- ImageWriterFailures -----------------------------------------------------------

TEST(ImageWriterFailures, MissingDirectoryGivesNotFoundAndCreatesNothing) {
    vt::ScratchDir dir("image");
    const Picture pic(4, 4);
    for (const char* name : {"missing/shot.png", "missing/shot.bmp"}) {
        EXPECT_EQ(pic.write(dir.file(name)), VORN_E_NOT_FOUND) << name;
        EXPECT_FALSE(exists(dir.file("missing"))) << name;
    }
    // A null path gives the same code as a missing directory, even with a valid picture.
    EXPECT_EQ(vorn_write_png_or_bmp(nullptr, pic.bytes.data(), 4, 4, 16), VORN_E_NOT_FOUND);
}

// A picture neither format can hold, or whose sizes would wrap in 32-bit
// arithmetic, is refused before any file is made or any buffer allocated:
// the pixel buffer behind these cases is 64 bytes, so a reader or a buffer
// sized from a wrapped product would show under the sanitizers.
struct RefusedCase {
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    int width, height, stride;
};

class ImageWriterRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ImageWriterRefuses, PictureGivesNoMemoryAndNoFile) {
    const RefusedCase& c = GetParam();
    vt::ScratchDir dir("image");
    // 64 bytes are exactly a 4 x 4 picture with a stride of 16, the base from which the small
    // cases change one value.
    const std::vector<uint8_t> tiny(64, 0);
    for (const char* name : {"shot.png", "shot.bmp"}) {
        EXPECT_EQ(vorn_write_png_or_bmp(dir.file(name).c_str(), tiny.data(), c.width, c.height, c.stride),
                  VORN_E_NOMEM)
            << name;
        EXPECT_FALSE(exists(dir.file(name))) << name;
    }
}

// The widest row is 536,870,911 x 4 = 2,147,483,644 bytes, just under INT_MAX, so its stride is
// legal and the refusal must come from the total size. StrideBelowRow is one byte short of the 16
// that four pixels need.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ImageWriterRefuses,
    ::testing::Values(
        // 65,537 x 65,537 = 2^32 + 2^17 + 1 bytes of PNG data: 131,073 in 32 bits.
        RefusedCase{"PngDataWrapsIn32Bits", 16384, 65537, 65536},
        RefusedCase{"TenBillionPixels", 100000, 100000, 400000},
        RefusedCase{"WidestRowsBeyondTheChunkLimit", 536870911, 2, INT_MAX}, RefusedCase{"ZeroWidth", 0, 4, 16},
        RefusedCase{"ZeroHeight", 4, 0, 16}, RefusedCase{"NegativeWidth", -4, 4, 16},
        RefusedCase{"NegativeHeight", 4, -4, 16}, RefusedCase{"StrideBelowRow", 4, 4, 15},
        RefusedCase{"NegativeStride", 4, 4, -16}),
    case_name<RefusedCase>);

TEST(ImageWriterFailures, BmpOverFourGibibytesIsRefused) {
    vt::ScratchDir dir("image");
    // The stride passed below equals the row length, 32768 x 4 = 131,072, so the total size is the
    // only reason to refuse.
    const std::vector<uint8_t> tiny(64, 0);
    // 54 + 32768 x 4 x 32768 = 2^32 + 54: its size field cannot hold it.
    EXPECT_EQ(vorn_write_png_or_bmp(dir.file("shot.bmp").c_str(), tiny.data(), 32768, 32768, 131072), VORN_E_NOMEM);
    EXPECT_FALSE(exists(dir.file("shot.bmp")));
}

TEST(ImageWriterFailures, NoPixelsIsRefused) {
    vt::ScratchDir dir("image");
    for (const char* name : {"shot.png", "shot.bmp"}) {
        // Size and stride are valid here, so the null pixel pointer alone causes the refusal.
        EXPECT_EQ(vorn_write_png_or_bmp(dir.file(name).c_str(), nullptr, 4, 4, 16), VORN_E_NOMEM) << name;
        EXPECT_FALSE(exists(dir.file(name))) << name;
    }
}

// /dev/full takes the open and refuses every write: large pictures fail
// inside the writes, small ones only when stdio flushes at close.
TEST(ImageWriterFailures, ShortWriteGivesIoError) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    vt::ScratchDir dir("image");
    // The links give the device a name with the ending that selects each format. They work because
    // the writer opens the given path itself.
    std::filesystem::create_symlink("/dev/full", dir.file("full.png"));
    std::filesystem::create_symlink("/dev/full", dir.file("full.bmp"));
    // A 2 x 2 BMP is 70 bytes and fits in a stdio buffer, while a 300 x 300 one is 360,054 bytes.
    for (const int side : {2, 300}) {
        const Picture pic(side, side);
        EXPECT_EQ(pic.write(dir.file("full.png")), VORN_E_IO) << side;
        EXPECT_EQ(pic.write(dir.file("full.bmp")), VORN_E_IO) << side;
    }
}

}  // namespace
