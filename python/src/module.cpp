// vorn._vorn: the extension under the vorn package. The classes users meet
// (Frame, AudioFrame, Cue, Packet) and the iterators are here so that a
// frame costs no Python code between the engine and the caller's loop; the
// Python layer (vorn/_engine.py) adds what is not per frame. This file
// holds the module's own functions; the classes are bound by bind_samples
// (samples.cpp) and bind_core (core_bind.cpp).
#include <vorn.h>

#include <pybind11/pybind11.h>

#include <string>

#include "core.h"
#include "default_config.h"
#include "errors.h"
#include "log.h"
#include "report.h"
#include "samples.h"

namespace py = pybind11;

namespace vornpy {

namespace {

void combine(const std::string& audio, const std::string& video, const std::string& out, py::object format) {
    const std::string name = format.is_none() ? std::string() : format.cast<std::string>();
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_combine(audio.c_str(), video.c_str(), out.c_str(), name.empty() ? nullptr : name.c_str());
    }
    if (rc < 0) {
        const std::string text = code_text(rc);
        raise_error(
            rc, "combine: " + text + " (audio " + audio + ", video " + video + ", output " + out + ")", text);
    }
}

}  // namespace

}  // namespace vornpy

PYBIND11_MODULE(_vorn, m) {
    m.doc() = "The extension under the vorn package: the engine of libvorn (include/vorn.h) and its samples.";
    vornpy::bind_samples(m);
    vornpy::bind_core(m);
    vornpy::bind_log(m);
    vornpy::bind_report(m);
    m.def(
        "version", [] { return std::string(vorn_version()); }, "The library's version text.");
    m.def(
        "codec_supported",
        [](const std::string& name) {
            py::gil_scoped_release nogil;
            return vorn_codec_supported(name.c_str()) == 0;
        },
        py::arg("name"), "True when FFmpeg can decode the codec `name` (a decoder or codec name).");
    m.def("combine", &vornpy::combine, py::arg("audio"), py::arg("video"), py::arg("out"),
          py::arg("format") = py::none());
    m.def("default_config_json", &vornpy::default_config_json,
          "The configuration a fresh engine holds, as the engine writes it.");
    m.def("_set_error_classes", &vornpy::set_error_classes);
    m.def(
        "open_error",
        [] {
            // Room for a path as long as the system allows, and the reason.
            char text[4096 + 512];
            const int code = vorn_open_error(text, sizeof text);
            return py::make_tuple(code, std::string(text));
        },
        "(code, text) of this thread's last failed open: (0, \"\") after one that succeeded.");
    m.def(
        "result_text", [](int code) { return std::string(vorn_result_text(code)); }, py::arg("code"),
        "The library's fixed text of a result code.");
    m.attr("TICKS_PER_SECOND") = 10000000;
    // Engines still open at exit are closed while other threads can still
    // take the GIL (see Core::close_all_at_exit).
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { vornpy::Core::close_all_at_exit(); }));
}
