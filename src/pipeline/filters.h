// The host's filter chains, one for video and one for audio.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

struct AVFilterContext;
struct AVFilterGraph;

// One kind's chain: the host's text and, once a frame has arrived, the graph
// built for that frame's format (and size, for video).
struct vorn_filter {
    AVFilterGraph* graph;        // owned; null before the first frame and after a failed build
    AVFilterContext* src_ctx;    // owned by graph: the buffer source "in"
    AVFilterContext* sink_ctx;   // owned by graph: the buffer sink "out"
    char* spec;                  // owned; the host's filter-graph description
    int32_t configured;          // 1 only while graph, src_ctx and sink_ctx form a built graph
    int32_t in_fmt;              // pixel or sample format the graph was built for
    int32_t in_w, in_h;          // video: frame size the graph was built for
    AVRational in_tb;            // time base the source was given; filtered times go back into it
    int32_t builds;              // build attempts since the text was set, failed ones included
    int32_t is_failed;           // 1 once a build failed: the text is not tried again
};

// Installs (or with a null or empty spec removes) the video (video 1) or
// audio (video 0) filter chain. VORN_OK, VORN_E_NOMEM, VORN_E_INVALID.
VORN_INTERNAL int vorn_filter_set(vorn_engine* e, int video, const char* spec);
// Passes one decoded frame through the kind's chain: *frame is left as it is
// or replaced by the filtered frame (the old one freed). Every failure lets
// the frame through unfiltered. `from` is the stream the frame was decoded
// from: a frame without a time base of its own is timed in that stream's.
VORN_INTERNAL int vorn_filter_apply(vorn_engine* e, int video, AVFrame** frame, const vorn_stream* from = nullptr);
// Releases a filter slot and everything in it; *slot becomes null.
VORN_INTERNAL void vorn_filter_free(vorn_filter** slot);
