// Subtitle packets turned into the host's cues.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Decodes one subtitle packet of the stream into *cue (zeroed first):
// VORN_OK a cue was built, VORN_EOF no cue from this packet, VORN_E_NOMEM
// (recorded). The packet stays the caller's and is not changed.
VORN_INTERNAL int vorn_cue_build(vorn_engine* e, vorn_stream* s, const AVPacket* packet, vorn_sub_cue* cue);
// The bitmap content of a cue from a decoded rectangle (null: nothing to
// show): rows packed at the rectangle's width, the palette as the decoder
// gives it. VORN_OK or VORN_E_NOMEM.
VORN_INTERNAL int vorn_cue_fill_bitmap(vorn_stream* s, const AVSubtitleRect* rect, vorn_sub_cue* cue);
// The next cue of the primary or secondary subtitle selection (index -1) or
// of subtitle stream `index` into *cue (zeroed first): VORN_OK, VORN_EOF
// (none now), VORN_E_NOT_FOUND (index names no subtitle stream), or a
// failure of the pulls. Demuxes further packets while no candidate has any,
// never into a full video or audio queue the host plays.
VORN_INTERNAL int vorn_cue_next(vorn_engine* e, int index, vorn_sub_cue* cue);
