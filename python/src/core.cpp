// The engine wrapper: lock, GIL, results, views.
#include "core.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <unistd.h>

#include "errors.h"

namespace vornpy {

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// What the base object of a view keeps: the engine (alive while any view
// of it lives) and the stream whose sample it shows.
struct ViewTicket {
    std::shared_ptr<Core> core;
    int stream;
};

void release_ticket(void* p) {
    auto* ticket = static_cast<ViewTicket*>(p);
    ticket->core->view_released(ticket->stream);
    delete ticket;
}

const char* c_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

std::string describe(py::handle error) {
    return py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>() + ": " +
           py::str(error).cast<std::string>();
}

[[noreturn]] void raise_callback_error(const std::string& what, const std::string& callback, py::object cause) {
    const std::string text = "the file object's " + callback + "() raised " + describe(cause);
    raise_error(VORN_E_IO, what + ": " + text, text, std::move(cause));
}

py::object text_or_none(const char* text) {
    if (!text) return py::none();
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
}

// A bitmap cue's palette indices through its palette: RGBA bytes. The
// palette holds FFmpeg's PAL8 entries, 32-bit A << 24 | R << 16 | G << 8 | B
// in native byte order; an index past the palette shows transparent.
Buffer cue_image(const vorn_sub_cue& cue) {
    const size_t pixels = static_cast<size_t>(cue.width) * static_cast<size_t>(cue.height);
    Buffer rgba(static_cast<uint8_t*>(std::malloc(pixels > 0 ? pixels * 4 : 1)));
    if (!rgba) return rgba;
    uint8_t* out = rgba.get();
    for (size_t i = 0; i < pixels; ++i, out += 4) {
        const uint8_t index = cue.data[i];
        uint32_t entry = 0;
        if (index < cue.palette_count) std::memcpy(&entry, cue.palette + 4 * static_cast<size_t>(index), 4);
        out[0] = static_cast<uint8_t>(entry >> 16);
        out[1] = static_cast<uint8_t>(entry >> 8);
        out[2] = static_cast<uint8_t>(entry);
        out[3] = static_cast<uint8_t>(entry >> 24);
    }
    return rgba;
}

py::array adopt_bytes(Buffer data, std::vector<ptrdiff_t> shape, int itemsize, bool is_signed) {
    std::vector<ptrdiff_t> strides(shape.size());
    ptrdiff_t step = itemsize;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= shape[i];
    }
    py::dtype dtype = itemsize == 2 ? (is_signed ? py::dtype::of<int16_t>() : py::dtype::of<uint16_t>())
                                    : py::dtype::of<uint8_t>();
    uint8_t* raw = data.release();
    py::capsule free_when_done(raw, [](void* p) { std::free(p); });
    return py::array(dtype, std::move(shape), std::move(strides), raw, free_when_done);
}

void collect_text(void* user, const char* text, int64_t length) {
    static_cast<std::string*>(user)->append(text, static_cast<size_t>(length));
}

}  // namespace

// ---- the lock ----------------------------------------------------------------

// Held for the whole of one call. A second thread, or a callback of this
// engine calling back into it, finds it taken and gets vorn.StateError: the
// engine is driven by one thread at a time.
class Core::Busy {
public:
    explicit Busy(Core& core, bool allow_closed = false) : core_(core), lock_(core.busy_, std::try_to_lock) {
        if (!lock_.owns_lock())
            raise_error(VORN_E_STATE, "the engine is in use by another thread", "engine in use by another thread");
        core.busy_owner_ = std::this_thread::get_id();
        if (core.closed_ && !allow_closed) {
            core.busy_owner_ = std::thread::id();
            raise_error(VORN_E_CLOSED, "the engine is closed", "engine closed");
        }
    }
    ~Busy() {
        if (lock_.owns_lock()) core_.busy_owner_ = std::thread::id();
    }

private:
    Core& core_;
    std::unique_lock<std::mutex> lock_;
};

// ---- lifetime ----------------------------------------------------------------

// ---- closing without the GIL ---------------------------------------------------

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

