// The engine wrapper: its lifetime (open, close, the interpreter's exit),
// the errors of its calls, and the views of its samples. The calls
// themselves are in core_pulls.cpp, core_settings.cpp and core_tools.cpp.
#include "core.h"

#include <set>
#include <thread>

#include <unistd.h>

#include "core_lock.h"
#include "errors.h"

namespace vornpy {

namespace {

// What the base object of a view keeps: the engine (alive while any view
// of it lives) and the stream whose sample it shows.
struct ViewTicket {
    std::shared_ptr<Core> core;
    int stream;
};

// Destructor of the capsule that view_base() makes. The ticket goes last: its shared_ptr may be
// the final reference to the Core, and view_released() still works on that Core.
void release_ticket(void* p) {
    auto* ticket = static_cast<ViewTicket*>(p);
    ticket->core->view_released(ticket->stream);
    delete ticket;
}

// Gives for instance "OSError: disk gone". It reads Python objects, so the GIL must be held.
std::string describe(py::handle error) {
    return py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>() + ": " +
           py::str(error).cast<std::string>();
}

[[noreturn]] void raise_callback_error(const std::string& what, const std::string& callback,
                                       py::object cause) {
    const std::string text = "the file object's " + callback + "() raised " + describe(cause);
    raise_error(VORN_E_IO, what + ": " + text, text, std::move(cause));
}

}  // namespace

// ---- lifetime ----------------------------------------------------------------

namespace {

// Every engine not yet closed, so that the interpreter's exit can close them
// while it still can (see close_all_at_exit). Touched with the GIL held only.
std::set<Core*>& live_cores() {
    static auto* cores = new std::set<Core*>();  // never destroyed: cores may outlive static destruction
    return *cores;
}

// Set once the interpreter has begun to exit: engines closed after it are
// left open for the process's end instead (see close_all_at_exit).
bool g_exiting = false;

}  // namespace

// Closing an engine frees its decoders, which joins their threads; a frame
// thread may be in FFmpeg's log callback, and a host's callback (PyAV's, or
// any ctypes one) takes the GIL. So vorn_close never runs with the GIL held.
void close_engine_without_gil(vorn_engine* e) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        PyThreadState* state = PyEval_SaveThread();
        vorn_close(e);
        PyEval_RestoreThread(state);
    } else {
        vorn_close(e);
    }
}

Core::Core(vorn_engine* engine, Layout layout) : e_(engine), layout_(layout), pid_(getpid()) {
    live_cores().insert(this);
}

bool Core::may_close_engine() const {
    // Past the start of the exit a thread that asks for the GIL is ended on
    // the spot, inside FFmpeg and holding its locks, which would hang the
    // join. In a child of fork() the decoder threads do not exist: closing
    // would wait for them for ever. Either way the engine is left to the
    // process's end.
    return !g_exiting && pid_ == getpid();
}

Core::~Core() {
    live_cores().erase(this);
    // Views keep the engine alive, so none is left when this runs.
    if (!engine_closed_ && may_close_engine()) close_engine_without_gil(e_);
    files_.clear();
}

