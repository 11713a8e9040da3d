// Subtitle packets turned into the host's cues.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Decodes one subtitle packet of the stream into *cue (zeroed first):
// VORN_OK a cue was built, VORN_EOF no cue from this packet, VORN_E_NOMEM
// (recorded). The packet stays the caller's and is not changed.
VORN_INTERNAL int vorn_cue_build(vorn_engine* e, vorn_stream* s, const AVPacket* packet, vorn_sub_cue* cue);
// The bitmap content of a cue from a decoded rectangle (null: nothing to
// show): rows packed at the rectangle's width, the palette as the decoder
// gives it. VORN_OK or VORN_E_NOMEM.
VORN_INTERNAL int vorn_cue_fill_bitmap(vorn_stream* s, const AVSubtitleRect* rect, vorn_sub_cue* cue);
