// Frame, AudioFrame, Cue and Packet: their arrays and their Python classes.
#include "samples.h"

#include <vorn.h>

#include <cstdlib>
#include <string>

#include "conversions.h"

namespace vornpy {

namespace {

// Shared by Frame::array, Frame::planes and AudioFrame::array, which raise it as BufferError once
// their hold has expired. It names both ways out, since the samples an expired view showed cannot
// be had back from the frame.
constexpr const char kExpired[] =
    "the frame's view ended: its stream handed out its next sample (or was flushed or closed) since; "
    "pull with view=False, or copy the array (numpy.array(frame.array)) before pulling on";

// Only an element size of 2, which P010 has, gives uint16. Every other size falls to uint8, so a
// layout with wider elements would need its own case here.
py::dtype dtype_of(int itemsize) {
    if (itemsize == 2) return py::dtype::of<uint16_t>();
    return py::dtype::of<uint8_t>();
}

// Views of the engine's memory are read-only: the engine may still use a
// picture it handed out (a decoder's reference frame passes unconverted).
py::array read_only(py::array a) {
    // The flag belongs to this array object alone and does not protect the memory. It is cleared
    // through pybind11's internal proxy to NumPy's array struct.
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

// Wraps `data` without copying it. The array holds a reference to `base`, and that reference keeps
// the memory valid for as long as the array or a slice of it lives. Shape counts elements while
// strides count bytes, so P010 strides must already include the factor of 2.
py::array make(const Geometry& g, std::vector<ptrdiff_t> shape, std::vector<ptrdiff_t> strides,
               const uint8_t* data, py::handle base, bool is_view) {
    // With a base given, pybind11 points at the data; with a null one it would copy. Flags are
    // inherited from a base that is itself an array, while over another kind of base the array
    // starts writable, which is why views pass through read_only.
    py::array a(dtype_of(g.itemsize), std::move(shape), std::move(strides), data, base);
    return is_view ? read_only(std::move(a)) : a;
}

// Three decimals for the repr texts only, rounded: 12345678 ticks give "1.235". The exact value
// stays in the tick fields. The largest 64-bit tick count needs 12 digits before the point, so 32
// characters are enough.
std::string seconds_text(int64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ticks) / kTicksPerSecond);
    return text;
}

}  // namespace

// Derives plane starts and strides from the plan's layout and size alone. It never reads
// `plan.source`, so the plan may still describe the picture the buffer was copied from. The result
// borrows `data`, and the caller keeps the buffer alive.
Geometry compact_geometry(const FramePlan& plan, const uint8_t* data) {
    Geometry g;
    g.layout = plan.layout;
    g.width = plan.width;
    g.height = plan.height;
    g.itemsize = plan.itemsize;
    // Widened before multiplying, so that the byte offsets below are not computed in int.
    const ptrdiff_t w = plan.width, h = plan.height, isz = plan.itemsize;
    switch (plan.layout) {
        case Layout::bgra:
        case Layout::rgb:
            g.pixel_step = plan.layout == Layout::bgra ? 4 : 3;
            g.plane[0] = data;
            g.stride[0] = w * g.pixel_step;
            break;
        case Layout::nv12:
        case Layout::p010:
            g.plane[0] = data;
            g.stride[0] = w * isz;
            // Chroma starts right after the H rows of Y: for 1920x1080 that is byte 2073600 in
            // NV12 and 4147200 in P010, whose elements are two bytes.
            g.plane[1] = data + w * h * isz;
            // A chroma row is as long as a luma row: half as many positions, but two values, U and
            // V, at each.
            g.stride[1] = w * isz;
            break;
        case Layout::iyuv:
            g.plane[0] = data;
            g.stride[0] = w;
            g.plane[1] = data + w * h;
            g.stride[1] = w / 2;
            // V follows the quarter-size U plane. At 1920x1080, U starts at 2073600 and takes 960
            // * 540 = 518400 bytes, so V starts at 2592000 and ends at 3110400, which is exactly
            // 1620 rows of 1920.
            g.plane[2] = g.plane[1] + (w / 2) * (h / 2);
            g.stride[2] = w / 2;
            break;
    }
    return g;
}