void Core::close_all_at_exit() {
    // Runs from atexit, before the interpreter starts refusing the GIL to
    // other threads. An engine a view still shows, or another thread is
    // using, is left open (its memory stays valid, its call runs on), and
    // so is one inherited through fork() (see may_close_engine).
    const std::vector<Core*> cores(live_cores().begin(), live_cores().end());
    for (Core* core : cores) {
        if (core->engine_closed_ || core->live_views_ > 0 || !core->may_close_engine()) continue;
        std::unique_lock<std::mutex> lock(core->busy_, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        core->closed_ = true;
        core->engine_closed_ = true;
        close_engine_without_gil(core->e_);
    }
    g_exiting = true;
}

// Opening may take long, so other Python threads run meanwhile. An empty config is passed as null.
std::shared_ptr<Core> Core::open_path(const std::string& path, const std::string& config, Layout layout) {
    vorn_engine* e = nullptr;
    {
        py::gil_scoped_release nogil;
        e = vorn_open_path(path.c_str(), c_or_null(config));
    }
    if (!e) return nullptr;
    // The constructor is private, so std::make_shared could not reach it. The shared_ptr is
    // needed: view_base() calls shared_from_this().
    return std::shared_ptr<Core>(new Core(e, layout));
}

std::shared_ptr<Core> Core::open_file(py::object file, const std::string& name, const std::string& config,
                                      Layout layout) {
    auto source = std::make_unique<FileSource>(std::move(file));
    vorn_engine* e = nullptr;
    {
        py::gil_scoped_release nogil;
        e = vorn_open_io_named(&source->io(), c_or_null(name), c_or_null(config));
    }
    if (source->has_error()) {
        if (e) close_engine_without_gil(e);  // an engine over an object that fails is no use
        std::string callback;
        py::object cause = source->take_error(&callback);
        raise_callback_error("open", callback, std::move(cause));
    }
    if (!e) return nullptr;
    std::shared_ptr<Core> core(new Core(e, layout));
    core->files_.push_back(std::move(source));
    return core;
}

// Refuses further driving calls at once, but ends the engine only when no array can still read its
// memory. With views alive, the last view_released() finishes the work.
void Core::close() {
    Busy busy(*this, true);
    if (closed_) return;
    // Views nothing holds any more end now; one still alive keeps the
    // engine open until numpy lets it go.
    bool waiting = false;
    for (auto& entry : slots_) {
        if (!entry.second.base) continue;
        try {
            // This can call back into view_released(), which empties the slot but does not erase
            // it, so the loop's iterator stays valid.
            release_views(entry.first);
        } catch (py::buffer_error&) {
            // An array in use is no error for close(); the loop goes on and ends the views of the
            // other streams.
            waiting = true;
        }
    }
    // Set before the engine is really closed, so that in the waiting state next_frame(), seek()
    // and the like already raise. close_pending_ follows only after the loop, so a view released
    // inside the loop cannot close the engine early.
    closed_ = true;
    if (waiting) {
        close_pending_ = true;
        return;
    }
    finish_close(true);
}

void Core::finish_close(bool locked) {
    if (engine_closed_) return;
    engine_closed_ = true;
    if (!may_close_engine()) return;
    if (locked || busy_owner_ == std::this_thread::get_id()) {
        // The second: the last view went in a collection run by one of this
        // thread's own calls, which holds the lock.
        close_engine_without_gil(e_);
    } else {
        // Another thread may be in a call that answers on a closed engine.
        // The lock is waited for without the GIL, which that call may need.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(busy_);
        vorn_close(e_);
    }
    files_.clear();  // the engine calls them no more
}

// Takes no Busy: it can run inside release_views(), whose caller already holds the lock, or at any
// moment when Python drops an array. The GIL is what guards the slots and the counter here.
void Core::view_released(int stream) {
    auto it = slots_.find(stream);
    if (it != slots_.end()) {
        // The slot's base pointer is borrowed, so it has to be cleared now; release_views() would
        // otherwise read the reference count of a dead object.
        it->second.base = nullptr;
        it->second.hold = nullptr;
        it->second.holder_ref = py::object();
    }
    --live_views_;
    // The ticket still holds the Core at this point, so closing the engine here does not pull the
    // object away from under this method. The GIL is kept, as this runs inside the release of a
    // Python object.
    if (close_pending_ && live_views_ == 0) finish_close(false);
}

// ---- results and views ---------------------------------------------------------

Core::ErrorMark Core::mark() const {
    // The text is copied, so the snapshot stays as it was when a later engine call records
    // something else. No Python is involved, so it may run without the GIL.
    const char* text = vorn_last_error(e_);
    return {vorn_last_error_code(e_), text ? text : ""};
}

// Returns normally when no file has an error; otherwise the first one found is raised and the loop
// ends there. Needs the GIL.
void Core::raise_file_error(const std::string& what) {
    for (auto& file : files_) {
        if (!file->has_error()) continue;
        std::string callback;
        py::object cause = file->take_error(&callback);
        raise_callback_error(what, callback, std::move(cause));
    }
}

// Compares the engine's error state with the one taken before the call, so that a message left
// over from an earlier failure is not reported as the reason for this one. If code and text are
// both unchanged, or the text is empty, the fixed text of `rc` is used.
void Core::fail(int rc, const std::string& what, const ErrorMark& before) {
    raise_file_error(what);  // a callback's own exception explains the failure best
    const ErrorMark now = mark();
    const bool recorded = (now.code != before.code || now.text != before.text) && !now.text.empty();
    const std::string text = recorded ? now.text : code_text(rc);
    raise_error(rc, what + ": " + text, text);
}

// Must run before anything that makes the engine reuse the sample's memory. It does nothing for a
// stream without a live view; otherwise it either empties the slot or throws and leaves the view
// as it was.
void Core::release_views(int stream) {
    auto it = slots_.find(stream);
    if (it == slots_.end() || !it->second.base) return;
    Slot& slot = it->second;
    py::object holder;
    SampleHold* hold = nullptr;
    if (slot.holder_ref) {
        // Calling the weak reference gives a strong one, which keeps the frame, and with it
        // slot.hold inside it, alive to the end of this method. Once the frame has gone, slot.hold
        // dangles and is not used.
        holder = slot.holder_ref();  // the Frame or AudioFrame, or None once it went
        if (!holder.is_none()) hold = slot.hold;
    }
    // The base's references: one from its frame (while it lives) and one from
    // every array over the sample. Any array means the memory is in use.
    const Py_ssize_t frames_own = hold && hold->base ? 1 : 0;
    // With the frame alive and no array, the count is 1 against 1 and the view may end. One array
    // makes it 2 against 1; an array that outlived its frame makes it 1 against 0. Both of these
    // raise.
    if (Py_REFCNT(slot.base) > frames_own)
        throw py::buffer_error("stream " + std::to_string(stream) +
                               ": an array viewing its last sample is still alive (view=True); delete it, or "
                               "copy it before pulling on, so that no view sees the engine's memory reused");
    if (hold) hold->expire();  // the base goes, and view_released() empties the slot
}

void Core::attach_view(int stream, py::handle holder, SampleHold* hold) {
    py::weakref holder_ref(holder);
    auto* ticket = new ViewTicket{shared_from_this(), stream};
    py::capsule base(ticket, release_ticket);  // from here, its release counts the view out
    ++live_views_;
    Slot& slot = slots_[stream];
    slot.base = base.ptr();
    slot.holder_ref = std::move(holder_ref);
    slot.hold = hold;
    hold->base = std::move(base);
}

// After seek(5000) on a stream in packet mode, next_frame() switches the mode and then seeks to
// 5000 again, with the same accuracy. The seek stays pending until a pull has delivered a sample,
// so a failed pull does not lose it.
int Core::ensure_mode(int stream, int mode) {
    const int now = vorn_sample_mode_get(e_, stream);
    if (now < 0 || now == mode) return VORN_OK;  // a bad index is the pull's to report
    int rc = vorn_sample_mode(e_, stream, mode);
    if (rc == VORN_OK && last_seek_.pending) {
        int64_t position = 0;
        rc = last_seek_.accurate ? vorn_seek(e_, last_seek_.ticks, &position)
                                 : vorn_seek_fast(e_, last_seek_.ticks, &position);
    }
    return rc;
}

}  // namespace vornpy
