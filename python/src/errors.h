// Raising the package's exceptions from C++: vorn.Error and its subclass for
// each result code live in Python (vorn/_errors.py, where a class can also
// be a TimeoutError or a LookupError); the package hands them over once at
// import and everything here raises through that table.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vornpy {

namespace py = pybind11;

// Keeps `classes` (result code -> exception class) and `base` (vorn.Error,
// for codes without a class of their own).
void set_error_classes(py::dict classes, py::object base);

// The fixed text of a result code: the library's own (vorn_result_text).
const char* code_text(int code);

// Raises the class of `code` with `message` (str() of the exception),
// `.code` and `.text`; `cause`, when given, becomes its __cause__ (a host
// callback's own exception). Needs the GIL; always throws.
[[noreturn]] void raise_error(int code, const std::string& message, const std::string& text,
                              py::object cause = py::object());

}  // namespace vornpy
