// The engine's records: one vorn_engine per opened source, one vorn_stream
// per stream of it, with the chapters, attachments and answer slots the
// engine keeps. Plain, zero-filled structs: every release sets what it freed
// to null and sizes to 0, so a release may run twice.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
}

#include "vorn.h"
#include "base/annexb.h"
#include "base/text.h"
#include "engine/config.h"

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

struct SwsContext;
struct SwrContext;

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

// What an external track reads in place of a container's stream: the chosen
// stream's parameters, time base and start, copied at the add, and the
// engine's own metadata for it (its language and title), together with the
// demuxer that reads the track's input and what that reads through.
struct vorn_track {
    AVCodecParameters* par;  // owned; never null for an added track
    AVRational time_base;
    int64_t start_time;      // in time_base; AV_NOPTS_VALUE when unknown
    AVDictionary* metadata;  // owned
    AVFormatContext* fmt;    // owned: the track's demuxer
    AVIOContext* avio;       // owned, with its buffer
    void* cell;              // owned by the external-track area: what avio reads through
    int32_t stream_index;    // the track's stream in fmt
};

// What an I/O context over a host's callback table reads through: the table,
// the engine whose operation deadline every read must meet (null: none), and
// where the bytes read are counted (null: nowhere).
struct vorn_host_source {
    const vorn_io* io;
    const vorn_engine* deadline;
    int64_t* bytes;
};

