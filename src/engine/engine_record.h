// The engine record: one vorn_engine per opened source, with its chapters,
// attachments and streams (engine/stream_record.h), and one part per
// concern the engine owns: the last-error slot, the operation deadline, the
// field queries' answers, the demux step's scratch and spares, the host's
// calls in progress and the Direct3D 11 device. Plain, zero-filled structs:
// every release sets what it freed to null and sizes to 0, so a release may
// run twice.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/text.h"
#include "engine/config.h"
#include "engine/stream_record.h"
#include "vorn.h"

struct vorn_filter;  // a host filter chain slot; built by the filter graphs

// The rotating answers of the field queries. A closed engine keeps its
// record for the life of the process, so a player that goes through a
// playlist keeps one per file: the slots are made on first use and grow to
// the longest answer they held, rather than being reserved at full size in
// every record. An answer stays valid for 15 further ring answers, also
// across close; growing a slot moves only the answer being replaced.
constexpr int kRingSlots = 16;
constexpr int kRingAnswerMax = 4096;  // bytes of a slot's text, NUL included, at most
struct vorn_ring {
    char* slot[kRingSlots];
    uint16_t cap[kRingSlots];  // bytes allocated behind slot[i]; 0 while it is null
};

struct vorn_chapter {
    char* title;  // never null for a stored chapter
    int64_t start_ticks;
    int64_t duration_ticks;  // always positive for a stored chapter
};

struct vorn_attachment {
    int32_t stream_index;
    char filename[256];
    char mimetype[128];
    int64_t bytes;
};

// What an I/O context over a host's callback table reads through: the table,
// the engine whose operation deadline every read must meet (null: none), and
// where the bytes read are counted (null: nowhere).
struct vorn_host_source {
    const vorn_io* io;
    const vorn_engine* deadline;
    int64_t* bytes;
};

// The last recorded failure; a success never clears it.
struct ErrorSlot {
    int32_t code;
    char msg[512];
};

// The operation deadline (input/host_io): the limit of one operation and
// when the running one started, on the monotonic clock. 0: no limit.
struct Deadline {
    int64_t limit_ms;
    int64_t start_ms;
};

// The field queries' answers: the ring of number answers (null until the
// first one) and the "channel_layout" answer (null until the first one,
// kept per engine so that engines driven by different threads never share
// it, sized to the answer). Kept across close (an answer outlives it) and
// freed with the record.
struct FieldAnswers {
    vorn_ring* ring;
    uint32_t next;
    char* chlayout;
    int32_t chlayout_cap;
};

// The demux step's own state: the packet it reads into, the shells of
// packets handed back (reused for the next ones, so the step allocates
// nothing in the steady state), and the input's read failures.
struct DemuxState {
    AVPacket* scratch;
    AVPacket* spare[32];
    int32_t nb_spare;
    // Read failures of the demuxer in a row that were not the end of input.
    int32_t read_failures;
    // Set when a part of a concat script failed to open while reading, or
    // would fail (checked at open): FFmpeg 5.1's concat demuxer then holds no
    // part, and a seek that lands in the part it last tried reads through a
    // null context. No seek is made after.
    int32_t script_part_failed;
};

// What the host is doing with the engine.
struct HostCalls {
    // Set once the host has asked for a video or audio sample: from then on
    // the host is taken to play the streams it selected, and a subtitle
    // call never reads ahead into a full video or audio queue. A host that
    // only reads cues never sets it and reads the input for them as it likes.
    int32_t pulls_samples;
    // vorn_next_sample calls so far, and whether one is running: a queue of
    // a stream the host is playing may pass its bound during such a call.
    int64_t sample_calls;
    int32_t in_sample_pull;
    // Set while the host's seek runs: the streams it plays keep what the
    // seek reads past its target, within the queue budget, as a sample
    // pull does.
    int32_t in_seek;
};

// The host's Direct3D 11 device and context, for the platform's hooks.
struct D3d11Device {
    void* device;
    void* context;
};

struct vorn_engine {
    AVFormatContext* fmt;
    AVIOContext* avio;
    vorn_cfg cfg;
    // Each record made on its own and never moved: adding a track grows
    // only this table of pointers.
    vorn_stream** streams;
    int32_t nb_streams;
    vorn_attachment* attachments;
    int32_t nb_attachments;
    vorn_chapter* chapters;
    int32_t nb_chapters;
    int32_t sel_video;
    int32_t sel_audio;
    int32_t sel_sub;
    int32_t sel_sub2;
    int64_t bytes_read;
    int64_t position_ticks;
    // Subtracted from every time the input's streams hand out and added to
    // every seek target: fixed at open, the same for all of them.
    int64_t start_offset_ticks;
    int64_t duration_ticks;
    int64_t start_time_ticks;
    int32_t eof;
    int32_t closed;
    int64_t epoch;
    vorn_buf out;
    int64_t sub_delay_ticks;
    vorn_io* io;            // owned copy of the host's table; null for a path source
    vorn_host_source host;  // reads io for the demuxer, counted in bytes_read
    // The path of a path source, for the short-lived demuxer that measures
    // a growing source; null for a callback source and after close.
    char* source_path;
    vorn_filter* vfilter;
    vorn_filter* afilter;
    // Threads the engine's decoders started so far (a decoder on one
    // thread starts none), held under the engine's cap.
    int32_t decoder_threads;

    ErrorSlot error;
    Deadline deadline;
    FieldAnswers answers;
    DemuxState demux;
    HostCalls calls;
    D3d11Device d3d11;
};
