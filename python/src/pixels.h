// The pixel side of the package: how a decoded frame of the engine becomes
// one NumPy array of the layout the host asked for, and the one copy that
// puts it there. Nothing here touches Python, so all of it runs with the GIL
// released.
#pragma once

#include <vorn.h>

#include <cstddef>
#include <cstdint>

namespace vornpy {

// One per `video_format`. Every YUV layout is one 2-D array of H * 3 / 2
// rows of W elements: the H rows of Y, then the chroma rows (NV12 and P010:
// H / 2 rows of interleaved U, V; IYUV: all of U, then all of V, W / 2 wide,
// two to a row), the layout FFmpeg's raw frames and OpenCV's I420/NV12
// conversions use.
enum class Layout { nv12, iyuv, p010, bgra, rgb };

// Where one plane of the engine's sample starts and how it is walked.
struct PlaneView {
    const uint8_t* data;
    ptrdiff_t stride;   // bytes from one row to the next
    int rows;
    int row_bytes;      // bytes of picture in a row (what a copy takes)
};

// What a frame becomes. `copy` says which conversion the one copy makes:
// most frames arrive in the layout asked for and are copied as they are
// ("rgb" from the engine's RGB24); "rgb" over BGRA has its channels
// reordered.
struct FramePlan {
    enum class Copy { same, rgb_from_bgra, iyuv_from_nv12, nv12_from_iyuv, p010_from_nv12 };
    Layout layout = Layout::nv12;
    Copy copy = Copy::same;
    int width = 0;
    int height = 0;
    int ndim = 0;
    ptrdiff_t shape[3] = {0, 0, 0};
    int itemsize = 1;              // bytes per element: 2 for P010
    size_t bytes = 0;              // of the compact array
    int planes = 0;                // of the source sample
    PlaneView source[3] = {};
};

// Fills `plan` for sample `s` laid out as `layout`. False when the frame's
// pixel format cannot be laid out so (a frame the engine could not convert
// keeps its decoder's format), or a 4:2:0 frame has an odd side.
bool plan_frame(const vorn_sample& s, Layout layout, FramePlan* plan);

// Writes the frame, compact (no row padding), into `dst` of plan.bytes.
void copy_frame(const FramePlan& plan, uint8_t* dst);

// True when the plan can be shown as views of the engine's planes without
// a copy (the layout is the sample's own).
bool plan_is_viewable(const FramePlan& plan);

// The name of a layout as `video_format` spells it.
const char* layout_name(Layout layout);

}  // namespace vornpy