// The counterpart of compact_geometry for views: pointers and strides are taken as the engine gave
// them, row padding included. Nothing here keeps that memory alive; the arrays made from the
// result need the hold's base for that.
Geometry sample_geometry(const FramePlan& plan) {
    Geometry g;
    g.layout = plan.layout;
    g.width = plan.width;
    g.height = plan.height;
    g.itemsize = plan.itemsize;
    // Bounded by the three slots of Geometry as well as by the plan. Slots the layout does not use
    // stay null with stride 0.
    for (int i = 0; i < plan.planes && i < 3; ++i) {
        g.plane[i] = plan.source[i].data;
        g.stride[i] = plan.source[i].stride;
    }
    // The planar layouts leave pixel_step at 0, since only the packed ones are measured by whole
    // pixels.
    if (plan.layout == Layout::bgra || plan.layout == Layout::rgb) g.pixel_step = plan.layout == Layout::bgra ? 4 : 3;
    return g;
}

namespace {

// True when the planes lie as the compact array: rows without padding, each
// plane right after the one before. Only then is a view of them C-contiguous.
bool is_compact(const Geometry& g) {
    const ptrdiff_t w = g.width, h = g.height, isz = g.itemsize;
    switch (g.layout) {
        case Layout::bgra:
        case Layout::rgb:
            // With one plane only the row padding matters: a BGRA picture 1918 wide needs 7672
            // bytes a row, so a stride of 7680 fails.
            return g.stride[0] == w * g.pixel_step;
        case Layout::nv12:
        case Layout::p010:
            // Unpadded rows are not enough. If a 1920x1080 NV12 surface is stored with 1088 luma
            // rows, its chroma starts at 2088960 instead of 2073600, and one array over both
            // planes would show the spare rows as chroma.
            return g.stride[0] == w * isz && g.stride[1] == w * isz && g.plane[1] == g.plane[0] + w * h * isz;
        case Layout::iyuv:
            return g.stride[0] == w && g.stride[1] == w / 2 && g.stride[2] == w / 2 &&
                   g.plane[1] == g.plane[0] + w * h && g.plane[2] == g.plane[1] + (w / 2) * (h / 2);
    }
    return false;
}

// The plan of a compact copy of the picture `g` shows.
FramePlan plan_of(const Geometry& g) {
    // `copy` keeps its default, `same`: the geometry already describes memory in the wanted
    // layout, so the copy only drops padding and closes gaps between planes.
    FramePlan plan{};
    plan.layout = g.layout;
    plan.width = g.width;
    plan.height = g.height;
    plan.itemsize = g.itemsize;
    if (g.layout == Layout::bgra || g.layout == Layout::rgb) {
        plan.ndim = 3;
        plan.shape[0] = g.height;
        plan.shape[1] = g.width;
        plan.shape[2] = g.pixel_step;
        plan.planes = 1;
        // The stride says how far to step and the row length how much to take, so padding at the
        // end of a source row stays behind.
        plan.source[0] = {g.plane[0], g.stride[0], g.height, g.width * g.pixel_step};
    } else {
        plan.ndim = 2;
        // H rows of Y and half as many of chroma: 1080 gives 1620. Even sides are assumed, as
        // plan_frame demands for 4:2:0 frames.
        plan.shape[0] = g.height + g.height / 2;
        plan.shape[1] = g.width;
        plan.planes = g.layout == Layout::iyuv ? 3 : 2;
        for (int i = 0; i < plan.planes; ++i) {
            const bool chroma = i > 0;
            int row_bytes = g.width * g.itemsize;
            // Only IYUV has narrower chroma rows, since U and V lie in separate planes;
            // interleaved chroma keeps the full luma row length.
            if (g.layout == Layout::iyuv && chroma) row_bytes = g.width / 2;
            plan.source[i] = {g.plane[i], g.stride[i], chroma ? g.height / 2 : g.height, row_bytes};
        }
    }
    // The shape's product times the element size, with the third dimension counted only when there
    // is one: 1920x1080 P010 gives 1620 * 1920 * 2 = 6220800 bytes, BGRA 1080 * 1920 * 4 =
    // 8294400. The allocation in compact_copy relies on this figure.
    plan.bytes = static_cast<size_t>(plan.shape[0] * plan.shape[1] * (plan.ndim == 3 ? plan.shape[2] : 1) *
                                     plan.itemsize);
    return plan;
}

}  // namespace

