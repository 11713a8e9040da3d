// Start-code repacking of H.264 and HEVC packets for the host's decoders.
// A leaf: plain bytes in, plain bytes out; no FFmpeg, no engine record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/visibility.h"

// One stream's repacking state: the buffer the rewritten packets go into
// (reused, only grown) and what the stream's packets have shown so far.
struct vorn_annexb {
    uint8_t* buf;
    size_t cap;
    int32_t ps_sent;       // the parameter sets went out since the last restart
    int32_t nal_len_size;  // the length prefix width the record gave (1 to 4); 0 before
};

// The bytes of one packet of an H.264 (is_hevc false) or HEVC stream in
// start-code form, with the parameter sets of the decoder configuration
// record in `extradata` in front of the first packet since the state was
// made or restarted. *data points into the state's buffer (valid until its
// next packet) or, when the rewrite cannot be done, at the packet's own bytes.
VORN_INTERNAL void vorn_annexb_pack(vorn_annexb* state, bool is_hevc, const uint8_t* extradata,
                                    size_t extradata_size, const uint8_t* packet, int64_t packet_size,
                                    const uint8_t** data, int64_t* size);
// The next packet gets the parameter sets in front again (after a flush).
inline void vorn_annexb_restart(vorn_annexb* state) { state->ps_sent = 0; }
// Releases the buffer; the state is blank again.
VORN_INTERNAL void vorn_annexb_free(vorn_annexb* state);