std::shared_ptr<Core> Core::open_path(const std::string& path, const std::string& config, Layout layout) {
    vorn_engine* e = nullptr;
    {
        py::gil_scoped_release nogil;
        e = vorn_open_path(path.c_str(), c_or_null(config));
    }
    if (!e) return nullptr;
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

void Core::close() {
    Busy busy(*this, true);
    if (closed_) return;
    // Views nothing holds any more end now; one still alive keeps the
    // engine open until numpy lets it go.
    bool waiting = false;
    for (auto& entry : slots_) {
        if (!entry.second.base) continue;
        try {
            release_views(entry.first);
        } catch (py::buffer_error&) {
            waiting = true;
        }
    }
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

void Core::view_released(int stream) {
    auto it = slots_.find(stream);
    if (it != slots_.end()) {
        it->second.base = nullptr;
        it->second.hold = nullptr;
        it->second.holder_ref = py::object();
    }
    --live_views_;
    if (close_pending_ && live_views_ == 0) finish_close(false);
}

// ---- results and views ---------------------------------------------------------

Core::ErrorMark Core::mark() const {
    const char* text = vorn_last_error(e_);
    return {vorn_last_error_code(e_), text ? text : ""};
}

void Core::raise_file_error(const std::string& what) {
    for (auto& file : files_) {
        if (!file->has_error()) continue;
        std::string callback;
        py::object cause = file->take_error(&callback);
        raise_callback_error(what, callback, std::move(cause));
    }
}

void Core::fail(int rc, const std::string& what, const ErrorMark& before) {
    raise_file_error(what);  // a callback's own exception explains the failure best
    const ErrorMark now = mark();
    const bool recorded = (now.code != before.code || now.text != before.text) && !now.text.empty();
    const std::string text = recorded ? now.text : code_text(rc);
    raise_error(rc, what + ": " + text, text);
}

void Core::release_views(int stream) {
    auto it = slots_.find(stream);
    if (it == slots_.end() || !it->second.base) return;
    Slot& slot = it->second;
    py::object holder;
    SampleHold* hold = nullptr;
    if (slot.holder_ref) {
        holder = slot.holder_ref();  // the Frame or AudioFrame, or None once it went
        if (!holder.is_none()) hold = slot.hold;
    }
    // The base's references: one from its frame (while it lives) and one from
    // every array over the sample. Any array means the memory is in use.
    const Py_ssize_t frames_own = hold && hold->base ? 1 : 0;
    if (Py_REFCNT(slot.base) > frames_own)
        throw py::buffer_error("stream " + std::to_string(stream) +
                               ": an array viewing its last sample is still alive (view=True); delete it, or "
                               "copy it before pulling on, so that no view sees the engine's memory reused");
    if (hold) hold->expire();  // the base goes, and view_released() empties the slot
}

py::object Core::view_base(int stream, SampleHold* hold) {
    auto* ticket = new ViewTicket{shared_from_this(), stream};
    py::capsule base(ticket, release_ticket);
    Slot& slot = slots_[stream];
    slot.base = base.ptr();
    slot.hold = hold;
    ++live_views_;
    return base;
}

void Core::remember_view(int stream, py::handle holder, SampleHold* hold) {
    Slot& slot = slots_[stream];
    slot.holder_ref = py::weakref(holder);
    slot.hold = hold;
}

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

// ---- pulls -------------------------------------------------------------------------

// A frame pulled, laid out for Python without the GIL: planned, and copied
// unless it is handed out as a view.
struct Core::FrameTake {
    vorn_sample s{};
    FramePlan plan;
    bool planned = false;
    Buffer copy;
};

// An audio frame pulled: usable when it is interleaved 16-bit, copied
// unless it is handed out as a view.
struct Core::AudioTake {
    vorn_sample s{};
    Buffer copy;
    bool usable = false;
};

void Core::take_frame(bool view, FrameTake& t) {
    if (t.s.is_packet) return;
    t.planned = plan_frame(t.s, layout_, &t.plan);
    if (t.planned && !(view && plan_is_viewable(t.plan))) {
        t.copy.reset(static_cast<uint8_t*>(std::malloc(t.plan.bytes)));
        if (t.copy) copy_frame(t.plan, t.copy.get());
    }
}

void Core::take_audio(bool view, AudioTake& t) {
    const vorn_sample& s = t.s;
    t.usable = !s.is_packet && s.sample_fmt == VORN_SAMPLE_FMT_S16 && s.channels > 0 && s.nb_samples >= 0 &&
               s.size == static_cast<int64_t>(s.nb_samples) * s.channels * 2;
    if (t.usable && !view) {
        t.copy.reset(static_cast<uint8_t*>(std::malloc(s.size > 0 ? static_cast<size_t>(s.size) : 1)));
        if (t.copy && s.size > 0) std::memcpy(t.copy.get(), s.data, static_cast<size_t>(s.size));
    }
}

py::object Core::frame_object(int stream, bool view, FrameTake& t, const std::string& what) {
    const vorn_sample& s = t.s;
    if (!t.planned) {
        if (s.width <= 0) raise_error(VORN_E_INVALID, what + ": not a video stream", "not a video stream");
        const std::string text = "the frame came as pixel format " + std::to_string(s.pix_fmt) + " at " +
                                 std::to_string(s.width) + "x" + std::to_string(s.height) +
                                 ", which cannot be laid out as \"" + layout_name(layout_) + "\"";
        raise_error(VORN_E_UNSUPPORTED, what + ": " + text, text);
    }
    const bool is_view = view && plan_is_viewable(t.plan);
    if (!is_view && !t.copy) throw std::bad_alloc();

    Frame f;
    f.stream = s.stream_index;
    f.pts_ticks = s.pts_ticks;
    f.duration_ticks = s.duration_ticks;
    f.key = s.keyframe != 0;
    if (is_view) {
        f.geometry = sample_geometry(t.plan);
        f.hold.is_view = true;
    } else {
        const uint8_t* data = t.copy.get();
        f.owned = adopt_buffer(t.copy.release(), t.plan);
        f.geometry = compact_geometry(t.plan, data);
    }
    py::object obj = py::cast(std::move(f));
    if (is_view) {
        auto* frame = obj.cast<Frame*>();
        frame->hold.base = view_base(stream, &frame->hold);
        remember_view(stream, obj, &frame->hold);
    }
    return obj;
}

py::object Core::audio_object(int stream, bool view, AudioTake& t, const std::string& what) {
    const vorn_sample& s = t.s;
    if (!t.usable) {
        if (s.sample_rate <= 0) raise_error(VORN_E_INVALID, what + ": not an audio stream", "not an audio stream");
        const std::string text = "the samples came as sample format " + std::to_string(s.sample_fmt) +
                                 ", not interleaved signed 16-bit";
        raise_error(VORN_E_UNSUPPORTED, what + ": " + text, text);
    }
    if (!view && !t.copy) throw std::bad_alloc();

    AudioFrame a;
    a.stream = s.stream_index;
    a.pts_ticks = s.pts_ticks;
    a.duration_ticks = s.duration_ticks;
    a.rate = s.sample_rate;
    a.channels = s.channels;
    a.samples = s.nb_samples;
    if (view) {
        a.data = reinterpret_cast<const int16_t*>(s.data);
        a.hold.is_view = true;
    } else {
        a.owned = adopt_bytes(std::move(t.copy), {s.nb_samples, s.channels}, 2, true);
    }
    py::object obj = py::cast(std::move(a));
    if (view) {
        auto* frame = obj.cast<AudioFrame*>();
        frame->hold.base = view_base(stream, &frame->hold);
        remember_view(stream, obj, &frame->hold);
    }
    return obj;
}

template <typename Take, typename Lay, typename Make>
py::object Core::pull_one(int stream, const char* noun, Lay lay, Make make) {
    Busy busy(*this);
    release_views(stream);
    Take t;
    ErrorMark before;
    int rc = VORN_OK;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = ensure_mode(stream, 1);
        if (rc == VORN_OK) rc = vorn_next_sample(e_, stream, &t.s);
        if (rc == VORN_OK) lay(t);
    }
    raise_file_error(std::string("next ") + noun);
    const std::string what = std::string("next ") + noun + " of stream " + std::to_string(stream);
    if (rc == VORN_EOF) return py::none();
    if (rc < 0) fail(rc, what, before);
    last_seek_.pending = false;
    return make(t, what);
}

py::object Core::next_frame(int stream, bool view) {
    return pull_one<FrameTake>(
        stream, "frame", [&](FrameTake& t) { take_frame(view, t); },
        [&](FrameTake& t, const std::string& what) { return frame_object(stream, view, t, what); });
}

py::object Core::next_audio(int stream, bool view) {
    return pull_one<AudioTake>(
        stream, "audio", [&](AudioTake& t) { take_audio(view, t); },
        [&](AudioTake& t, const std::string& what) { return audio_object(stream, view, t, what); });
}

py::object Core::next_any(int* index) {
    Busy busy(*this);
    *index = -1;
    const int video = vorn_stream_selected(e_, "video"), audio = vorn_stream_selected(e_, "audio");
    // The engine pulls whichever of the two is furthest behind: a view of
    // the last sample of either (from frames() or audio()) ends here.
    for (const int stream : {video, audio})
        if (stream >= 0) release_views(stream);
    FrameTake frame;
    AudioTake sound;
    ErrorMark before;
    int rc = VORN_OK;
    {
        py::gil_scoped_release nogil;
        before = mark();
        for (const int stream : {video, audio})
            if (rc == VORN_OK && stream >= 0) rc = ensure_mode(stream, 1);
        vorn_sample s{};
        if (rc == VORN_OK) rc = vorn_next_any(e_, index, &s);
        if (rc == VORN_OK && *index == video) {
            frame.s = s;
            take_frame(false, frame);
        } else if (rc == VORN_OK) {
            sound.s = s;
            take_audio(false, sound);
        }
    }
    const bool is_video = *index >= 0 && *index == video;
    raise_file_error(is_video ? "next frame" : "next audio");
    const std::string what = *index < 0 ? std::string("next sample")
                                        : (is_video ? "next frame of stream " : "next audio of stream ") +
                                              std::to_string(*index);
    if (rc == VORN_EOF) return py::none();
    if (rc < 0) fail(rc, what, before);
    last_seek_.pending = false;
    return is_video ? frame_object(*index, false, frame, what) : audio_object(*index, false, sound, what);
}

py::object Core::next_packet(int stream) {
    Busy busy(*this);
    release_views(stream);
    vorn_sample s{};
    ErrorMark before;
    int rc = VORN_OK;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = ensure_mode(stream, 0);
        if (rc == VORN_OK) rc = vorn_next_sample(e_, stream, &s);
    }
    raise_file_error("next packet");
    if (rc == VORN_EOF) return py::none();
    if (rc < 0) fail(rc, "next packet of stream " + std::to_string(stream), before);
    last_seek_.pending = false;
    Packet p;
    p.data = py::bytes(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size > 0 ? s.size : 0));
    p.stream = s.stream_index;
    p.pts_ticks = s.pts_ticks;
    p.duration_ticks = s.duration_ticks;
    p.key = s.keyframe != 0;
    p.discard = s.discard != 0;
    return py::cast(std::move(p));
}

