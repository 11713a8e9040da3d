// vorn.report(): the tool's report page (see report.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace vornpy {

void bind_report(pybind11::module_& m);

}  // namespace vornpy
