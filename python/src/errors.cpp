// The exception table and the one raise path.
#include "errors.h"

#include <vorn.h>

namespace vornpy {

namespace {

// Owned by the module for the life of the process (the classes are the
// package's own, never collected before the interpreter ends).
py::dict* g_classes = nullptr;
py::object* g_base = nullptr;

}  // namespace

void set_error_classes(py::dict classes, py::object base) {
    if (!g_classes) {
        g_classes = new py::dict();
        g_base = new py::object();
    }
    *g_classes = std::move(classes);
    *g_base = std::move(base);
}

const char* code_text(int code) { return vorn_result_text(code); }

void raise_error(int code, const std::string& message, const std::string& text, py::object cause) {
    py::object cls;
    if (g_classes) {
        py::int_ key(code);
        if (g_classes->contains(key)) cls = (*g_classes)[key];
        else cls = *g_base;
    }
    if (!cls) throw std::runtime_error(message);  // the package was not imported through vorn/
    py::object error = cls(message, py::arg("code") = code, py::arg("text") = text);
    if (cause) PyException_SetCause(error.ptr(), cause.release().ptr());  // steals the reference
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace vornpy