py::object Core::next_cue(int index) {
    Busy busy(*this);
    vorn_sub_cue cue{};
    ErrorMark before;
    Buffer image;
    int rc = VORN_OK;
    {
        py::gil_scoped_release nogil;
        before = mark();
        rc = vorn_next_subtitle(e_, index, &cue);
        if (rc == VORN_OK && cue.type == VORN_CUE_BITMAP && cue.data && cue.width > 0 && cue.height > 0)
            image = cue_image(cue);
    }
    raise_file_error("next cue");
    if (rc == VORN_EOF) return py::none();
    if (rc < 0) fail(rc, index < 0 ? std::string("next cue") : "next cue of stream " + std::to_string(index), before);
    Cue c;
    c.stream = cue.stream_index;
    c.type = cue.type;
    c.start_ticks = cue.start_ticks;
    c.duration_ticks = cue.duration_ticks;
    c.ass = text_or_none(cue.ass);
    c.text = text_or_none(cue.text);
    c.data = cue.data ? py::bytes(reinterpret_cast<const char*>(cue.data), static_cast<size_t>(cue.size))
                      : py::bytes();
    c.image = py::none();
    if (cue.type == VORN_CUE_BITMAP) {
        c.width = cue.width;
        c.height = cue.height;
        if (image) c.image = adopt_bytes(std::move(image), {cue.height, cue.width, 4}, 1, false);
    }
    return py::cast(std::move(c));
}

