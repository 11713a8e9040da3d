// vorn._vorn: the extension under the vorn package. The classes users meet
// (Frame, AudioFrame, Cue, Packet) and the iterators are here so that a
// frame costs no Python code between the engine and the caller's loop; the
// Python layer (vorn/_engine.py) adds what is not per frame.
#include <vorn.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core.h"
#include "errors.h"
#include "log.h"
#include "report.h"
#include "samples.h"

namespace py = pybind11;

namespace vornpy {

namespace {

Layout parse_layout(const std::string& name) {
    if (name == "nv12") return Layout::nv12;
    if (name == "iyuv") return Layout::iyuv;
    if (name == "p010") return Layout::p010;
    if (name == "bgra") return Layout::bgra;
    if (name == "rgb") return Layout::rgb;
    throw py::value_error("video_format must be one of \"nv12\", \"iyuv\", \"p010\", \"bgra\", \"rgb\", not \"" +
                          name + "\"");
}

// ---- iterators -------------------------------------------------------------------

enum class Pull { frames, audio, packets, cues };

// One stream's samples (or the selected tracks' cues) until the end.
struct SampleIter {
    std::shared_ptr<Core> core;
    Pull pull;
    int stream;
    bool view;
    bool done = false;

    py::object next() {
        if (done) throw py::stop_iteration();
        py::object item;
        switch (pull) {
            case Pull::frames: item = core->next_frame(stream, view); break;
            case Pull::audio: item = core->next_audio(stream, view); break;
            case Pull::packets: item = core->next_packet(stream); break;
            case Pull::cues: item = core->next_cue(stream); break;
        }
        if (item.is_none()) {
            done = true;
            throw py::stop_iteration();
        }
        return item;
    }
};

// The host guide's loop: the engine's vorn_next_any pulls the stream furthest
// behind next, and the selected subtitle tracks are asked for cues after
// every sample, so that nothing is lost at a full queue. Cues wait until
// playback reaches their start, so everything comes in presentation order.
struct PlayIter {
    struct Waiting {
        int64_t start;
        uint64_t order;
        py::object cue;
        bool operator>(const Waiting& o) const { return start != o.start ? start > o.start : order > o.order; }
    };

    std::shared_ptr<Core> core;
    int streams[2];  // video, audio; negative: none
    bool view;
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {false, false};
    bool drained = false;
    uint64_t order = 0;
    std::vector<Waiting> cues;  // a min-heap on (start, order)

    PlayIter(std::shared_ptr<Core> c, int video, int audio, bool v) : core(std::move(c)), streams{video, audio}, view(v) {
        ended[0] = video < 0;
        ended[1] = audio < 0;
    }

    void take_cues(int index) {
        for (;;) {
            py::object cue = core->next_cue(index);
            if (cue.is_none()) return;
            const int64_t start = cue.cast<const Cue&>().start_ticks;
            cues.push_back({start, order++, std::move(cue)});
            std::push_heap(cues.begin(), cues.end(), std::greater<>());
        }
    }

    py::object next() {
        for (;;) {
            int64_t behind = INT64_MAX;
            for (int i = 0; i < 2; ++i)
                if (!ended[i]) behind = std::min(behind, last[i]);
            if (!cues.empty() && cues.front().start <= behind) {
                std::pop_heap(cues.begin(), cues.end(), std::greater<>());
                py::object cue = std::move(cues.back().cue);
                cues.pop_back();
                return cue;
            }
            if (ended[0] && ended[1]) {
                if (drained) throw py::stop_iteration();
                drained = true;
                take_cues(-1);
                // The end of the main input ends external tracks too: what
                // they still hold comes after a flush.
                for (int track : core->external_tracks()) {
                    core->flush(track);
                    take_cues(track);
                }
                continue;
            }
            // The engine's loop pulls the stream furthest behind (the video
            // on a tie) unless that one has ended: a stream passed over has.
            const int due = ended[0] ? 1 : ended[1] ? 0 : last[0] <= last[1] ? 0 : 1;
            int w = due;
            py::object item;
            if (view) {
                // A view lasts until its own stream's next pull, so each
                // stream is pulled on its own, in the same order: one call
                // that moved on past an ended stream to the other would end
                // that one's views unasked.
                item = due == 0 ? core->next_frame(streams[0], true) : core->next_audio(streams[1], true);
                if (item.is_none()) {
                    ended[due] = true;
                    continue;
                }
            } else {
                int index = -1;
                item = core->next_any(&index);
                if (item.is_none()) {
                    ended[0] = ended[1] = true;
                    continue;
                }
                w = index == streams[0] ? 0 : 1;
                if (w != due) ended[due] = true;
            }
            last[w] = w == 0 ? item.cast<const Frame&>().pts_ticks : item.cast<const AudioFrame&>().pts_ticks;
            take_cues(-1);
            return item;
        }
    }
};

// ---- the engine's default configuration ----------------------------------------

// A silent PCM WAV of 20 ms: the smallest source the engine opens, so that
// its configuration can be read without any media file.
struct MemoryWav {
    uint8_t bytes[44 + 320] = {};
    int64_t position = 0;

