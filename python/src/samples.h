// The objects the package hands out for what the engine delivers: Frame,
// AudioFrame, Cue and Packet. Frames and audio frames hold either an owned
// copy or, in view mode, a "base" object whose life numpy ties to every view
// of the engine's sample; the engine wrapper watches that base to refuse a
// pull that would reuse memory a view still shows.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "pixels.h"

namespace vornpy {

namespace py = pybind11;

constexpr double kTicksPerSecond = 10000000.0;

// Where the pictures of a frame lie: the engine's planes (a view) or the
// frame's own compact copy. `pixel_step` is 4 over BGRA memory, also for
// "rgb" shown over it (then `reversed`: R is the third byte of a pixel).
struct Geometry {
    Layout layout = Layout::nv12;
    int width = 0;
    int height = 0;
    int itemsize = 1;
    int pixel_step = 0;
    bool reversed = false;
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    ptrdiff_t stride[3] = {0, 0, 0};
};

// The part of Frame and AudioFrame that a pull of their stream may end.
struct SampleHold {
    py::object base;       // view mode: the base of every view; none when owned or expired
    bool is_view = false;
    bool expired = false;
    void expire() {
        base = py::object();
        expired = true;
    }
};

struct Frame {
    SampleHold hold;
    Geometry geometry;
    py::object owned;     // the owned copy (its array), or none in view mode
    int stream = 0;
    int64_t pts_ticks = 0;
    int64_t duration_ticks = 0;
    bool key = false;

    py::object array() const;   // raises BufferError once expired
    py::object planes() const;  // a tuple of per-plane arrays
};

struct AudioFrame {
    SampleHold hold;
    py::object owned;
    const int16_t* data = nullptr;  // view mode: the engine's samples
    int stream = 0;
    int64_t pts_ticks = 0;
    int64_t duration_ticks = 0;
    int rate = 0;
    int channels = 0;
    int samples = 0;

    py::object array() const;
};

struct Cue {
    int stream = 0;
    int type = 0;  // VORN_CUE_TEXT or VORN_CUE_BITMAP
    int64_t start_ticks = 0;
    int64_t duration_ticks = 0;
    py::object text;   // str or None
    py::object ass;    // str or None
    py::object data;   // bytes: text payload, or the bitmap's palette indices
    py::object image;  // bitmap cues: height x width x 4 RGBA uint8; else None
    int width = 0;
    int height = 0;
};

struct Packet {
    py::bytes data;
    int stream = 0;
    int64_t pts_ticks = 0;
    int64_t duration_ticks = 0;
    bool key = false;
    bool discard = false;
};

// Geometry of a compact buffer of `plan` at `data` (the owned copy).
Geometry compact_geometry(const FramePlan& plan, const uint8_t* data);
// Geometry of the engine's planes of `plan` (for views).
Geometry sample_geometry(const FramePlan& plan);

// One array over `g`, or none when the planes do not lie as one array (then
// the caller copies). `base` keeps the memory alive; views are read-only.
py::object one_array(const Geometry& g, py::handle base);
// A tuple of arrays, one per plane (NV12/P010: Y and H/2 x W/2 x 2 UV).
py::tuple plane_arrays(const Geometry& g, py::handle base);

// Takes a malloc'd buffer into a new array that frees it.
py::array adopt_buffer(uint8_t* data, const FramePlan& plan);

void bind_samples(py::module_& m);

}  // namespace vornpy