// Every array is C-contiguous with positive strides (what torch.from_numpy
// and most consumers of arrays take): planes that do not lie so give none,
// and the caller copies them.
py::object one_array(const Geometry& g, py::handle base) {
    const bool is_view = !py::isinstance<py::array>(base);  // an owned copy is its own base
    // Tested before an array is made, because the cases below use computed compact strides and not
    // those in `g`.
    if (!is_compact(g)) return py::none();
    const ptrdiff_t w = g.width, h = g.height, isz = g.itemsize;
    switch (g.layout) {
        case Layout::bgra:
        case Layout::rgb:
            return make(g, {h, w, g.pixel_step}, {w * g.pixel_step, g.pixel_step, 1}, g.plane[0], base, is_view);
        case Layout::nv12:
        case Layout::p010:
        case Layout::iyuv:
            // For IYUV this puts two chroma rows of W / 2 side by side in each array row, which
            // works only because the chroma planes are unpadded and adjacent.
            return make(g, {h + h / 2, w}, {w * isz, isz}, g.plane[0], base, is_view);
    }
    return py::none();
}

// Each array gets the same `base`, so any one of them keeps the whole picture's memory alive.
// Strides come from `g` as they are, so C-contiguous results depend on the caller passing compact
// planes; for the packed layouts, padded rows would put None in the tuple.
py::tuple plane_arrays(const Geometry& g, py::handle base) {
    const bool is_view = !py::isinstance<py::array>(base);  // an owned copy is its own base
    const ptrdiff_t w = g.width, h = g.height, isz = g.itemsize;
    switch (g.layout) {
        case Layout::bgra:
        case Layout::rgb:
            return py::make_tuple(one_array(g, base));
        case Layout::nv12:
        case Layout::p010:
            // The UV array has an axis for the pair: 1920x1080 P010 gives shape (540, 960, 2) with
            // strides of 3840, 4 and 2 bytes.
            return py::make_tuple(make(g, {h, w}, {g.stride[0], isz}, g.plane[0], base, is_view),
                                  make(g, {h / 2, w / 2, 2}, {g.stride[1], 2 * isz, isz}, g.plane[1], base, is_view));
        case Layout::iyuv:
            return py::make_tuple(make(g, {h, w}, {g.stride[0], 1}, g.plane[0], base, is_view),
                                  make(g, {h / 2, w / 2}, {g.stride[1], 1}, g.plane[1], base, is_view),
                                  make(g, {h / 2, w / 2}, {g.stride[2], 1}, g.plane[2], base, is_view));
    }
    return py::tuple();
}

py::array adopt_buffer(uint8_t* data, const FramePlan& plan) {
    // Only the first `ndim` entries of the shape are taken; the unused third entry of a planar
    // plan is 0 and would make the array empty.
    return adopt_array(Buffer(data), std::vector<ptrdiff_t>(plan.shape, plan.shape + plan.ndim), plan.itemsize);
}

// A compact copy of the picture `g` shows, owned by its array.
static py::object compact_copy(const Geometry& g) {
    const FramePlan plan = plan_of(g);
    // Allocated with malloc because adopt_buffer hands the memory to an array that frees it as
    // such.
    auto* data = static_cast<uint8_t*>(std::malloc(plan.bytes));
    // pybind11 turns this into Python's MemoryError.
    if (!data) throw std::bad_alloc();
    {
        // The copy works on plain memory and needs no GIL. The scope must close before
        // adopt_buffer, which creates Python objects.
        py::gil_scoped_release nogil;
        copy_frame(plan, data);
    }
    return adopt_buffer(data, plan);
}

// An owned frame returns the same array object on every read, so a change made through it is seen
// by the next reader. A view frame builds a new array each time, and each holds a reference to the
// hold's base.
py::object Frame::array() const {
    if (!hold.is_view) return owned;
    // Must come before the geometry is used: expire() drops the base but leaves the plane pointers
    // in place, and those may point at memory the engine has since reused.
    if (hold.expired) throw py::buffer_error(kExpired);
    py::object a = one_array(geometry, hold.base);
    if (!a.is_none()) return a;
    // Rows padded in the engine's memory: a copy of them, owned.
    return compact_copy(geometry);
}

py::object Frame::planes() const {
    // The owned array is the base here, so the plane arrays share its memory, and writing to one
    // changes what `array` shows.
    if (!hold.is_view) return plane_arrays(geometry, owned);
    if (hold.expired) throw py::buffer_error(kExpired);
    if (is_compact(geometry)) return plane_arrays(geometry, hold.base);
    // One copy serves all the planes. Each plane array holds it as its base, so the buffer is
    // freed when the last of them goes.
    py::object copy = compact_copy(geometry);
    const FramePlan plan = plan_of(geometry);
    // The planes are located anew inside the copy, as the frame's own geometry still points at the
    // engine's. The copy is a NumPy array, so plane_arrays treats it as owned and leaves the
    // planes writable.
    return plane_arrays(compact_geometry(plan, static_cast<const uint8_t*>(copy.cast<py::array>().data())), copy);
}