    MemoryWav() {
        auto put32 = [this](int at, uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        auto put16 = [this](int at, uint16_t v) {
            bytes[at] = static_cast<uint8_t>(v);
            bytes[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        std::memcpy(bytes, "RIFF", 4);
        put32(4, 36 + 320);
        std::memcpy(bytes + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);          // PCM
        put16(22, 1);          // mono
        put32(24, 8000);       // samples per second
        put32(28, 8000 * 2);   // bytes per second
        put16(32, 2);          // bytes per frame
        put16(34, 16);         // bits per sample
        std::memcpy(bytes + 36, "data", 4);
        put32(40, 320);
    }

    static int32_t read(void* user, uint8_t* buffer, int32_t size) {
        auto* wav = static_cast<MemoryWav*>(user);
        const int64_t left = static_cast<int64_t>(sizeof wav->bytes) - wav->position;
        const int64_t n = std::min<int64_t>(size, left);
        if (n <= 0) return 0;
        std::memcpy(buffer, wav->bytes + wav->position, static_cast<size_t>(n));
        wav->position += n;
        return static_cast<int32_t>(n);
    }

    static int64_t seek(void* user, int64_t offset, int32_t whence) {
        auto* wav = static_cast<MemoryWav*>(user);
        const int64_t base = whence == 1 ? wav->position : whence == 2 ? static_cast<int64_t>(sizeof wav->bytes) : 0;
        const int64_t target = base + offset;
        if (whence < 0 || whence > 2 || target < 0 || target > static_cast<int64_t>(sizeof wav->bytes)) return -1;
        wav->position = target;
        return target;
    }

    static int64_t size(void*) { return static_cast<int64_t>(sizeof(MemoryWav{}.bytes)); }
};

std::string default_config_json() {
    py::gil_scoped_release nogil;
    MemoryWav wav;
    vorn_io io{};
    io.user = &wav;
    io.read = MemoryWav::read;
    io.seek = MemoryWav::seek;
    io.size = MemoryWav::size;
    vorn_engine* e = vorn_open_io_named(&io, "defaults.wav", nullptr);
    if (!e) return "";
    std::string config = vorn_get_config(e);
    vorn_close(e);  // the record stays (a few KB, once per process)
    return config;
}

void combine(const std::string& audio, const std::string& video, const std::string& out, py::object format) {
    const std::string name = format.is_none() ? std::string() : format.cast<std::string>();
    int rc;
    {
        py::gil_scoped_release nogil;
        rc = vorn_combine(audio.c_str(), video.c_str(), out.c_str(), name.empty() ? nullptr : name.c_str());
    }
    if (rc < 0) {
        const std::string text = code_text(rc);
        raise_error(rc, "combine: " + text + " (audio " + audio + ", video " + video + ", output " + out + ")", text);
    }
}


}  // namespace

void bind_core(py::module_& m) {
    py::class_<SampleIter>(m, "_SampleIter")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SampleIter::next);
    py::class_<PlayIter>(m, "_PlayIter")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PlayIter::next);

