// FFmpeg's log as the package sets it: the level, and a bridge that hands
// FFmpeg's lines to Python's logging.
//
// FFmpeg logs from any thread, decoder frame threads included, and those
// threads are joined by calls that may be made with the GIL held (the
// package releases it around its own, but a host's other code may not). So
// the callback never takes the GIL: it formats whole lines into a bounded
// queue under a plain mutex, and Python takes them from there (vorn/_log.py).
#include "log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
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

// A message may come in pieces (a line without its newline, then the rest);
// each thread gathers its own until the newline, with FFmpeg's prefix state.
struct PartialLine {
    int print_prefix = 1;
    int level = AV_LOG_QUIET;
    std::string text;
};

void bridge_callback(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level()) return;
    thread_local PartialLine partial;
    char piece[1024];
    va_list copy;
    va_copy(copy, vl);
    const int n = av_log_format_line2(avcl, level, fmt, copy, piece, sizeof piece, &partial.print_prefix);
    va_end(copy);
    if (n < 0) return;
    if (partial.text.empty()) partial.level = level;
    partial.text.append(piece, std::min<size_t>(static_cast<size_t>(n), sizeof piece - 1));
    size_t end;
    while ((end = partial.text.find('\n')) != std::string::npos) {
        std::string line = partial.text.substr(0, end);
        partial.text.erase(0, end + 1);
        LineQueue& q = queue();
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.lines.size() < kMaxLines) q.lines.emplace_back(partial.level, std::move(line));
            else ++q.dropped;
        }
        q.ready.notify_one();
        partial.level = level;
    }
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
    av_log_set_callback(on ? bridge_callback : av_log_default_callback);
}

// Wakes a thread waiting in wait_for_lines (the bridge's thread, to stop it).
void wake() { queue().ready.notify_all(); }

}  // namespace

void bind_log(py::module_& m) {
    m.def(
        "_log_set_level", [](int level) { av_log_set_level(level); }, py::arg("level"));
    m.def("_log_get_level", [] { return av_log_get_level(); });
    m.def("_log_bridge", &set_bridge, py::arg("on"));
    m.def("_log_wait", &wait_for_lines, py::arg("seconds"));
    m.def("_log_take", &take_lines);
    m.def("_log_wake", &wake);
}

}  // namespace vornpy