// ---- information and selection -----------------------------------------------------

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

#define VORNPY_GETTER(type, name, call)        \
    type Core::name() {                        \
        Busy busy(*this, true);                \
        py::gil_scoped_release nogil;          \
        return call;                           \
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

namespace {

// A text of the file as the engine answers it: FFmpeg's bytes, which need
// not be UTF-8; what is not becomes U+FFFD rather than an exception.
py::str file_text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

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
    return file_text(text);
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
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_stream_selected(e_, kind.c_str());
    }
    if (rc == VORN_E_INVALID)
        raise_error(rc, "selected: no stream kind \"" + kind + "\" (video, audio or subtitle)", "invalid argument");
    return rc;
}

int Core::select(const std::string& kind, int index) {
    Busy busy(*this);
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_select_stream(e_, kind.c_str(), index);
    }
    if (rc == VORN_E_NOT_FOUND)
        raise_error(rc, "select: stream " + std::to_string(index) + " is not a " + kind + " stream", "not found");
    if (rc == VORN_E_INVALID)
        raise_error(rc, "select: no stream kind \"" + kind + "\" (video, audio or subtitle)", "invalid argument");
    return rc;
}

int Core::set_subtitle_index(int which, int index) {
    Busy busy(*this);
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_set_subtitle_index(e_, which, index);
    }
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
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = video ? vorn_set_video_filter(e_, spec.c_str()) : vorn_set_audio_filter(e_, spec.c_str());
    }
    if (rc < 0) raise_error(rc, std::string(video ? "video" : "audio") + " filter: " + code_text(rc), code_text(rc));
}