    using C = Core;
    py::class_<Core, std::shared_ptr<Core>>(m, "Core", "One engine; vorn.Engine wraps it.")
        .def_static(
            "open_path",
            [](const std::string& path, const std::string& config, const std::string& layout) {
                return Core::open_path(path, config, parse_layout(layout));
            },
            py::arg("path"), py::arg("config"), py::arg("layout"))
        .def_static(
            "open_file",
            [](py::object file, const std::string& name, const std::string& config, const std::string& layout) {
                return Core::open_file(std::move(file), name, config, parse_layout(layout));
            },
            py::arg("file"), py::arg("name"), py::arg("config"), py::arg("layout"))
        .def("close", &C::close)
        .def_property_readonly("closed", &C::closed)
        .def(
            "frames",
            [](const std::shared_ptr<Core>& c, int stream, bool view) {
                return SampleIter{c, Pull::frames, stream, view};
            },
            py::arg("stream"), py::arg("view"))
        .def(
            "audio",
            [](const std::shared_ptr<Core>& c, int stream, bool view) {
                return SampleIter{c, Pull::audio, stream, view};
            },
            py::arg("stream"), py::arg("view"))
        .def(
            "packets",
            [](const std::shared_ptr<Core>& c, int stream) {
                return SampleIter{c, Pull::packets, stream, false};
            },
            py::arg("stream"))
        .def(
            "cues", [](const std::shared_ptr<Core>& c, int index) { return SampleIter{c, Pull::cues, index, false}; },
            py::arg("index"))
        .def(
            "play",
            [](const std::shared_ptr<Core>& c, int video, int audio, bool view) {
                return PlayIter(c, video, audio, view);
            },
            py::arg("video"), py::arg("audio"), py::arg("view"))
        .def("next_frame", &C::next_frame, py::arg("stream"), py::arg("view") = false)
        .def("next_audio", &C::next_audio, py::arg("stream"), py::arg("view") = false)
        .def("next_packet", &C::next_packet, py::arg("stream"))
        .def("next_cue", &C::next_cue, py::arg("index") = -1)
        .def("info_json", &C::info_json)
        .def("config_json", &C::config_json)
        .def("set_config", &C::set_config)
        .def_property_readonly("duration_ticks", &C::duration_ticks)
        .def_property_readonly("start_time_ticks", &C::start_time_ticks)
        .def_property_readonly("position_ticks", &C::position_ticks)
        .def_property_readonly("epoch", &C::epoch)
        .def_property_readonly("bytes_read", &C::bytes_read)
        .def_property_readonly("is_eof", &C::is_eof)
        .def("stream_count", &C::stream_count)
        .def("stream_field", &C::stream_field)
        .def("chapter_field", &C::chapter_field)
        .def_property_readonly("chapter_count", &C::chapter_count)
        .def("attachment_field", &C::attachment_field)
        .def_property_readonly("attachment_count", &C::attachment_count)
        .def("selected", &C::selected)
        .def("select", &C::select)
        .def("set_subtitle_index", &C::set_subtitle_index)
        .def_property("subtitle_delay_ticks", &C::subtitle_delay_ticks, &C::set_subtitle_delay_ticks)
        .def_property("timeout_ms", &C::timeout_ms, &C::set_timeout_ms)
        .def("set_filter", &C::set_filter, py::arg("video"), py::arg("spec"))
        .def("set_fps_override", &C::set_fps_override)
        .def("sample_mode", &C::sample_mode)
        .def("set_sample_mode", &C::set_sample_mode)
        .def("flush", &C::flush)
        .def("buffer_status", &C::buffer_status)
        .def("auto_extend", &C::auto_extend)
        .def_property_readonly("last_error_code", &C::last_error_code)
        .def_property_readonly("last_error", &C::last_error)
        .def_property_readonly("external_tracks", &C::external_tracks)
        .def("seek", &C::seek, py::arg("ticks"), py::arg("accurate"))
        .def("grab", &C::grab, py::arg("ticks"), py::arg("accurate"))
        .def("grab_to_file", &C::grab_to_file, py::arg("ticks"), py::arg("accurate"), py::arg("path"))
        .def("framemd5", &C::framemd5, py::arg("stream"), py::arg("pixel_format"))
        .def("add_subtitle_path", &C::add_subtitle_path, py::arg("path"), py::arg("language"))
        .def("add_subtitle_file", &C::add_subtitle_file, py::arg("file"), py::arg("name"), py::arg("language"));
}

}  // namespace vornpy

PYBIND11_MODULE(_vorn, m) {
    m.doc() = "The extension under the vorn package: the engine of libvorn (include/vorn.h) and its samples.";
    vornpy::bind_samples(m);
    vornpy::bind_core(m);
    vornpy::bind_log(m);
    vornpy::bind_report(m);
    m.def("version", [] { return std::string(vorn_version()); }, "The library's version text.");
    m.def(
        "codec_supported",
        [](const std::string& name) {
            py::gil_scoped_release nogil;
            return vorn_codec_supported(name.c_str()) == 0;
        },
        py::arg("name"), "True when FFmpeg can decode the codec `name` (a decoder or codec name).");
    m.def("combine", &vornpy::combine, py::arg("audio"), py::arg("video"), py::arg("out"),
          py::arg("format") = py::none());
    m.def("default_config_json", &vornpy::default_config_json,
          "The configuration a fresh engine holds, as the engine writes it.");
    m.def("_set_error_classes", &vornpy::set_error_classes);
    m.def(
        "open_error",
        [] {
            // Room for a path as long as the system allows, and the reason.
            char text[4096 + 512];
            const int code = vorn_open_error(text, sizeof text);
            return py::make_tuple(code, std::string(text));
        },
        "(code, text) of this thread's last failed open: (0, \"\") after one that succeeded.");
    m.def(
        "result_text", [](int code) { return std::string(vorn_result_text(code)); }, py::arg("code"),
        "The library's fixed text of a result code.");
    m.attr("TICKS_PER_SECOND") = 10000000;
    // Engines still open at exit are closed while other threads can still
    // take the GIL (see Core::close_all_at_exit).
    py::module_::import("atexit").attr("register")(py::cpp_function([] { vornpy::Core::close_all_at_exit(); }));
}
