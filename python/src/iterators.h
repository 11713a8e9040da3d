// The iterators the engine's pull loops return: one stream's samples (or the
// selected tracks' cues) until their end, and the play loop that merges
// video, audio and cues in presentation order. A sample costs no Python
// code between the engine and the caller's loop.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "core.h"

namespace vornpy {

namespace py = pybind11;

enum class Pull { frames, audio, packets, cues };

// One stream's samples (or the selected tracks' cues) until the end.
struct SampleIter {
    std::shared_ptr<Core> core;
    Pull pull;
    int stream;
    bool view;
    bool done = false;

    py::object next();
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
        bool operator>(const Waiting& o) const {
            return start != o.start ? start > o.start : order > o.order;
        }
    };

    std::shared_ptr<Core> core;
    int streams[2];  // video, audio; negative: none
    bool view;
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {false, false};
    bool drained = false;
    uint64_t order = 0;
    std::vector<Waiting> cues;  // a min-heap on (start, order)

    PlayIter(std::shared_ptr<Core> c, int video, int audio, bool v)
        : core(std::move(c)), streams{video, audio}, view(v) {
        ended[0] = video < 0;
        ended[1] = audio < 0;
    }

    // Asks `index` (-1: the selected tracks) for every cue it has now.
    void take_cues(int index);
    py::object next();
};

void bind_iterators(py::module_& m);

}  // namespace vornpy
