// Builds the bytes of HDMV PGS subtitle streams (.sup files) for tests: the
// ffmpeg tool cannot turn text into bitmap subtitles, so tests write the
// display sets themselves. Header-only, standard library only.
//
// A .sup file is a run of segments, each
//   "PG" | pts (90 kHz, 4 bytes) | dts (4 bytes, 0) | type (1) | size (2) | payload
// and a display set is the segments presentation composition (0x16), window
// definition (0x17), palette definition (0x14), object definition (0x15, the
// RLE bitmap) and end of display set (0x80). A display set without an object
// has a composition of zero objects: it clears the screen. All numbers are
// big-endian.
//
// What FFmpeg 5.1 reads back from these bytes (sup demuxer + pgssub decoder,
// checked by tests/fixtures/make_bitmap_subs.cpp, which writes the facts of
// its sample into <test-media>/pgs.txt):
// - The demuxer gives one packet per segment (5 per display set with an
//   object, 3 without), time base 1/90000, pts = the segment pts, dts = pts,
//   every packet a key packet. The stream's width/height are the
//   composition's video size.
// - The decoder gives a subtitle (got_sub 1) at each end segment, none at the
//   others. With the decoder's pkt_timebase set, AVSubtitle.pts is pts90k in
//   AV_TIME_BASE; start_display_time is 0 and end_display_time UINT32_MAX
//   (PGS has no end time: the next display set ends it). An empty display set
//   gives num_rects 0.
// - A rectangle: type SUBTITLE_BITMAP, x/y as composed, w/h the object's
//   width/height, data[0] the indices exactly as written with linesize[0] ==
//   w, nb_colors 256 whatever the palette size, data[1] 256 uint32 entries
//   (entries the palette does not define are 0), each A << 24 | R << 16 |
//   G << 8 | B in native endianness, A the palette's alpha byte unchanged.
//   Y/Cr/Cb turn into R/G/B with the BT.601 matrix when the composition's
//   video height is at most 576 and BT.709 above. Grey entries (Cr = Cb =
//   128) come out the same under both, R = G = B = (Y - 16) * 255 / 219
//   rounded: pgs_pattern_object's 4-colour palette gives 0x00000000,
//   0xFF555555, 0xFFAAAAAA, 0xFFFFFFFF. flags is AV_SUBTITLE_FLAG_FORCED
//   when the composition object is forced.
// - Bad input does not fail a decode call (unless err_recognition has
//   AV_EF_EXPLODE); FFmpeg logs an error and still ends the display set:
//   . an object larger than the composition's video size (pgs_huge_display_set)
//     is dropped, and its set gives one rectangle of 0x0 with nb_colors 256,
//     data[0] NULL and the palette in data[1];
//   . RLE data that fills fewer pixels than the declared size (declared_width/
//     declared_height within the video size) gives one rectangle of 0x0 with
//     nb_colors 0 and data[1] NULL;
//   . a composition video size beyond FFmpeg's picture limit (65535x65535)
//     gives num_rects 0;
//   . a file cut inside a segment (pgs_truncated): the demuxer hands the
//     shorter rest as a packet marked corrupt, and the display set it belongs
//     to yields no subtitle, having no end segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace vt {

struct PgsObject {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> indices;                 ///< width*height palette indices, rows packed
    std::vector<std::array<uint8_t, 4>> palette;  ///< entry i: Y, Cr, Cb, A
    int x = 0;                                    ///< position on the video, pixels
    int y = 0;
};

struct PgsSetOptions {
    int video_width = 320;   ///< the composition's video size (the decoder's screen)
    int video_height = 240;
    uint16_t composition_number = 0;
    bool is_forced = false;  ///< the composition object's forced flag
    /// Dimensions written into the object definition; -1 writes the object's
    /// own. Bad-input tests declare a size the RLE data does not fill.
    int declared_width = -1;
    int declared_height = -1;
};

enum : uint8_t {
    kPgsPalette = 0x14,
    kPgsObject = 0x15,
    kPgsPresentation = 0x16,
    kPgsWindow = 0x17,
    kPgsEnd = 0x80,
};

namespace pgs_detail {
inline void put8(std::string& s, unsigned v) { s.push_back(static_cast<char>(v & 0xff)); }
inline void put16(std::string& s, unsigned v) {
    put8(s, v >> 8);
    put8(s, v);
}
inline void put24(std::string& s, unsigned v) {
    put8(s, v >> 16);
    put16(s, v);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v);
}
}  // namespace pgs_detail

/// One segment: header and payload. The payload must fit the 16-bit size.
inline std::string pgs_segment(uint8_t type, uint32_t pts90k, const std::string& payload,
                               uint32_t dts90k = 0) {
    using namespace pgs_detail;
    std::string s = "PG";
    put32(s, pts90k);
    put32(s, dts90k);
    put8(s, type);
    put16(s, static_cast<unsigned>(payload.size()));
    return s + payload;
}

/// The RLE form of a bitmap, line by line, each line closed by 00 00:
///   CC                     one pixel of colour CC (CC != 0)
///   00 0LLLLLL             L (1..63) pixels of colour 0
///   00 01LLLLLL LLLLLLLL   L (64..16383) pixels of colour 0
///   00 10LLLLLL CC         L (3..63) pixels of colour CC
///   00 11LLLLLL LLLLLLLL CC  L (64..16383) pixels of colour CC
inline std::string pgs_rle(const uint8_t* indices, int width, int height) {
    using namespace pgs_detail;
    std::string out;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = indices + static_cast<size_t>(y) * width;
        int x = 0;
        while (x < width) {
            const uint8_t c = row[x];
            int run = 1;
            while (x + run < width && row[x + run] == c && run < 16383) ++run;
            if (c == 0) {
                put8(out, 0);
                if (run < 64) {
                    put8(out, run);
                } else {
                    put8(out, 0x40 | (run >> 8));
                    put8(out, run);
                }
            } else if (run < 3) {
                for (int i = 0; i < run; ++i) put8(out, c);
            } else if (run < 64) {
                put8(out, 0);
                put8(out, 0x80 | run);
                put8(out, c);
            } else {
                put8(out, 0);
                put8(out, 0xc0 | (run >> 8));
                put8(out, run);
                put8(out, c);
            }
            x += run;
        }
        put16(out, 0);
    }
    return out;
}

