// The engine wrapper's seeks and tools: seek, grab, framemd5 and the
// external subtitle tracks.
#include <cstring>
#include <memory>
#include <string>

#include "conversions.h"
#include "core.h"
#include "core_lock.h"
#include "errors.h"

namespace vornpy {

namespace {

void collect_text(void* user, const char* text, int64_t length) {
    static_cast<std::string*>(user)->append(text, static_cast<size_t>(length));
}

}  // namespace

int64_t Core::seek(int64_t ticks, bool accurate) {
    Busy busy(*this);
    ErrorMark before;
    int64_t position = 0;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = accurate ? vorn_seek(e_, ticks, &position) : vorn_seek_fast(e_, ticks, &position);
    }
    raise_file_error("seek");
    if (rc < 0) fail(rc, "seek", before);
    last_seek_.pending = true;
    last_seek_.ticks = ticks;
    last_seek_.accurate = accurate;
    return position;
}

py::object Core::grab(int64_t ticks, bool accurate) {
    Busy busy(*this);
    ErrorMark before;
    int32_t w = 0, h = 0, stride = 0;
    uint8_t* pixels = nullptr;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_grab_frame(e_, ticks, accurate ? 1 : 0, &w, &h, &stride, &pixels);
        // Rows closed up in place: the array is compact, with no new buffer.
        if (rc == VORN_OK)
            for (int32_t y = 1; y < h; ++y)
                std::memmove(pixels + static_cast<size_t>(y) * w * 4,
                             pixels + static_cast<size_t>(y) * stride, static_cast<size_t>(w) * 4);
    }
    Buffer owned(pixels);
    raise_file_error("grab");
    last_seek_.pending = false;
    if (rc == VORN_EOF) return py::none();
    if (rc < 0) fail(rc, "grab", before);
    return adopt_array(std::move(owned), {h, w, 4}, 1);
}

bool Core::grab_to_file(int64_t ticks, bool accurate, const std::string& path) {
    Busy busy(*this);
    ErrorMark before;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_grab_frame_to_file(e_, ticks, accurate ? 1 : 0, path.c_str());
    }
    raise_file_error("grab");
    last_seek_.pending = false;
    if (rc < 0) fail(rc, "grab to " + path, before);
    return rc == VORN_OK;
}

std::string Core::framemd5(int stream, const std::string& pixel_format) {
    Busy busy(*this);
    std::string report;
    ErrorMark before;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_framemd5(e_, stream, c_or_null(pixel_format), collect_text, &report);
    }
    raise_file_error("framemd5");
    last_seek_.pending = false;
    if (rc < 0) fail(rc, "framemd5 of stream " + std::to_string(stream), before);
    return report;
}

int Core::add_subtitle_path(const std::string& path, py::object language) {
    Busy busy(*this);
    const std::string lang = language.is_none() ? std::string() : language.cast<std::string>();
    ErrorMark before;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_add_external_subtitle(e_, path.c_str(), c_or_null(lang));
    }
    if (rc < 0) fail(rc, "add subtitles " + path, before);
    external_tracks_.push_back(rc);
    return rc;
}

int Core::add_subtitle_file(py::object file, const std::string& name, py::object language) {
    Busy busy(*this);
    const std::string lang = language.is_none() ? std::string() : language.cast<std::string>();
    auto source = std::make_unique<FileSource>(std::move(file));
    const vorn_io io = source->io();
    // The engine may call the table until close, whatever the answer.
    files_.push_back(std::move(source));
    ErrorMark before;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_add_external_subtitle_io(e_, &io, c_or_null(name), c_or_null(lang));
    }
    raise_file_error("add subtitles");
    if (rc < 0) fail(rc, "add subtitles", before);
    external_tracks_.push_back(rc);
    return rc;
}

}  // namespace vornpy
