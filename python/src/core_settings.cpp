// What the engine wrapper answers and sets: the information texts and
// fields, the stream selection, the configuration and the per-stream
// settings (filters, sample modes, flushes).
#include <string>

#include "conversions.h"
#include "core.h"
#include "core_lock.h"
#include "errors.h"

namespace vornpy {

namespace {

// `call()` with the GIL released, for the engine's answers that record no
// message of their own.
template <typename Call>
int without_gil(Call call) {
    py::gil_scoped_release nogil;
    return call();
}

// Raises the class of the failure `rc` as "what: <the code's fixed text>".
[[noreturn]] void raise_code(int rc, const std::string& what) {
    raise_error(rc, what + ": " + code_text(rc), code_text(rc));
}

}  // namespace

std::string Core::info_json() {
    Busy busy(*this, true);
    py::gil_scoped_release nogil;
    return vorn_info_json(e_);
}

std::string Core::config_json() {
    Busy busy(*this, true);
    py::gil_scoped_release nogil;
    return vorn_get_config(e_);
}

void Core::set_config(const std::string& json) {
    Busy busy(*this, true);
    ErrorMark before;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_set_config(e_, json.c_str());
    }
    if (rc < 0) fail(rc, "set config", before);
}

#define VORNPY_GETTER(type, name, call) \
    type Core::name() {                 \
        Busy busy(*this, true);         \
        py::gil_scoped_release nogil;   \
        return call;                    \
    }
VORNPY_GETTER(int64_t, duration_ticks, vorn_duration_ticks(e_))
VORNPY_GETTER(int64_t, start_time_ticks, vorn_start_time_ticks(e_))
VORNPY_GETTER(int64_t, position_ticks, vorn_position_ticks(e_))
VORNPY_GETTER(int64_t, epoch, vorn_source_epoch(e_))
VORNPY_GETTER(int64_t, bytes_read, vorn_bytes_read(e_))
VORNPY_GETTER(bool, is_eof, vorn_is_eof(e_) != 0)
VORNPY_GETTER(int, chapter_count, vorn_chapter_count(e_))
VORNPY_GETTER(int, attachment_count, vorn_attachment_count(e_))
VORNPY_GETTER(int64_t, subtitle_delay_ticks, vorn_subtitle_delay(e_))
VORNPY_GETTER(int64_t, timeout_ms, vorn_timeout_ms(e_))
VORNPY_GETTER(int, last_error_code, vorn_last_error_code(e_))
VORNPY_GETTER(std::string, last_error, vorn_last_error(e_))
#undef VORNPY_GETTER

int Core::stream_count(const std::string& kind) {
    Busy busy(*this, true);
    py::gil_scoped_release nogil;
    return vorn_stream_count(e_, kind.c_str());
}

template <typename Ask>
py::str Core::text_answer(Ask ask) {
    std::string text;
    {
        Busy busy(*this, true);
        py::gil_scoped_release nogil;
        text = ask();
    }
    return utf8_text(text.data(), text.size());
}

py::str Core::stream_field(const std::string& kind, int n, const std::string& field) {
    return text_answer([&] { return vorn_stream_field(e_, kind.c_str(), n, field.c_str()); });
}

py::str Core::chapter_field(int i, const std::string& field) {
    return text_answer([&] { return vorn_chapter_field(e_, i, field.c_str()); });
}

py::str Core::attachment_field(int i, const std::string& field) {
    return text_answer([&] { return vorn_attachment_field(e_, i, field.c_str()); });
}

int Core::selected(const std::string& kind) {
    Busy busy(*this, true);
    const int rc = without_gil([&] { return vorn_stream_selected(e_, kind.c_str()); });
    if (rc == VORN_E_INVALID)
        raise_error(rc, "selected: no stream kind \"" + kind + "\" (video, audio or subtitle)",
                    "invalid argument");
    return rc;
}

int Core::select(const std::string& kind, int index) {
    Busy busy(*this);
    const int rc = without_gil([&] { return vorn_select_stream(e_, kind.c_str(), index); });
    if (rc == VORN_E_NOT_FOUND)
        raise_error(rc, "select: stream " + std::to_string(index) + " is not a " + kind + " stream",
                    "not found");
    if (rc == VORN_E_INVALID)
        raise_error(rc, "select: no stream kind \"" + kind + "\" (video, audio or subtitle)",
                    "invalid argument");
    return rc;
}

int Core::set_subtitle_index(int which, int index) {
    Busy busy(*this);
    const int rc = without_gil([&] { return vorn_set_subtitle_index(e_, which, index); });
    if (rc == VORN_E_NOT_FOUND)
        raise_error(rc, "select: stream " + std::to_string(index) + " is not a subtitle stream", "not found");
    return rc;
}

void Core::set_subtitle_delay_ticks(int64_t ticks) {
    Busy busy(*this, true);
    py::gil_scoped_release nogil;
    vorn_set_subtitle_delay(e_, ticks);
}

void Core::set_timeout_ms(int64_t ms) {
    Busy busy(*this, true);
    py::gil_scoped_release nogil;
    vorn_set_timeout_ms(e_, ms);
}

void Core::set_filter(bool video, const std::string& spec) {
    Busy busy(*this, true);
    const int rc = without_gil([&] {
        return video ? vorn_set_video_filter(e_, spec.c_str()) : vorn_set_audio_filter(e_, spec.c_str());
    });
    if (rc < 0) raise_code(rc, std::string(video ? "video" : "audio") + " filter");
}

void Core::set_fps_override(int index, double fps) {
    Busy busy(*this, true);
    const int rc = without_gil([&] { return vorn_set_fps_override(e_, index, fps); });
    if (rc < 0) raise_code(rc, "fps override: stream " + std::to_string(index));
}

int Core::sample_mode(int stream) {
    Busy busy(*this, true);
    const int rc = without_gil([&] { return vorn_sample_mode_get(e_, stream); });
    if (rc < 0)
        raise_error(VORN_E_NOT_FOUND, "sample mode: no stream " + std::to_string(stream), "not found");
    return rc;
}

void Core::set_sample_mode(int stream, int mode) {
    Busy busy(*this);
    release_views(stream);
    const int rc = without_gil([&] { return vorn_sample_mode(e_, stream, mode); });
    if (rc < 0) raise_code(rc, "sample mode of stream " + std::to_string(stream));
}

void Core::flush(int stream) {
    Busy busy(*this);
    if (stream < 0) {
        for (auto& entry : slots_)
            if (entry.second.base) release_views(entry.first);
    } else {
        release_views(stream);
    }
    const int rc = without_gil([&] { return vorn_flush(e_, stream); });
    if (rc < 0) raise_error(rc, "flush: no stream " + std::to_string(stream), code_text(rc));
}

py::tuple Core::buffer_status(int stream) {
    Busy busy(*this, true);
    int32_t counts[2] = {0, 0};
    const int rc = without_gil([&] { return vorn_buffer_status(e_, stream, counts); });
    if (rc < 0)
        raise_error(VORN_E_NOT_FOUND, "buffer status: no stream " + std::to_string(stream), "not found");
    return py::make_tuple(counts[0], counts[1]);
}

bool Core::auto_extend() {
    Busy busy(*this);
    ErrorMark before;
    int rc;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_auto_extend(e_);
    }
    raise_file_error("auto extend");
    if (rc < 0) fail(rc, "auto extend", before);
    return rc == 1;
}

}  // namespace vornpy
