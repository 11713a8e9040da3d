// vorn._vorn.Core: the engine wrapper's calls as Python methods, grouped as
// core.h groups them.
#include <string>
#include <utility>

#include "core.h"
#include "iterators.h"

namespace vornpy {

namespace {

using CoreClass = py::class_<Core, std::shared_ptr<Core>>;
using C = Core;

// The match is exact and case-sensitive, so "NV12" is refused. Both openers turn their layout
// argument into the enum through this function.
Layout parse_layout(const std::string& name) {
    if (name == "nv12") return Layout::nv12;
    if (name == "iyuv") return Layout::iyuv;
    if (name == "p010") return Layout::p010;
    if (name == "bgra") return Layout::bgra;
    if (name == "rgb") return Layout::rgb;
    // pybind11 turns this into Python's ValueError.
    throw py::value_error(
        "video_format must be one of \"nv12\", \"iyuv\", \"p010\", \"bgra\", \"rgb\", not \"" + name + "\"");
}

// Opening is a static method rather than a constructor because it may yield no engine: a null
// shared_ptr reaches Python as None, which a constructor could not return. After close(), closed
// reads True even while a living view still keeps the engine itself open.
void def_lifetime(CoreClass& cls) {
    cls.def_static(
           "open_path",
           [](const std::string& path, const std::string& config, const std::string& layout) {
               // The name is parsed as an argument of the call, so a wrong layout raises before
               // the source is opened.
               return Core::open_path(path, config, parse_layout(layout));
           },
           py::arg("path"), py::arg("config"), py::arg("layout"))
        .def_static(
            "open_file",
            [](py::object file, const std::string& name, const std::string& config,
               const std::string& layout) {
                return Core::open_file(std::move(file), name, config, parse_layout(layout));
            },
            py::arg("file"), py::arg("name"), py::arg("config"), py::arg("layout"))
        .def("close", &C::close)
        .def_property_readonly("closed", &C::closed);
}

// The pull loops (iterators) and the single pulls under them.
void def_pulls(CoreClass& cls) {
    // These lambdas take the shared_ptr rather than a Core reference, so that what they return can
    // share ownership of the engine. The loops require view to be passed, while next_frame and
    // next_audio default it to False, which gives owned samples.
    cls.def(
           "frames",
           [](const std::shared_ptr<Core>& c, int stream, bool view) {
               return SampleIter{c, Pull::frames, stream, view};
           },
           py::arg("stream"), py::arg("view"))
        .def(
            "audio",
            [](const std::shared_ptr<Core>& c, int stream, bool view) {
                return SampleIter{c, Pull::audio, stream, view};
            },
            py::arg("stream"), py::arg("view"))
        .def(
            "packets",
            [](const std::shared_ptr<Core>& c, int stream) {
                // Packets and cues have no views (next_packet and next_cue take no such argument),
                // so the flag is fixed to false.
                return SampleIter{c, Pull::packets, stream, false};
            },
            py::arg("stream"))
        .def(
            "cues",
            [](const std::shared_ptr<Core>& c, int index) {
                // The cue index travels in the field that carries the stream for the other kinds.
                return SampleIter{c, Pull::cues, index, false};
            },
            py::arg("index"))
        .def(
            "play",
            [](const std::shared_ptr<Core>& c, int video, int audio, bool view) {
                return PlayIter(c, video, audio, view);
            },
            py::arg("video"), py::arg("audio"), py::arg("view"))
        .def("next_frame", &C::next_frame, py::arg("stream"), py::arg("view") = false)
        .def("next_audio", &C::next_audio, py::arg("stream"), py::arg("view") = false)
        .def("next_packet", &C::next_packet, py::arg("stream"))
        .def("next_cue", &C::next_cue, py::arg("index") = -1);
}

// A getter runs its C++ method at each read, and a property without a setter refuses assignment
// with AttributeError. Methods bound without py::arg take their arguments by position only;
// set_filter names its own, so Python may call it with video= and spec=. Renaming a C++ parameter
// changes nothing for Python, but changing a py::arg name breaks keyword callers.
void def_settings(CoreClass& cls) {
    cls.def("info_json", &C::info_json)
        .def("config_json", &C::config_json)
        .def("set_config", &C::set_config)
        .def_property_readonly("duration_ticks", &C::duration_ticks)
        .def_property_readonly("start_time_ticks", &C::start_time_ticks)
        .def_property_readonly("position_ticks", &C::position_ticks)
        .def_property_readonly("epoch", &C::epoch)
        .def_property_readonly("bytes_read", &C::bytes_read)
        .def_property_readonly("is_eof", &C::is_eof)
        .def("stream_count", &C::stream_count)
        .def("stream_field", &C::stream_field)
        .def("chapter_field", &C::chapter_field)
        .def_property_readonly("chapter_count", &C::chapter_count)
        .def("attachment_field", &C::attachment_field)
        .def_property_readonly("attachment_count", &C::attachment_count)
        .def("selected", &C::selected)
        .def("select", &C::select)
        .def("set_subtitle_index", &C::set_subtitle_index)
        .def_property("subtitle_delay_ticks", &C::subtitle_delay_ticks, &C::set_subtitle_delay_ticks)
        .def_property("timeout_ms", &C::timeout_ms, &C::set_timeout_ms)
        .def("set_filter", &C::set_filter, py::arg("video"), py::arg("spec"))
        .def("set_fps_override", &C::set_fps_override)
        .def("sample_mode", &C::sample_mode)
        .def("set_sample_mode", &C::set_sample_mode)
        .def("flush", &C::flush)
        .def("buffer_status", &C::buffer_status)
        .def("auto_extend", &C::auto_extend)
        .def_property_readonly("last_error_code", &C::last_error_code)
        .def_property_readonly("last_error", &C::last_error)
        .def_property_readonly("external_tracks", &C::external_tracks);
}

// None of these arguments has a default: a caller has to choose accurate for each seek or grab,
// and has to pass language even when it is None, which a py::object parameter accepts.
void def_tools(CoreClass& cls) {
    cls.def("seek", &C::seek, py::arg("ticks"), py::arg("accurate"))
        .def("grab", &C::grab, py::arg("ticks"), py::arg("accurate"))
        .def("grab_to_file", &C::grab_to_file, py::arg("ticks"), py::arg("accurate"), py::arg("path"))
        .def("framemd5", &C::framemd5, py::arg("stream"), py::arg("pixel_format"))
        .def("add_subtitle_path", &C::add_subtitle_path, py::arg("path"), py::arg("language"))
        .def("add_subtitle_file", &C::add_subtitle_file, py::arg("file"), py::arg("name"),
             py::arg("language"));
}

}  // namespace

// The iterators are bound before Core because pybind11 writes return types into a method's
// docstring as the method is defined; a type registered later would show there under its C++ name.
void bind_core(py::module_& m) {
    bind_iterators(m);
    // The holder is a shared_ptr, matching Core's enable_shared_from_this: attach_view() relies on
    // it when a view's ticket takes its share of the engine. No py::init is bound, so calling
    // Core() from Python raises TypeError and the two static openers are the way to get one.
    CoreClass c(m, "Core", "One engine; vorn.Engine wraps it.");
    def_lifetime(c);
    def_pulls(c);
    def_settings(c);
    def_tools(c);
}

}  // namespace vornpy