struct vorn_stream {
    AVStream* st;        // the container's stream, not owned; null for an external track
    vorn_track* track;   // owned; null for a container stream
    int32_t index;
    int32_t kind;
    int32_t selected;     // once 1 never cleared
    int32_t sample_mode;  // 1 frames, 0 packets
    int32_t decoder_path;  // 1 d3d11, 2 software, 3 none, 0 never set
    int32_t hw_state;      // 0 unknown, 1 ok, 2 not available
    AVCodecContext* dec;
    AVPacket** pkts;
    int32_t nb_pkts;
    int32_t cap_pkts;
    AVFrame** frames;
    int32_t nb_frames;
    int32_t cap_frames;
    int64_t start_ticks;
    int32_t eof;
    int32_t bitmap;
    int32_t raw_output;
    SwsContext* sws;
    int32_t sws_src_fmt, sws_dst_fmt, sws_src_w, sws_src_h;
    int32_t sws_threads;  // slices the scaler runs side by side (1: none)
    SwrContext* swr;
    AVChannelLayout swr_in_layout, swr_out_layout;
    int32_t swr_in_fmt, swr_in_rate;  // what the resampler was made for
    int32_t swr_ready;
    int32_t fps_override_set;
    double fps_override;
    vorn_annexb annexb;  // packet mode of H.264 and HEVC: the start-code form
    char* sub_text;
    size_t sub_text_cap;
    uint8_t* sub_pal;
    size_t sub_pal_cap;
    // Copies of the decoded subtitle's text and ASS line: the subtitle is
    // released before its cue reaches the host, the copies live until the
    // stream's next cue.
    char* sub_plain;
    size_t sub_plain_cap;
    char* sub_ass;
    size_t sub_ass_cap;
    AVFrame* held_frame;
    AVFrame* last_frame;
    AVPacket* last_pkt;
    int64_t drop_target_ticks;
    // Video and audio: frames before drop_target_ticks are freed as taken.
    // Subtitles: cues that end at or before it are not handed out.
    int32_t dropping;
    // Set by an accurate seek on the selected streams other than the one it
    // aims at: while the reference decodes forward to the target, a full
    // queue gives up its oldest packet when that one ends before the target
    // (the drop rule would discard it anyway) instead of refusing the new one.
    // A subtitle track sheds cues that are over before the target the same
    // way (drop_target_ticks then only names that target).
    int32_t trim_before_target;
    // Since the last flush: whether a packet was handed out and whether the
    // first was a key packet; whether a frame was decoded and the time of
    // the first (an accurate seek checks that it decoded its target).
    int32_t has_landing;
    int32_t landing_is_key;
    int64_t landing_time_stream_tb;  // its pts, else dts; AV_NOPTS_VALUE when neither
    int32_t has_first_out;
    int64_t first_out_ticks;
    // Where the next decoded frame that comes without any timestamp goes (a
    // raw elementary stream has none): after the frame before it, in the
    // stream's time base. Unset (0) after open and every flush.
    int32_t has_next_time;
    int64_t next_time_stream_tb;
    // The engine's sample call count at the host's last pull of this stream;
    // 0 when it never pulled it.
    int64_t last_sample_call;
    // Packets of this stream (while selected) that met a full queue and were
    // lost; counted for the life of the engine.
    int64_t dropped_packets;
    // While set, the drop rule keeps a frame whose duration reaches the
    // target (the frame grab wants the picture shown at that time).
    int32_t drop_by_reach;
    // A packet the decoder refused because it still held output that the
    // full frame queue could not take; sent before the next packet is pulled.
    AVPacket* pending_pkt;
    // Picture buffers of converted video frames, reused frame after frame:
    // a fresh large allocation per frame costs page faults on every frame.
    AVBufferPool* conv_pool;
    int32_t conv_pool_size;
    // A cover picture: set once its one packet was handed out since the
    // last flush; the stream has then ended, without reading the input,
    // and the copy a seek makes the demuxer give again is let go.
    int32_t cover_given;
    // Packets counted in dropped_packets that the host has not come to yet,
    // and how many queued packets stood ahead of the first of them: a flush
    // or seek before the host reaches them discards what would have been
    // behind them anyway, and takes them back from the count. Once the host
    // takes the packet after them (or reaches the end) they stand.
    int64_t unseen_drops;
    int32_t packets_before_drop;
    // The rest of what the scaler in `sws` was made for: the size it writes
    // (the configured output size, padded for the YUV outputs) and its
    // interpolation flags.
    int32_t sws_dst_w, sws_dst_h, sws_flags;
    // Set while the decoder runs on one thread because the stream was not
    // selected when it was set up: a file of hundreds of streams would
    // otherwise start frame threads for every one. Selecting the stream
    // gives it the configured threads and clears this.
    int32_t threads_deferred;
    // The play loop's view of the stream (vorn_next_any): the time of the
    // last sample it handed out of it and whether there was one, whether the
    // stream answered its end, and the empty packet-mode pulls in a row (a
    // gap in the stream, not its end). Cleared by a flush, a seek and by
    // becoming the selection.
    int64_t play_last_ticks;
    int32_t play_has_last;
    int32_t play_ended;
    int32_t play_empty_pulls;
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
    int32_t err_code;
    char err_msg[512];
    int64_t deadline_ms;
    int64_t deadline_start_ms;
    AVPacket* demux_pkt;
    vorn_buf out;
    // The answers of the numeric field queries: null until the first one.
    // Kept across close (an answer outlives it) and freed with the record.
    vorn_ring* ring;
    uint32_t ring_next;
    int64_t sub_delay_ticks;
    vorn_io* io;  // owned copy of the host's table; null for a path source
    vorn_host_source host;  // reads io for the demuxer, counted in bytes_read
    void* d3d11_device;
    void* d3d11_context;
    vorn_filter* vfilter;
    vorn_filter* afilter;
    // Set once the host has asked for a video or audio sample: from then on
    // the host is taken to play the streams it selected, and a subtitle
    // call never reads ahead into a full video or audio queue. A host that
    // only reads cues never sets it and reads the input for them as it likes.
    int32_t pulls_samples;
    // vorn_next_sample calls so far, and whether one is running: a queue of
    // a stream the host is playing may pass its bound during such a call.
    int64_t sample_calls;
    int32_t in_sample_pull;
    // Read failures of the demuxer in a row that were not the end of input.
    int32_t read_failures;
    // Set when a part of a concat script failed to open while reading, or
    // would fail (checked at open): FFmpeg 5.1's concat demuxer then holds no
    // part, and a seek that lands in the part it last tried reads through a
    // null context. No seek is made after.
    int32_t script_part_failed;
    // The path of a path source, for the short-lived demuxer that measures
    // a growing source; null for a callback source and after close.
    char* source_path;
    // Packet shells of packets handed back, reused for the next ones so the
    // demux step allocates nothing in the steady state.
    AVPacket* spare_pkts[32];
    int32_t nb_spare_pkts;
    // Answer of the "channel_layout" field query, null until the first one:
    // kept per engine so that engines driven by different threads never
    // share it. Sized to the answer; freed with the record.
    char* chlayout_answer;
    int32_t chlayout_cap;
    // Set while the host's seek runs: the streams it plays keep what the
    // seek reads past its target, within the queue budget, as a sample
    // pull does.
    int32_t in_seek;
    // Threads the engine's decoders started so far (a decoder on one
    // thread starts none), held under the engine's cap.
    int32_t decoder_threads;
};
