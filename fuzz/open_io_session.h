// What fuzz_open_io and fuzz_alloc_fail share: one host session over a
// source opened through the host I/O table (vorn_open_io, vorn_open_io_named)
// over a memory buffer, then everything a host does with it: the information
// document, the engine-wide and field queries, samples, a seek, a frame
// grab, a checksum report, subtitle cues, and closing.
//
// Byte 0 of the input chooses the host's table and the name:
//   bit 0     a seek callback
//   bit 1     a size callback
//   bit 2     an interrupt callback that asks to stop after 8 reads
//   bit 3     a 1 KiB read size instead of the default (more, shorter reads)
//   bits 4-6  the name: vorn_open_io, or vorn_open_io_named with null, "",
//             "x.ts", "x.mkv", "x.m3u8", "x.ffconcat", "x.m4a"
//   bit 7     pull compressed packets first (then frames), else the reverse
// Byte 1 chooses what the host asks afterwards:
//   bits 0-2  the seek and grab target: k/6 of the duration for k = 0..6,
//             7 a target far past the end
//   bit 3     accurate seek and grab (else fast)
//   bits 4-6  the checksum report's pixel format: the decoder's (null, ""),
//             "bgra", "nv12", "yuv420p", "gray", "rgb48le", or a name FFmpeg
//             does not know
//   bit 7     ask for subtitle cues before the samples (else after the grab)
// Byte 2 chooses how the decoders run:
//   bit 0     two decoder threads per stream (frame threads), else one;
//             always one where memory may run out (see OpenIoRules)
//   bits 1-7  unused
// The rest (cut to 512 KiB) is the source. The operation deadline is 250 ms,
// so a stalling input costs little.
//
// Asserts: no crash, no sanitizer report and no leak for any input; the
// callbacks are asked only what their contract allows (a size of 0 or more,
// whence 0, 1 or 2); an engine that opens has streams, answers every query
// with a terminated text, and its information document is one JSON object;
// it hands out samples, cues and grabbed pictures whose pointers and sizes
// describe real bytes (read them all, so the sanitizers see any lie); it
// closes twice, and after close reports itself closed, shows no streams and
// still answers its chapters, attachments and configuration.
#pragma once

#include <cstddef>
#include <cstdint>

struct OpenIoRules {
    // Memory may run out: a call may then answer a failure where it would
    // otherwise succeed (applying the engine's own configuration again), and
    // the decoders run on the calling thread, so that every allocation of
    // the session is made there, in the same order on every run.
    bool allocations_may_fail = false;
    // Called with true before and false after the session's own work that
    // allocates (reading the information document back), which has no
    // failure path of its own; may be null.
    void (*own_work)(bool begin) = nullptr;
};

void fuzz_open_io_session(const uint8_t* data, size_t size, const OpenIoRules& rules);
