// Format names and sizes for `vorn play`. FFmpeg's headers give the names
// of the formats the engine passes through untouched (its AVPixelFormat and
// AVSampleFormat values); the tool links nothing of FFmpeg for them.
#include "play_formats.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

static_assert(VORN_PIX_FMT_YUV420P == AV_PIX_FMT_YUV420P && VORN_PIX_FMT_YUVJ420P == AV_PIX_FMT_YUVJ420P &&
                  VORN_PIX_FMT_NV12 == AV_PIX_FMT_NV12 && VORN_PIX_FMT_BGRA == AV_PIX_FMT_BGRA &&
                  VORN_PIX_FMT_P010 == AV_PIX_FMT_P010LE && VORN_SAMPLE_FMT_S16 == AV_SAMPLE_FMT_S16,
              "vorn.h names FFmpeg's values");

namespace {

// The picture layouts the engine hands out, by the names vorn.h gives them
// (a decoder format the engine failed to convert, 10-bit 4:2:0 among them,
// is named here too). Any other shows as its number and counts no bytes.
// bytes_per_4_pixels: 4:2:0 8-bit 6, 4:2:0 16-bit words 12, BGRA 16.
struct PixelFormatInfo {
    int32_t value;
    const char* name;
    int bytes_per_4_pixels;
};
constexpr PixelFormatInfo kPixelFormats[] = {
    {VORN_PIX_FMT_YUV420P, "yuv420p", 6}, {VORN_PIX_FMT_YUVJ420P, "yuvj420p", 6},
    {VORN_PIX_FMT_NV12, "nv12", 6},       {VORN_PIX_FMT_BGRA, "bgra", 16},
    {AV_PIX_FMT_YUV420P10LE, "yuv420p10le", 12}, {VORN_PIX_FMT_P010, "p010le", 12},
};

const PixelFormatInfo* find_pixel_format(int32_t value) {
    for (const PixelFormatInfo& info : kPixelFormats)
        if (info.value == value) return &info;
    return nullptr;
}

// FFmpeg's names of its sample formats (av_get_sample_fmt_name's), which
// the engine hands out as they are.
struct SampleFormatName {
    int32_t value;
    const char* name;
};
constexpr SampleFormatName kSampleFormatNames[] = {
    {AV_SAMPLE_FMT_U8, "u8"},     {AV_SAMPLE_FMT_S16, "s16"},   {AV_SAMPLE_FMT_S32, "s32"},
    {AV_SAMPLE_FMT_FLT, "flt"},   {AV_SAMPLE_FMT_DBL, "dbl"},   {AV_SAMPLE_FMT_U8P, "u8p"},
    {AV_SAMPLE_FMT_S16P, "s16p"}, {AV_SAMPLE_FMT_S32P, "s32p"}, {AV_SAMPLE_FMT_FLTP, "fltp"},
    {AV_SAMPLE_FMT_DBLP, "dblp"}, {AV_SAMPLE_FMT_S64, "s64"},   {AV_SAMPLE_FMT_S64P, "s64p"},
};

std::string sample_format_name(int32_t value) {
    for (const SampleFormatName& format : kSampleFormatNames)
        if (format.value == value) return format.name;
    return "sample_fmt_" + std::to_string(value);
}

}  // namespace

SampleFormat format_of(const vorn_sample& s, bool is_video) {
    if (s.is_packet) return {true, 0, 0, 0};
    if (is_video) return {false, s.pix_fmt, s.width, s.height};
    return {false, s.sample_fmt, s.channels, s.sample_rate};
}

std::string describe_format(const SampleFormat& f, bool is_video, const std::string& codec) {
    if (f.is_packet) return codec + " packets";
    if (is_video) {
        const PixelFormatInfo* info = find_pixel_format(f.format);
        const std::string name = info ? info->name : "pix_fmt_" + std::to_string(f.format);
        return name + " " + std::to_string(f.size_a) + "x" + std::to_string(f.size_b);
    }
    return sample_format_name(f.format) + " " + std::to_string(f.size_a) + "ch " + std::to_string(f.size_b) +
           "Hz";
}

int64_t sample_bytes(const vorn_sample& s) {
    if (s.is_packet || s.size > 0) return s.size;
    const PixelFormatInfo* info = find_pixel_format(s.pix_fmt);
    if (!info) return 0;
    return static_cast<int64_t>(s.width) * s.height * info->bytes_per_4_pixels / 4;
}
