// A Python binary file object as a source of the engine: the vorn_io table
// whose callbacks take the GIL back and call the object's readinto()/read(),
// seek() and tell(). An exception a callback meets is kept, the engine gets a
// failed read, and the package raises it (as the __cause__ of a vorn.IoError)
// once the engine call returns.
#pragma once

#include <vorn.h>

#include <pybind11/pybind11.h>

#include <string>

namespace vornpy {

namespace py = pybind11;

class FileSource {
public:
    // Reads the object's capabilities once: readinto() or read(), and
    // seekable(); a source that cannot seek gets no seek or size callback,
    // so the engine reads it forward once. Needs the GIL.
    explicit FileSource(py::object file);
    ~FileSource();  // with the GIL

    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // The table to hand to the engine; valid while this object lives.
    const vorn_io& io() const { return io_; }
    bool seekable() const { return seekable_; }

    // The exception a callback met since the last take, or a null object
    // (and then what it said). Needs the GIL.
    py::object take_error(std::string* what);
    bool has_error() const { return has_error_; }

private:
    static int32_t read(void* user, uint8_t* buffer, int32_t size);
    static int64_t seek(void* user, int64_t offset, int32_t whence);
    static int64_t size(void* user);
    void keep_error(const char* what, py::error_already_set& error);

    py::object file_;
    py::object readinto_;
    py::object read_;
    py::object seek_;
    py::object tell_;
    bool seekable_ = false;
    vorn_io io_{};
    py::object error_;
    std::string error_what_;
    bool has_error_ = false;  // read without the GIL by the engine wrapper
};

}  // namespace vornpy
