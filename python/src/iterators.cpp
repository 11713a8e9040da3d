// The pull loops: one stream's samples, and the play loop.
#include "iterators.h"

#include <algorithm>
#include <functional>

#include "samples.h"

namespace vornpy {

py::object SampleIter::next() {
    if (done) throw py::stop_iteration();
    py::object item;
    switch (pull) {
        case Pull::frames:
            item = core->next_frame(stream, view);
            break;
        case Pull::audio:
            item = core->next_audio(stream, view);
            break;
        case Pull::packets:
            item = core->next_packet(stream);
            break;
        case Pull::cues:
            item = core->next_cue(stream);
            break;
    }
    if (item.is_none()) {
        done = true;
        throw py::stop_iteration();
    }
    return item;
}

void PlayIter::take_cues(int index) {
    for (;;) {
        py::object cue = core->next_cue(index);
        if (cue.is_none()) return;
        const int64_t start = cue.cast<const Cue&>().start_ticks;
        cues.push_back({start, order++, std::move(cue)});
        std::push_heap(cues.begin(), cues.end(), std::greater<>());
    }
}

py::object PlayIter::next() {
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
            // The engine passed over the stream due, so that one has
            // ended: a conclusion only once this loop has seen that stream
            // and knows its time as the engine does. The engine's record
            // of the streams outlives a loop, and a loop that takes up a
            // playback another one broke off starts without it.
            if (w != due && last[due] != INT64_MIN) ended[due] = true;
        }
        last[w] = w == 0 ? item.cast<const Frame&>().pts_ticks : item.cast<const AudioFrame&>().pts_ticks;
        take_cues(-1);
        return item;
    }
}

void bind_iterators(py::module_& m) {
    py::class_<SampleIter>(m, "_SampleIter")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SampleIter::next);
    py::class_<PlayIter>(m, "_PlayIter")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PlayIter::next);
}

}  // namespace vornpy
