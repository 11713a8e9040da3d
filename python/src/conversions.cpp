// Texts, palettes and buffers of the engine as Python objects.
#include "conversions.h"

#include <cstring>
#include <utility>

namespace vornpy {

// The length is taken as given, so the bytes need no terminator and may hold NULs. With "replace"
// bad bytes do not fail the decoding; null is left for errors such as memory running out.
py::str utf8_text(const char* text, size_t size) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "replace");
    if (!decoded) throw py::error_already_set();
    // The decoder gave a new reference; borrowing it here instead would leak one per text.
    return py::reinterpret_steal<py::str>(decoded);
}

py::object utf8_text_or_none(const char* text) {
    if (!text) return py::none();
    return utf8_text(text, std::strlen(text));
}

// The palette holds FFmpeg's PAL8 entries, 32-bit A << 24 | R << 16 |
// G << 8 | B in native byte order; an index past the palette shows
// transparent.
Buffer cue_image(const vorn_sub_cue& cue) {
    const size_t pixels = static_cast<size_t>(cue.width) * static_cast<size_t>(cue.height);
    // malloc(0) may answer null, which would read as memory having run out, so an empty image asks
    // for one byte.
    Buffer rgba(static_cast<uint8_t*>(std::malloc(pixels > 0 ? pixels * 4 : 1)));
    if (!rgba) return rgba;
    uint8_t* out = rgba.get();
    for (size_t i = 0; i < pixels; ++i, out += 4) {
        const uint8_t index = cue.data[i];
        uint32_t entry = 0;
        // The entry stays 0, transparent black, for an index past the palette. An entry 0x80FF0000
        // comes out as the bytes FF 00 00 80.
        if (index < cue.palette_count) std::memcpy(&entry, cue.palette + 4 * static_cast<size_t>(index), 4);
        out[0] = static_cast<uint8_t>(entry >> 16);
        out[1] = static_cast<uint8_t>(entry >> 8);
        out[2] = static_cast<uint8_t>(entry);
        out[3] = static_cast<uint8_t>(entry >> 24);
    }
    return rgba;
}

py::array adopt_array(Buffer data, std::vector<ptrdiff_t> shape, int itemsize, bool is_signed) {
    std::vector<ptrdiff_t> strides(shape.size());
    ptrdiff_t step = itemsize;
    // From the last axis back: shape {2, 3, 4} with 2-byte items gives strides {24, 8, 2}.
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= shape[i];
    }
    py::dtype dtype = itemsize == 2 ? (is_signed ? py::dtype::of<int16_t>() : py::dtype::of<uint16_t>())
                                    : py::dtype::of<uint8_t>();
    uint8_t* raw = data.release();
    // The capsule is the array's base: without one pybind11 would copy the data, and the released
    // buffer would have no owner.
    py::capsule free_when_done(raw, [](void* p) { std::free(p); });
    return py::array(dtype, std::move(shape), std::move(strides), raw, free_when_done);
}

}  // namespace vornpy