py::object AudioFrame::array() const {
    if (!hold.is_view) return owned;
    if (hold.expired) throw py::buffer_error(kExpired);
    // Interleaved samples are contiguous already, so there is no copying fallback as for padded
    // pictures. A stereo block of 1024 samples has shape (1024, 2) and strides of 4 and 2 bytes,
    // 4096 bytes in all.
    py::array a(py::dtype::of<int16_t>(), {static_cast<ptrdiff_t>(samples), static_cast<ptrdiff_t>(channels)},
                {static_cast<ptrdiff_t>(channels) * 2, static_cast<ptrdiff_t>(2)}, data, hold.base);
    return read_only(std::move(a));
}

namespace {

// numpy's __array__ protocol over a sample's `array` (np.asarray(frame)).
template <typename Sample>
py::object as_array(const Sample& f, py::object dtype, py::object copy) {
    // Goes through `array`, so an expired view raises BufferError here too.
    py::object a = f.array();
    // astype copies by default, so a request for a copy needs no second step when a dtype is
    // given.
    if (!dtype.is_none()) a = a.attr("astype")(dtype);
    else if (!copy.is_none() && copy.cast<bool>()) a = a.attr("copy")();
    return a;
}

// No constructor is bound, so Python code receives frames but cannot make them, and each attribute
// is read-only. Times in seconds are computed from the ticks on each read, so the two forms cannot
// drift apart.
void bind_frame(py::module_& m) {
    py::class_<Frame>(m, "Frame", R"doc(
One decoded picture of a video stream.

``array`` is the picture as one NumPy array, its shape set by the engine's
``video_format``:

- ``"bgra"``: (H, W, 4) uint8, bytes B, G, R, A
- ``"rgb"``: (H, W, 3) uint8, bytes R, G, B
- ``"nv12"``: (H * 3 // 2, W) uint8: H rows of Y, then H // 2 rows of
  interleaved U, V
- ``"p010"``: (H * 3 // 2, W) uint16 as ``"nv12"``, 10 bits in the high bits
  of each word
- ``"iyuv"``: (H * 3 // 2, W) uint8: all of Y, then all of U, then all of V
  (each chroma plane H // 2 x W // 2, two chroma rows to an array row)

The bytes are those of FFmpeg's raw frames of the same pixel format (what
``ffmpeg -f framemd5`` hashes); "rgb" is the engine's RGB24, converted from the
decoded picture in one pass. ``planes`` gives each plane as its own array.
Every array is C-contiguous with positive strides (``torch.from_numpy`` takes
it as it is). NV12, IYUV and P010 frames come in sizes that are a multiple of
4 (a picture of another size is scaled up to the next one, never cropped);
BGRA and RGB keep the picture's own size.

Owned frames (``view=False``, the default) hold a copy that lives as long as
the array. A view frame (``view=True``) shows the engine's own memory,
read-only, until the stream's next pull (a picture whose rows are padded in
the engine's memory is copied instead, and ``is_view`` is then False): that
pull raises ``BufferError``
while an array of the frame is alive, and a frame whose arrays were all
dropped expires (its ``array`` then raises ``BufferError``).
)doc")
        .def_property_readonly("array", &Frame::array, "The picture as one array (see the class).")
        .def_property_readonly("planes", &Frame::planes,
                               "The planes as a tuple of arrays: (Y, UV) with UV H/2 x W/2 x 2 for NV12 "
                               "and P010, (Y, U, V) for IYUV, (picture,) for BGRA and RGB.")
        .def_property_readonly("pts", [](const Frame& f) { return static_cast<double>(f.pts_ticks) / kTicksPerSecond; },
                               "Presentation time in seconds (the first picture at 0).")
        .def_readonly("pts_ticks", &Frame::pts_ticks, "Presentation time in ticks of 100 ns.")
        .def_property_readonly("duration",
                               [](const Frame& f) { return static_cast<double>(f.duration_ticks) / kTicksPerSecond; },
                               "Duration in seconds; 0.0 when unknown.")
        .def_readonly("duration_ticks", &Frame::duration_ticks, "Duration in ticks; 0 when unknown.")
        .def_readonly("key", &Frame::key, "True for a key frame.")
        .def_readonly("stream", &Frame::stream, "Index of the stream in the engine's stream table.")
        .def_property_readonly("width", [](const Frame& f) { return f.geometry.width; }, "Width in pixels.")
        .def_property_readonly("height", [](const Frame& f) { return f.geometry.height; }, "Height in pixels.")
        .def_property_readonly("format", [](const Frame& f) { return layout_name(f.geometry.layout); },
                               "The layout: \"nv12\", \"iyuv\", \"p010\", \"bgra\" or \"rgb\".")
        .def_property_readonly("is_view", [](const Frame& f) { return f.hold.is_view; },
                               "True when the arrays show the engine's memory (view=True).")
        .def("__array__", &as_array<Frame>, py::arg("dtype") = py::none(), py::arg("copy") = py::none())
        .def("__repr__", [](const Frame& f) {
            // Reads only plain fields, never the array, so an expired frame can still be printed.
            // Example: "<vorn.Frame stream=0 pts=1.235 1920x1080 nv12 key view>".
            return "<vorn.Frame stream=" + std::to_string(f.stream) + " pts=" + seconds_text(f.pts_ticks) + " " +
                   std::to_string(f.geometry.width) + "x" + std::to_string(f.geometry.height) + " " +
                   layout_name(f.geometry.layout) + (f.key ? " key" : "") + (f.hold.is_view ? " view" : "") + ">";
        });

}

// Shares the hold rules and the __array__ template with Frame, but has no `planes`, as the
// channels are interleaved in one block.
void bind_audio_frame(py::module_& m) {
    py::class_<AudioFrame>(m, "AudioFrame", R"doc(
One decoded block of audio: ``array`` is int16, shape (samples, channels),
the engine's interleaved signed 16-bit samples (FFmpeg's ``-f s16le``).
View frames (``view=True``) follow the rules of ``Frame``.
)doc")
        .def_property_readonly("array", &AudioFrame::array, "The samples, (samples, channels) int16.")
        .def_property_readonly(
            "pts", [](const AudioFrame& f) { return static_cast<double>(f.pts_ticks) / kTicksPerSecond; },
            "Presentation time in seconds.")
        .def_readonly("pts_ticks", &AudioFrame::pts_ticks, "Presentation time in ticks of 100 ns.")
        .def_property_readonly(
            "duration", [](const AudioFrame& f) { return static_cast<double>(f.duration_ticks) / kTicksPerSecond; },
            "Duration in seconds.")
        .def_readonly("duration_ticks", &AudioFrame::duration_ticks, "Duration in ticks.")
        .def_readonly("rate", &AudioFrame::rate, "Samples per second.")
        .def_readonly("channels", &AudioFrame::channels, "Channel count.")
        .def_readonly("samples", &AudioFrame::samples, "Samples per channel.")
        .def_readonly("stream", &AudioFrame::stream, "Index of the stream in the engine's stream table.")
        .def_property_readonly("is_view", [](const AudioFrame& f) { return f.hold.is_view; },
                               "True when the array shows the engine's memory (view=True).")
        .def("__array__", &as_array<AudioFrame>, py::arg("dtype") = py::none(), py::arg("copy") = py::none())
        .def("__repr__", [](const AudioFrame& f) {
            // Samples come before channels, in the order of the array's shape: "<vorn.AudioFrame
            // stream=1 pts=0.021 1024x2 48000 Hz>".
            return "<vorn.AudioFrame stream=" + std::to_string(f.stream) + " pts=" + seconds_text(f.pts_ticks) + " " +
                   std::to_string(f.samples) + "x" + std::to_string(f.channels) + " " + std::to_string(f.rate) +
                   " Hz>";
        });

}

// The end is not stored but added up from start and duration: 15000000 and 20000000 ticks read as
// 1.5 and 3.5 seconds. Any type other than VORN_CUE_BITMAP is reported as "text".
void bind_cue(py::module_& m) {
    py::class_<Cue>(m, "Cue", R"doc(
One subtitle cue: its times, its plain text and ASS line (text cues), or its
picture (bitmap cues: ``image`` is (H, W, 4) uint8 RGBA, the palette applied).
)doc")
        .def_property_readonly("start", [](const Cue& c) { return static_cast<double>(c.start_ticks) / kTicksPerSecond; },
                               "Start of display in seconds.")
        .def_property_readonly(
            "end", [](const Cue& c) { return static_cast<double>(c.start_ticks + c.duration_ticks) / kTicksPerSecond; },
            "End of display in seconds.")
        .def_property_readonly(
            "duration", [](const Cue& c) { return static_cast<double>(c.duration_ticks) / kTicksPerSecond; },
            "Display duration in seconds.")
        .def_readonly("start_ticks", &Cue::start_ticks, "Start of display in ticks.")
        .def_readonly("duration_ticks", &Cue::duration_ticks, "Display duration in ticks.")
        .def_readonly("stream", &Cue::stream, "Index of the subtitle stream (external tracks after the container's).")
        .def_property_readonly("kind", [](const Cue& c) { return c.type == VORN_CUE_BITMAP ? "bitmap" : "text"; },
                               "\"text\" or \"bitmap\".")
        .def_readonly("text", &Cue::text, "The cue as plain text (text cues), else None.")
        .def_readonly("ass", &Cue::ass, "The cue's ASS event line (text cues), else None.")
        .def_readonly("data", &Cue::data, "Text cues: the payload bytes; bitmap cues: the palette indices, row by row.")
        .def_readonly("image", &Cue::image, "Bitmap cues: (H, W, 4) uint8 RGBA; text cues None.")
        .def_readonly("width", &Cue::width, "Bitmap cues: width in pixels; text cues 0.")
        .def_readonly("height", &Cue::height, "Bitmap cues: height in pixels; text cues 0.")
        .def("__repr__", [](const Cue& c) {
            // Python's repr quotes the text and escapes line breaks, so a cue of several lines
            // still prints on one. A text cue whose text is None shows the bare word instead.
            std::string what = c.type == VORN_CUE_BITMAP
                                   ? "bitmap " + std::to_string(c.width) + "x" + std::to_string(c.height)
                                   : (c.text.is_none() ? std::string("text") : py::repr(c.text).cast<std::string>());
            return "<vorn.Cue stream=" + std::to_string(c.stream) + " " + seconds_text(c.start_ticks) + "-" +
                   seconds_text(c.start_ticks + c.duration_ticks) + " " + what + ">";
        });

}

// With __len__ defined and no __bool__, Python treats a packet with an empty payload as false;
// test against None to tell whether there is a packet at all.
void bind_packet(py::module_& m) {
    py::class_<Packet>(m, "Packet", R"doc(
One compressed packet as the demuxer gave it (H.264 and HEVC in start-code
form). ``data`` is a copy.
)doc")
        .def_readonly("data", &Packet::data, "The packet's bytes.")
        .def_property_readonly("pts", [](const Packet& p) { return static_cast<double>(p.pts_ticks) / kTicksPerSecond; },
                               "Presentation time in seconds.")
        .def_readonly("pts_ticks", &Packet::pts_ticks, "Presentation time in ticks.")
        .def_property_readonly(
            "duration", [](const Packet& p) { return static_cast<double>(p.duration_ticks) / kTicksPerSecond; },
            "Duration in seconds; 0.0 when unknown.")
        .def_readonly("duration_ticks", &Packet::duration_ticks, "Duration in ticks; 0 when unknown.")
        .def_readonly("key", &Packet::key, "True for a key packet.")
        .def_readonly("discard", &Packet::discard, "True when the packet is flagged to be discarded after decoding.")
        .def_readonly("stream", &Packet::stream, "Index of the stream in the engine's stream table.")
        .def("__len__", [](const Packet& p) { return py::len(p.data); })
        .def("__repr__", [](const Packet& p) {
            // The size is the payload's length in bytes, as in "<vorn.Packet stream=0 pts=0.040
            // 5120 bytes key>".
            return "<vorn.Packet stream=" + std::to_string(p.stream) + " pts=" + seconds_text(p.pts_ticks) + " " +
                   std::to_string(py::len(p.data)) + " bytes" + (p.key ? " key" : "") + ">";
        });
}

}  // namespace

// Has to run before any of these objects is handed to Python, since pybind11 can convert only
// registered types. It also refuses to register the same type twice, so one call per module is the
// rule.
void bind_samples(py::module_& m) {
    bind_frame(m);
    bind_audio_frame(m);
    bind_cue(m);
    bind_packet(m);
}

}  // namespace vornpy
