// The host's filter chains, one for video and one for audio.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Installs (or with a null or empty spec removes) the video (video 1) or
// audio (video 0) filter chain. VORN_OK, VORN_E_NOMEM, VORN_E_INVALID.
VORN_INTERNAL int vorn_filter_set(vorn_engine* e, int video, const char* spec);
// Passes one decoded frame through the kind's chain: *frame is left as it is
// or replaced by the filtered frame (the old one freed). Every failure lets
// the frame through unfiltered.
VORN_INTERNAL int vorn_filter_apply(vorn_engine* e, int video, AVFrame** frame);
// Releases a filter slot and everything in it; *slot becomes null.
VORN_INTERNAL void vorn_filter_free(vorn_filter** slot);
// How many times the kind's graph was built (attempts, failed ones
// included) since its chain was set; -1 with no chain or no engine.
VORN_INTERNAL int vorn_filter_builds(const vorn_engine* e, int video);
