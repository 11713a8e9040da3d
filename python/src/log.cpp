// FFmpeg's log as the package sets it: the level, and a bridge that hands
// FFmpeg's lines to Python's logging.
//
// FFmpeg logs from any thread, decoder frame threads included, and those
// threads are joined by calls that may be made with the GIL held (the
// package releases it around its own, but a host's other code may not). So
// the callback never takes the GIL: it puts the whole lines the library's
// log route hands it into a bounded queue under a plain mutex, and Python
// takes them from there (vorn/_log.py).
#include "log.h"

#include <vorn.h>

extern "C" {
#include <libavutil/log.h>  // FFmpeg's level now: the interface sets it but does not answer it
}

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vornpy {

namespace {

// Lines beyond this wait for Python no longer: the newest are dropped (and
// counted), so that a stalled reader costs memory only up to this bound.
constexpr size_t kMaxLines = 4096;

struct LineQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, std::string>> lines;
    uint64_t dropped = 0;
};

LineQueue& queue() {
    static auto* q = new LineQueue();  // never destroyed: FFmpeg threads may log during static destruction
    return *q;
}

// The route's callback (vorn_set_log_callback): the library hands it whole
// lines with FFmpeg's prefix, already filtered by FFmpeg's level, on
// whichever thread logged them. Nothing may leave it as an exception:
// FFmpeg's C frames are below it.
void queue_line(void*, int level, const char* line) noexcept {
    LineQueue& q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        bool is_queued = false;
        if (q.lines.size() < kMaxLines) {
            try {
                q.lines.emplace_back(level, line);
                is_queued = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!is_queued) ++q.dropped;
    }
    q.ready.notify_one();
}

// Waits (without the GIL) until a line is queued, wake() is called or
// `seconds` pass.
void wait_for_lines(double seconds) {
    py::gil_scoped_release nogil;
    LineQueue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.lines.empty() && q.dropped == 0) q.ready.wait_for(lock, std::chrono::duration<double>(seconds));
}

// The queued lines, and how many were dropped since the last take.
py::tuple take_lines() {
    std::deque<std::pair<int, std::string>> lines;
    uint64_t dropped = 0;
    {
        LineQueue& q = queue();
        std::lock_guard<std::mutex> lock(q.mutex);  // held by the callback for a push only
        lines.swap(q.lines);
        std::swap(dropped, q.dropped);
    }
    py::list out;
    for (auto& [level, text] : lines) {
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (!decoded) throw py::error_already_set();
        out.append(py::make_tuple(level, py::reinterpret_steal<py::str>(decoded)));
    }
    return py::make_tuple(out, dropped);
}

void set_bridge(bool on) {
    py::gil_scoped_release nogil;
    if (vorn_set_log_callback(on ? queue_line : nullptr, nullptr) != VORN_OK) throw std::bad_alloc();
}

// `level` is checked by the package already (a number from -8 to 56).
void set_level(int level) {
    if (vorn_set_log_level(std::to_string(level).c_str()) != VORN_OK) {
        throw py::value_error("not an FFmpeg log level: " + std::to_string(level));
    }
}

// Wakes a thread waiting in wait_for_lines (the bridge's thread, to stop it).
void wake() { queue().ready.notify_all(); }

}  // namespace

void bind_log(py::module_& m) {
    m.def("_log_set_level", &set_level, py::arg("level"));
    m.def("_log_get_level", [] { return av_log_get_level(); });
    m.def("_log_bridge", &set_bridge, py::arg("on"));
    m.def("_log_wait", &wait_for_lines, py::arg("seconds"));
    m.def("_log_take", &take_lines);
    m.def("_log_wake", &wake);
}

}  // namespace vornpy
