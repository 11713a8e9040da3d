// The callbacks of a file-object source. Each runs on the thread of the
// engine call that caused it, which released the GIL; each takes it back for
// the length of the callback only.
#include "host_file.h"

#include <cstring>

namespace vornpy {

FileSource::FileSource(py::object file) : file_(std::move(file)) {
    if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
    else read_ = file_.attr("read");  // AttributeError for an object that is no file
    if (py::hasattr(file_, "seekable") && py::hasattr(file_, "seek") && py::hasattr(file_, "tell")) {
        seekable_ = file_.attr("seekable")().cast<bool>();
        if (seekable_) {
            seek_ = file_.attr("seek");
            tell_ = file_.attr("tell");
        }
    }
    io_.user = this;
    io_.read = &FileSource::read;
    if (seekable_) {
        io_.seek = &FileSource::seek;
        io_.size = &FileSource::size;
    }
}

FileSource::~FileSource() = default;

void FileSource::keep_error(const char* what, py::error_already_set& error) {
    if (has_error_) return;  // the first failure is the one that explains
    error_ = error.value();
    error_what_ = what;
    has_error_ = true;
}

py::object FileSource::take_error(std::string* what) {
    py::object error = std::move(error_);
    if (what) *what = error_what_;
    error_ = py::object();
    has_error_ = false;
    return error;
}

int32_t FileSource::read(void* user, uint8_t* buffer, int32_t size) {
    auto* self = static_cast<FileSource*>(user);
    py::gil_scoped_acquire gil;
    if (self->has_error_) return -1;  // a source that failed stays failed for this call
    try {
        if (self->readinto_) {
            py::memoryview window = py::memoryview::from_memory(buffer, size, false);
            py::object got = self->readinto_(window);
            // A view the object kept would point at the engine's buffer after
            // this call; released, it cannot.
            py::object released = window.attr("release")();
            if (got.is_none()) return 0;  // a non-blocking object with nothing now
            const long long n = got.cast<long long>();
            if (n < 0 || n > size) {
                PyErr_Format(PyExc_ValueError, "readinto() returned %lld for a buffer of %d bytes", n,
                             static_cast<int>(size));
                throw py::error_already_set();
            }
            return static_cast<int32_t>(n);
        }
        py::object got = self->read_(size);
        if (got.is_none()) return 0;
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(got.ptr(), &data, &n) != 0) throw py::error_already_set();
        if (n > size) {
            PyErr_Format(PyExc_ValueError, "read(%d) returned %zd bytes", static_cast<int>(size), n);
            throw py::error_already_set();
        }
        std::memcpy(buffer, data, static_cast<size_t>(n));
        return static_cast<int32_t>(n);
    } catch (py::error_already_set& error) {
        self->keep_error("read", error);
    } catch (py::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "readinto() returned something other than an int");
        py::error_already_set error;
        self->keep_error("read", error);
    }
    return -1;
}

int64_t FileSource::seek(void* user, int64_t offset, int32_t whence) {
    auto* self = static_cast<FileSource*>(user);
    py::gil_scoped_acquire gil;
    if (self->has_error_) return -1;
    try {
        py::object at = self->seek_(offset, whence);
        if (at.is_none()) at = self->tell_();  // seek() of older file types answers nothing
        return at.cast<int64_t>();
    } catch (py::error_already_set& error) {
        self->keep_error("seek", error);
    } catch (py::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "seek() returned something other than an int");
        py::error_already_set error;
        self->keep_error("seek", error);
    }
    return -1;
}

int64_t FileSource::size(void* user) {
    auto* self = static_cast<FileSource*>(user);
    py::gil_scoped_acquire gil;
    if (self->has_error_) return -1;
    try {
        const py::object here = self->tell_();
        const int64_t end = self->seek_(0, 2).cast<int64_t>();
        self->seek_(here, 0);
        return end;
    } catch (py::error_already_set& error) {
        self->keep_error("seek", error);
    } catch (py::cast_error&) {
    }
    return -1;
}

}  // namespace vornpy
