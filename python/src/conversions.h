// What the engine hands over, made Python objects: its texts (FFmpeg's
// bytes, which need not be UTF-8), a bitmap cue's indices through its
// palette, and malloc'd buffers adopted by the arrays that show them.
#pragma once

#include <vorn.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vornpy {

namespace py = pybind11;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A buffer from malloc, freed unless an array adopts it.
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// `size` bytes of text as a str; what is not UTF-8 becomes U+FFFD rather
// than an exception. Needs the GIL.
py::str utf8_text(const char* text, size_t size);
// A text of the engine that may be null: str, or None for null.
py::object utf8_text_or_none(const char* text);

// A bitmap cue's palette indices through its palette: height x width RGBA
// bytes, or null when memory ran out. Needs no GIL.
Buffer cue_image(const vorn_sub_cue& cue);

// `data`, compact in C order, as an array of `shape` that frees it when
// the last reference goes: 1-byte elements, or 2-byte ones (int16 when
// `is_signed`, else uint16). Needs the GIL.
py::array adopt_array(Buffer data, std::vector<ptrdiff_t> shape, int itemsize, bool is_signed = false);

}  // namespace vornpy
