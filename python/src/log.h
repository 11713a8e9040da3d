// FFmpeg's log level and the bridge of its lines to Python (see log.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace vornpy {

namespace py = pybind11;

void bind_log(py::module_& m);

}  // namespace vornpy
