// PNG pictures for the hosts: contact sheets and subtitle images from the
// tool. The engine's own writer is internal to the library; a host has only
// the public header, so it carries this small one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hosts {

// A picture for write_png: `height` rows of 8-bit samples, `stride` bytes
// apart, borrowed from the caller for the call.
struct PngPicture {
    enum class Layout { kRgb, kRgba, kPalette };
    Layout layout = Layout::kRgb;  // R, G, B / R, G, B, A / one palette index a pixel
    int width = 0;
    int height = 0;
    const uint8_t* rows = nullptr;
    size_t stride = 0;
    // kPalette: `palette_count` (up to 256) entries 0xAARRGGBB, the layout of
    // a subtitle cue's palette. An index past them shows transparent black.
    const uint32_t* palette = nullptr;
    int palette_count = 0;
};

// Writes `picture` as a PNG file at `path`, replacing it; a file cut short
// by a failed write is removed. Answers "" when written, else why not.
std::string write_png(const PngPicture& picture, const char* path);

}  // namespace hosts