/// A display set at pts90k showing obj, or, when obj is null, an empty one
/// that clears the screen. The object goes into one object segment (the
/// sequence flags 0xC0: first and last fragment), so its RLE data must stay
/// under 65524 bytes; a larger object gives an empty string.
inline std::string pgs_display_set(uint32_t pts90k, const PgsObject* obj,
                                   const PgsSetOptions& opt = {}) {
    using namespace pgs_detail;
    std::string pcs;
    put16(pcs, opt.video_width);
    put16(pcs, opt.video_height);
    put8(pcs, 0x10);  // frame rate code; decoders ignore it
    put16(pcs, opt.composition_number);
    put8(pcs, obj ? 0x80 : 0x00);  // epoch start: every object set stands alone
    put8(pcs, 0x00);               // no palette-only update
    put8(pcs, 0);                  // palette id
    put8(pcs, obj ? 1 : 0);
    if (obj) {
        put16(pcs, 0);  // object id
        put8(pcs, 0);   // window id
        put8(pcs, opt.is_forced ? 0x40 : 0x00);  // 0x80 would be "cropped"
        put16(pcs, obj->x);
        put16(pcs, obj->y);
    }

    // The window the object is drawn in; an empty set repeats a window over
    // the whole video as players expect, though FFmpeg ignores windows.
    std::string wds;
    put8(wds, 1);
    put8(wds, 0);
    put16(wds, obj ? obj->x : 0);
    put16(wds, obj ? obj->y : 0);
    put16(wds, obj ? obj->width : opt.video_width);
    put16(wds, obj ? obj->height : opt.video_height);

    std::string out = pgs_segment(kPgsPresentation, pts90k, pcs) + pgs_segment(kPgsWindow, pts90k, wds);
    if (obj) {
        std::string pds;
        put8(pds, 0);  // palette id
        put8(pds, 0);  // palette version
        for (size_t i = 0; i < obj->palette.size() && i < 256; ++i) {
            put8(pds, static_cast<unsigned>(i));
            for (uint8_t b : obj->palette[i]) put8(pds, b);
        }

        const std::string rle = pgs_rle(obj->indices.data(), obj->width, obj->height);
        if (rle.size() + 11 > 0xffff) return {};
        const int w = opt.declared_width >= 0 ? opt.declared_width : obj->width;
        const int h = opt.declared_height >= 0 ? opt.declared_height : obj->height;
        std::string ods;
        put16(ods, 0);     // object id
        put8(ods, 0);      // object version
        put8(ods, 0xc0);   // first and last fragment of the object
        put24(ods, static_cast<unsigned>(rle.size() + 4));  // counts width and height too
        put16(ods, w);
        put16(ods, h);
        ods += rle;
        out += pgs_segment(kPgsPalette, pts90k, pds) + pgs_segment(kPgsObject, pts90k, ods);
    }
    return out + pgs_segment(kPgsEnd, pts90k, {});
}

/// The display sets one after the other: the whole .sup file.
inline std::string pgs_sup(const std::vector<std::string>& display_sets) {
    std::string out;
    for (const std::string& set : display_sets) out += set;
    return out;
}
inline std::string pgs_sup(std::initializer_list<std::string> display_sets) {
    return pgs_sup(std::vector<std::string>(display_sets));
}

/// The first `size` bytes of `bytes` (all of them when it is shorter): a file
/// cut off inside a segment.
inline std::string pgs_truncated(const std::string& bytes, size_t size) {
    return bytes.substr(0, size < bytes.size() ? size : bytes.size());
}

/// A display set whose object definition declares 65535x65535 pixels but
/// carries the RLE data of obj only.
inline std::string pgs_huge_display_set(uint32_t pts90k, const PgsObject& obj) {
    PgsSetOptions opt;
    opt.declared_width = 0xffff;
    opt.declared_height = 0xffff;
    return pgs_display_set(pts90k, &obj, opt);
}

/// A deterministic object of width x height with `colors` palette entries
/// (1..256): index (x / 3 + y) % colors, so lines have runs of every length
/// class up to 3 and each colour appears. Entry 0 is fully transparent grey
/// (Y 16, A 0); entry i > 0 has Y 16 + i * 219 / (colors - 1) (entry colors-1
/// is Y 235, white), Cr = Cb = 128 and A 255, so the RGB values the decoder
/// gives are the same under BT.601 and BT.709.
inline PgsObject pgs_pattern_object(int width, int height, int colors, int x = 0, int y = 0) {
    PgsObject obj;
    obj.width = width;
    obj.height = height;
    obj.x = x;
    obj.y = y;
    obj.indices.resize(static_cast<size_t>(width) * height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            obj.indices[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>((c / 3 + r) % colors);
    for (int i = 0; i < colors; ++i) {
        const int luma = colors > 1 ? 16 + i * 219 / (colors - 1) : 16;
        obj.palette.push_back({static_cast<uint8_t>(luma), 128, 128, static_cast<uint8_t>(i ? 255 : 0)});
    }
    return obj;
}

/// Writes bytes to path; false when the file cannot be written completely.
inline bool pgs_write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool is_written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && is_written;
}

}  // namespace vt
