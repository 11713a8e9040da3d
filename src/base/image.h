// Still images: BGRA pictures written as PNG or BMP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn.h"
#include "base/visibility.h"

// Writes a BGRA picture (`height` rows of width x 4 bytes B, G, R, A, the
// first at `pixels` and each next one `stride` bytes on) to `path`: BMP when
// the part of the name from its last "." on is ".bmp" or ".BMP", else PNG.
// The pixels stay the caller's; they are only read, and only during the call.
// VORN_OK; VORN_E_NOT_FOUND (the file cannot be created, or a null path);
// VORN_E_NOMEM (no memory for the PNG buffers, or a picture the format
// cannot hold: null pixels, a width or height below 1, a stride below
// width x 4, a BMP over 4 GiB or a PNG image stream over 2 GiB; refused
// before any file is created); VORN_E_IO (a write came up short, closing the
// file included). A failed write leaves the partly written file on disk.
VORN_INTERNAL int vorn_write_png_or_bmp(const char* path, const uint8_t* pixels, int width, int height, int stride);

// The Adler-32 of `size` bytes, as the PNG writer puts it behind its zlib stream.
VORN_INTERNAL uint32_t vorn_adler32(const uint8_t* data, size_t size);
