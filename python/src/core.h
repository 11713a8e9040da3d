// One engine as the package drives it (vorn._vorn.Core, wrapped by
// vorn.Engine): every call takes the engine's lock without waiting (a second
// thread gets vorn.StateError instead of a race), releases the GIL for the
// engine and for the copy out of its sample, and turns results into objects
// or the exception of the result code.
#pragma once

#include <vorn.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "host_file.h"
#include "pixels.h"
#include "samples.h"

namespace vornpy {

namespace py = pybind11;

class Core : public std::enable_shared_from_this<Core> {
public:
    // Null when the engine answers null for the source; a file object's own
    // exception is raised (as the cause of vorn.IoError) instead.
    static std::shared_ptr<Core> open_path(const std::string& path, const std::string& config, Layout layout);
    static std::shared_ptr<Core> open_file(py::object file, const std::string& name, const std::string& config,
                                           Layout layout);
    ~Core();

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // ---- pulls: the next object of a stream, or None at its end ----
    py::object next_frame(int stream, bool view);
    py::object next_audio(int stream, bool view);
    // The next frame or audio frame of the selected video and audio, the
    // one furthest behind first (vorn_next_any), owned, with its stream in
    // `*index`; None when both have ended.
    py::object next_any(int* index);
    py::object next_packet(int stream);
    py::object next_cue(int index);

    // ---- lifetime ----
    void close();
    bool closed() const { return closed_; }
    // Closes every engine that can be closed as the interpreter exits; the
    // rest are left open for the process's end (registered with atexit).
    static void close_all_at_exit();

    // ---- information and selection ----
    std::string info_json();
    std::string config_json();
    void set_config(const std::string& json);
    int64_t duration_ticks();
    int64_t start_time_ticks();
    int64_t position_ticks();
    int64_t epoch();
    int64_t bytes_read();
    bool is_eof();
    int stream_count(const std::string& kind);
    py::str stream_field(const std::string& kind, int n, const std::string& field);
    py::str chapter_field(int i, const std::string& field);
    int chapter_count();
    py::str attachment_field(int i, const std::string& field);
    int attachment_count();
    int selected(const std::string& kind);
    int select(const std::string& kind, int index);
    int set_subtitle_index(int which, int index);
    int64_t subtitle_delay_ticks();
    void set_subtitle_delay_ticks(int64_t ticks);
    int64_t timeout_ms();
    void set_timeout_ms(int64_t ms);
    void set_filter(bool video, const std::string& spec);
    void set_fps_override(int index, double fps);
    int sample_mode(int stream);
    void set_sample_mode(int stream, int mode);
    void flush(int stream);
    py::tuple buffer_status(int stream);
    bool auto_extend();
    int last_error_code();
    std::string last_error();
    const std::vector<int>& external_tracks() const { return external_tracks_; }

    // ---- tools ----
    int64_t seek(int64_t ticks, bool accurate);
    py::object grab(int64_t ticks, bool accurate);
    bool grab_to_file(int64_t ticks, bool accurate, const std::string& path);  // false: no frame, no file
    std::string framemd5(int stream, const std::string& pixel_format);
    int add_subtitle_path(const std::string& path, py::object language);
    int add_subtitle_file(py::object file, const std::string& name, py::object language);

    // Called by the base object of a view when numpy lets it go (GIL held).
    void view_released(int stream);

private:
    // A pulled sample on its way to Python: laid out without the GIL
    // (take_*), then made the object handed out (*_object); core_pulls.cpp.
    struct FrameTake;
    struct AudioTake;
    void take_frame(bool view, FrameTake& t);
    void take_audio(bool view, AudioTake& t);
    py::object frame_object(int stream, bool view, FrameTake& t, const std::string& what);
    py::object audio_object(int stream, bool view, AudioTake& t, const std::string& what);
    // One frame-mode pull of `stream` ("next NOUN of stream N" in errors):
    // `lay` lays the sample out without the GIL, `make` makes the object.
    template <typename Take, typename Lay, typename Make>
    py::object pull_one(int stream, const char* noun, Lay lay, Make make);
    class Busy;
    // A text answer of the engine (asked by `ask` with the GIL released),
    // as a Python string (what is not UTF-8 becomes U+FFFD).
    template <typename Ask>
    py::str text_answer(Ask ask);
    struct ErrorMark {
        int code = 0;
        std::string text;
    };
    // The newest sample of a stream while views of it may live.
    struct Slot {
        PyObject* base = nullptr;  // borrowed: the base object clears it as it goes
        py::object holder_ref;     // a weak reference to the Frame or AudioFrame
        SampleHold* hold = nullptr; // inside that object, while the reference lives
    };

    Core(vorn_engine* engine, Layout layout);

    ErrorMark mark() const;
    // Raises the error of `rc`, with the text the call recorded (or the
    // code's fixed text when it recorded none) and a callback's exception.
    [[noreturn]] void fail(int rc, const std::string& what, const ErrorMark& before);
    // Raises a host callback's exception when one was met during the call.
    void raise_file_error(const std::string& what);
    // Ends the views of `stream`'s last sample, or raises BufferError when
    // one is alive (the next pull or flush would reuse its memory).
    void release_views(int stream);
    // Switches `stream` to packets (0) or frames (1) when it is in the
    // other mode; redoes a seek no sample has followed yet, which the
    // switch's flush would otherwise undo. Without the GIL.
    int ensure_mode(int stream, int mode);
    // Makes `hold`, inside the Frame or AudioFrame `holder` just made, the
    // view of `stream`'s newest sample: its base, watched until it goes.
    void attach_view(int stream, py::handle holder, SampleHold* hold);
    // `locked`: the caller holds the engine's lock.
    void finish_close(bool locked);
    // False where vorn_close() could hang: past the start of the exit, or
    // in a child of fork() (see core.cpp).
    bool may_close_engine() const;

    vorn_engine* e_ = nullptr;
    Layout layout_;
    pid_t pid_;  // the process that opened the engine (and has its threads)
    std::mutex busy_;
    std::atomic<std::thread::id> busy_owner_{};  // the thread holding busy_, while one does
    bool closed_ = false;         // as the package sees it: every call after close() raises
    bool engine_closed_ = false;  // vorn_close() done
    bool close_pending_ = false;  // close() waits for the last view to go
    int live_views_ = 0;
    std::map<int, Slot> slots_;
    std::vector<std::unique_ptr<FileSource>> files_;
    std::vector<int> external_tracks_;
    struct {
        bool pending = false;
        int64_t ticks = 0;
        bool accurate = true;
    } last_seek_;
};

// vorn_close(e) with the GIL released when this thread holds it.
void close_engine_without_gil(vorn_engine* e);

void bind_core(py::module_& m);

}  // namespace vornpy
