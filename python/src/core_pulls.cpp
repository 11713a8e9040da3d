// The pulls of the engine wrapper: a sample is taken and laid out (or
// copied) with the GIL released, then made the Frame, AudioFrame, Packet or
// Cue handed out.
#include <cstring>
#include <string>

#include "conversions.h"
#include "core.h"
#include "core_lock.h"
#include "errors.h"

namespace vornpy {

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
    if (is_view) attach_view(stream, obj, &obj.cast<Frame*>()->hold);
    return obj;
}

py::object Core::audio_object(int stream, bool view, AudioTake& t, const std::string& what) {
    const vorn_sample& s = t.s;
    if (!t.usable) {
        if (s.sample_rate <= 0)
            raise_error(VORN_E_INVALID, what + ": not an audio stream", "not an audio stream");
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
        a.owned = adopt_array(std::move(t.copy), {s.nb_samples, s.channels}, 2, true);
    }
    py::object obj = py::cast(std::move(a));
    if (view) attach_view(stream, obj, &obj.cast<AudioFrame*>()->hold);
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
    const std::string what =
        *index < 0 ? std::string("next sample")
                   : (is_video ? "next frame of stream " : "next audio of stream ") + std::to_string(*index);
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
    if (rc < 0)
        fail(rc, index < 0 ? std::string("next cue") : "next cue of stream " + std::to_string(index), before);
    Cue c;
    c.stream = cue.stream_index;
    c.type = cue.type;
    c.start_ticks = cue.start_ticks;
    c.duration_ticks = cue.duration_ticks;
    c.ass = utf8_text_or_none(cue.ass);
    c.text = utf8_text_or_none(cue.text);
    c.data = cue.data ? py::bytes(reinterpret_cast<const char*>(cue.data), static_cast<size_t>(cue.size))
                      : py::bytes();
    c.image = py::none();
    if (cue.type == VORN_CUE_BITMAP) {
        c.width = cue.width;
        c.height = cue.height;
        if (image) c.image = adopt_array(std::move(image), {cue.height, cue.width, 4}, 1);
    }
    return py::cast(std::move(c));
}

}  // namespace vornpy
