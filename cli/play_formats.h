// The formats of what `vorn play` pulls, as its summary names them, and the
// bytes each sample counts for.
#pragma once

#include <vorn.h>

#include <cstdint>
#include <string>

// What a sample looked like, to list each distinct one once.
struct SampleFormat {
    bool is_packet = false;
    int32_t format = 0;  // pixel or sample format
    int32_t size_a = 0;  // video: width; audio: channels
    int32_t size_b = 0;  // video: height; audio: sample rate
    bool operator==(const SampleFormat&) const = default;
};

SampleFormat format_of(const vorn_sample& s, bool is_video);

// "nv12 320x240", "s16 2ch 48000Hz", "h264 packets"; a format without a
// name shows as its number.
std::string describe_format(const SampleFormat& f, bool is_video, const std::string& codec);

// Bytes a sample carries: packets and audio say so themselves; a video frame
// counts its picture at the delivered size (scaled up to a multiple of 4).
int64_t sample_bytes(const vorn_sample& s);
