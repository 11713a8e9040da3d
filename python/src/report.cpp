// vorn.report(): the page of the vorn tool's `report`, built by the same
// code. The tool's sources are compiled into the extension here, so that a
// package built with pip (which compiles python/src/*.cpp) has the page
// without shipping the tool; they reach the engine only through
// include/vorn.h, as the extension does.
#include <pybind11/pybind11.h>

#include <string>

// The page and the pieces of the tool it stands on (opening engines,
// progress line, times, error lines) and the hosts' shared pieces those
// use (configuration JSON, standard input, files).
#include "../../cli/args.cpp"
#include "../../hosts/common/config_json.cpp"
#include "../../hosts/common/files.cpp"
#include "../../hosts/common/stdin_source.cpp"
#include "../../cli/engines.cpp"
#include "../../cli/output.cpp"
#include "../../cli/report_page.cpp"
#include "../../cli/times.cpp"
#include "report.h"

namespace py = pybind11;

namespace vornpy {

void bind_report(py::module_& m) {
    m.def(
        "report",
        [](const std::string& path, int thumbs, bool is_audio_left_out, py::object config) {
            const std::string config_text = config.is_none() ? std::string() : config.cast<std::string>();
            ReportRequest request;
            request.path = path.c_str();
            request.thumbs = thumbs;
            request.is_audio_left_out = is_audio_left_out;
            request.config_json = config.is_none() ? nullptr : config_text.c_str();
            ReportPage page;
            int rc = 0;
            {
                py::gil_scoped_release nogil;
                rc = build_report(request, &page);
            }
            // The reason went to stderr under "vorn: report:", as the tool prints it.
            if (rc == kExitUsage) throw py::value_error("vorn.report: the configuration text is not JSON");
            if (rc != 0) throw std::runtime_error("vorn.report: no page of " + path + " (the reason is on stderr)");
            return page.html;
        },
        py::arg("path"), py::arg("thumbs") = kReportDefaultThumbs, py::arg("no_audio") = false,
        py::arg("config") = py::none(), "The report page of `path`, one self-contained HTML text.");
}

}  // namespace vornpy