void Core::set_fps_override(int index, double fps) {
    Busy busy(*this, true);
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_set_fps_override(e_, index, fps);
    }
    if (rc < 0) raise_error(rc, "fps override: stream " + std::to_string(index) + ": " + code_text(rc), code_text(rc));
}

int Core::sample_mode(int stream) {
    Busy busy(*this, true);
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_sample_mode_get(e_, stream);
    }
    if (rc < 0) raise_error(VORN_E_NOT_FOUND, "sample mode: no stream " + std::to_string(stream), "not found");
    return rc;
}

void Core::set_sample_mode(int stream, int mode) {
    Busy busy(*this);
    release_views(stream);
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_sample_mode(e_, stream, mode);
    }
    if (rc < 0)
        raise_error(rc, "sample mode of stream " + std::to_string(stream) + ": " + code_text(rc), code_text(rc));
}

void Core::flush(int stream) {
    Busy busy(*this);
    if (stream < 0) {
        for (auto& entry : slots_)
            if (entry.second.base) release_views(entry.first);
    } else {
        release_views(stream);
    }
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_flush(e_, stream);
    }
    if (rc < 0) raise_error(rc, "flush: no stream " + std::to_string(stream), code_text(rc));
}

py::tuple Core::buffer_status(int stream) {
    Busy busy(*this, true);
    int32_t counts[2] = {0, 0};
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_buffer_status(e_, stream, counts);
    }
    if (rc < 0) raise_error(VORN_E_NOT_FOUND, "buffer status: no stream " + std::to_string(stream), "not found");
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

// ---- tools ---------------------------------------------------------------------------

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
                std::memmove(pixels + static_cast<size_t>(y) * w * 4, pixels + static_cast<size_t>(y) * stride,
                             static_cast<size_t>(w) * 4);
    }
    Buffer owned(pixels);
    raise_file_error("grab");
    last_seek_.pending = false;
    if (rc == VORN_EOF) return py::none();
    if (rc < 0) fail(rc, "grab", before);
    return adopt_bytes(std::move(owned), {h, w, 4}, 1, false);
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
