// Internal records and the functions the library's areas share.
//
// The records are plain, zero-filled structs: every teardown sets what it
// released to null and sizes to 0, so a teardown may run twice. Nothing here
// is visible outside the library (hidden visibility plus the version script).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
}

#include "vorn.h"

#define VORN_INTERNAL __attribute__((visibility("hidden")))

// ---- configuration ---------------------------------------------------------

struct vorn_cfg {
    // video
    int32_t decoder_mode;
    int32_t hdr_support;
    int32_t system_decoder_h264_max_profile;
    int32_t system_decoder_h264_max_level;
    int32_t system_decoder_hevc_max_profile;
    int32_t system_decoder_hevc_max_level;
    int32_t output_allow_nv12;
    int32_t output_allow_iyuv;
    int32_t output_allow_10bit;
    int32_t output_allow_bgra8;
    int32_t video_max_decoder_threads;
    char video_default_stream_name[128];
    char ffmpeg_video_filters[512];
    double frames_per_second_override;
    // audio (declaration order; the JSON order differs)
    int32_t audio_max_decoder_threads;
    char audio_default_stream_name[128];
    char ffmpeg_audio_filters[512];
    int32_t downmix_to_stereo;
    int32_t system_decoder_mp3;
    int32_t system_decoder_aac;
    // subtitles
    int32_t auto_select_forced;
    int32_t override_styles;
    int32_t use_embedded_fonts;
    int32_t prevent_modified_duration_overlap;
    int32_t modified_duration_gap_ms;
    int64_t default_delay_ticks;
    int64_t minimum_duration_ticks;
    int32_t max_font_cache_size;
    // general
    int32_t auto_extend_duration;
    int32_t skip_errors;
    double max_supported_playback_rate;
    int32_t file_stream_read_size;
    int32_t read_ahead_buffer_enabled;
    int64_t read_ahead_buffer_size;
    int32_t fast_seek;
    int32_t fast_seek_clean_audio;
    int32_t fast_seek_smart_stream_switching;
    int32_t keep_metadata_on_media_source_closed;
    int32_t keep_open;
    int32_t queue_max_packets;
    int32_t queue_max_frames;
    int64_t open_timeout_ms;
};

// ---- text buffer -----------------------------------------------------------

struct vorn_buf {
    char* data;  // null until the first write; data[len] is NUL whenever non-null
    size_t len;
    size_t cap;  // always 0 or 256 * 2^k
};

// ---- records ---------------------------------------------------------------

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

struct vorn_stream {
    AVStream* st;  // not owned; for an external track an owned private descriptor
    int32_t index;
    int32_t kind;
    int32_t selected;     // once 1 never cleared
    int32_t sample_mode;  // 1 frames, 0 packets
    int32_t decoder_path;  // 1 d3d11, 2 software, 3 none, 0 never set
    int32_t hw_state;      // 0 unknown, 1 ok, 2 not available
    AVCodecContext* dec;
    const AVCodec* codec;
    AVPacket** pkts;
    int32_t nb_pkts;
    int32_t cap_pkts;
    AVFrame** frames;
    int32_t nb_frames;
    int32_t cap_frames;
    int64_t start_ticks;
    int32_t eof;
    int32_t ps_sent;
    int32_t nal_len_size;
    int32_t bitmap;
    int32_t raw_output;
    SwsContext* sws;
    int32_t sws_src_fmt, sws_dst_fmt, sws_src_w, sws_src_h;
    SwrContext* swr;
    AVChannelLayout swr_in_layout, swr_out_layout;
    int32_t swr_in_fmt, swr_out_fmt, swr_in_rate, swr_out_rate;
    int32_t swr_ready;
    int32_t fps_override_set;
    double fps_override;
    int32_t external;
    AVFormatContext* ext_fmt;
    AVIOContext* ext_avio;
    uint8_t* ext_avio_buf;  // never released through this field: FFmpeg may replace it
    vorn_io ext_io;
    int32_t ext_stream_index;
    void* ext_opaque;
    char language[32];
    uint8_t* annexb;
    size_t annexb_cap;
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
};

struct vorn_engine {
    AVFormatContext* fmt;
    AVIOContext* avio;
    vorn_cfg cfg;
    vorn_stream* streams;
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
    int32_t ring_next;
    int64_t sub_delay_ticks;
    vorn_io* io;
    void* d3d11_device;
    void* d3d11_context;
    AVBufferRef* hw_device_ref;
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
};

// ---- vorn_util: errors, text, classifiers, lookups, teardown ---------------

VORN_INTERNAL const char* vorn_err_str(int code);
VORN_INTERNAL void vorn_set_err(vorn_engine* e, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A ring slot of at least `size` bytes (size <= kRingAnswerMax) for the
// answer number `at` (taken modulo the slot count), made or grown as needed;
// null when memory runs out. The ring itself is made on first use.
VORN_INTERNAL char* vorn_ring_slot(vorn_engine* e, int at, size_t size);
// Releases the ring and the channel-layout answer; part of releasing the
// record, never of closing (an answer stays valid across close).
VORN_INTERNAL void vorn_ring_free(vorn_engine* e);

VORN_INTERNAL void vorn_buf_init(vorn_buf* b);
VORN_INTERNAL void vorn_buf_free(vorn_buf* b);
VORN_INTERNAL void vorn_buf_reset(vorn_buf* b);
VORN_INTERNAL int vorn_buf_put(vorn_buf* b, const void* bytes, size_t n);
VORN_INTERNAL int vorn_buf_puts(vorn_buf* b, const char* text);
VORN_INTERNAL int vorn_buf_printf(vorn_buf* b, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Hands the text to the caller, who releases it with free(); never null
// unless memory runs out.
VORN_INTERNAL char* vorn_buf_steal(vorn_buf* b);
VORN_INTERNAL void json_escape(vorn_buf* b, const char* text);

VORN_INTERNAL int vorn_kind_of(int media_type);
// DVB, XSUB and PGS subtitles give bitmap cues; every other subtitle codec text.
VORN_INTERNAL bool vorn_is_bitmap_subtitle(int codec_id);
VORN_INTERNAL const char* vorn_kind_name(int kind);
VORN_INTERNAL const char* vorn_decoder_label(const vorn_stream* s);
VORN_INTERNAL const char* vorn_hdr_format(const AVCodecParameters* par);

VORN_INTERNAL vorn_stream* vorn_stream_at(vorn_engine* e, int index);
VORN_INTERNAL int vorn_find_stream(vorn_engine* e, const char* kind_name, int index);
VORN_INTERNAL void vorn_stream_free(vorn_stream* s);

// Releases a malloc'ed array or buffer and clears its pointer and size, so
// the teardown that calls it may run again.
template <typename T, typename Size>
inline void vorn_free_sized(T*& p, Size& size) {
    free(p);
    p = nullptr;
    size = 0;
}

// Copies `src` into `dst` of `cap` bytes, cut to cap - 1 bytes, NUL-terminated.
VORN_INTERNAL void vorn_copy_text(char* dst, size_t cap, const char* src);

VORN_INTERNAL int64_t vorn_now_ms();

// A tick value computed in double precision, truncated toward zero and held
// inside the int64 range (a damaged timestamp must not overflow the cast).
VORN_INTERNAL int64_t vorn_trunc_ticks(double ticks);
// Microseconds (the source's start time and duration) as ticks.
VORN_INTERNAL int64_t vorn_us_to_ticks(int64_t us);

// Sums and differences held inside the int64 range: damaged timestamps must
// not overflow, and sound times never come near the limits.
inline int64_t vorn_sat_add(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? (b < 0 ? INT64_MIN : INT64_MAX) : r;
}
inline int64_t vorn_sat_sub(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}

// ---- vorn_util: configuration ----------------------------------------------

VORN_INTERNAL void vorn_cfg_defaults(vorn_cfg* cfg);
VORN_INTERNAL int vorn_cfg_parse(vorn_cfg* cfg, const char* text);
VORN_INTERNAL void vorn_cfg_to_json(const vorn_cfg* cfg, vorn_buf* b);

// ---- vorn_api: engine release --------------------------------------------------

// Releases an engine and everything it owns. Runs when an open fails after
// the record was made; no exported call frees an engine that opened (its
// record stays readable for the life of the process), so only tests and
// fuzzers call it on a closed engine.
VORN_INTERNAL void vorn_free_instance(vorn_engine* e);
// The code and message recorded by the calling thread's last open that
// answered null (0 and "" before any); the text lives until that thread's
// next failed open. For the library's tests: a failed open frees its record.
VORN_INTERNAL const char* vorn_last_open_failure(int* code);

// ---- vorn_api: FFmpeg's log ------------------------------------------------

// Sets FFmpeg's log level from VORN_FFMPEG_LOG, the first time it is called
// in the process; later calls do nothing. Every entry point that opens
// inputs calls it before FFmpeg is asked to.
VORN_INTERNAL void vorn_apply_ffmpeg_log_env();

// ---- vorn_api: deadlines and the host I/O shims ----------------------------

VORN_INTERNAL int vorn_deadline_hit(const vorn_engine* e);
VORN_INTERNAL void vorn_arm_deadline(vorn_engine* e);
// The read, seek and interrupt functions FFmpeg calls for a callback source;
// opaque is the engine. They answer in FFmpeg error codes.
VORN_INTERNAL int io_read_shim(void* opaque, uint8_t* buffer, int size);
VORN_INTERNAL int64_t io_seek_shim(void* opaque, int64_t offset, int whence);
VORN_INTERNAL int io_interrupt_shim(void* opaque);

// An I/O context over a host table, reading through `read` and answering
// seeks and size queries through `seek`; it owns a fresh buffer of
// `buffer_size` bytes. When the host has no seek of its own the context is
// marked not seekable: FFmpeg then reads such a source forward (a faststart
// MP4 or Matroska through a pipe) instead of trying to seek to each sample,
// while the size query still reaches the host. Null when memory runs out.
VORN_INTERNAL AVIOContext* vorn_host_avio(int buffer_size, void* opaque, int (*read)(void*, uint8_t*, int),
                                          int64_t (*seek)(void*, int64_t, int), bool host_seeks);
// Releases an I/O context made by vorn_host_avio with its current buffer
// (FFmpeg may have replaced the one given at creation); *avio becomes null.
VORN_INTERNAL void vorn_host_avio_free(AVIOContext** avio);
// Gives the demuxer of a callback source no way to open nested resources:
// the bytes of such a source are data, and a playlist or concat list inside
// them must not make FFmpeg open files or URLs. False when memory runs out.
VORN_INTERNAL bool vorn_refuse_nested(AVFormatContext* fmt);

// ---- vorn_core: ticks ---------------------------------------------------------

// A time in time base `tb` as ticks: (num / den) * t * 10,000,000 in double
// precision, truncated toward zero. False (and 0) when num or den is not
// positive, so callers can put their own value in its place.
VORN_INTERNAL bool vorn_ticks(int64_t t, AVRational tb, int64_t* ticks);

// ---- vorn_core: decoder set-up ----------------------------------------------

// Prepares one video, audio or subtitle stream for decoding at open.
VORN_INTERNAL int vorn_stream_init(vorn_engine* e, vorn_stream* s);
// The one start offset of every stream of an input, in ticks: the start of
// the video stream `video` unless it is an attached picture, else of the
// audio stream `audio`, else the container's; 0 for an input with neither
// video nor audio. Either index may be -1.
VORN_INTERNAL int64_t vorn_input_offset(AVFormatContext* fmt, int video, int audio);
// The offset of an input read for one of its subtitle streams (an external
// track): the rule above over the streams FFmpeg would choose.
VORN_INTERNAL int64_t vorn_subtitle_offset(AVFormatContext* fmt);
// A cover picture: one frame with no timeline and no index.
VORN_INTERNAL bool vorn_is_attached_picture(const AVStream* st);
// Opens the subtitle decoder of a stream: 0, or -1 with no decoder.
VORN_INTERNAL int vorn_sub_init(vorn_engine* e, vorn_stream* s);

// ---- vorn_core: demuxing and packet queues ------------------------------------

// One demux step: 0 a packet was read (queued or dropped), 1 no packet (end
// of input or a read error), VORN_E_TRANSPORT past the deadline, VORN_E_NOMEM.
VORN_INTERNAL int vorn_demux_one(vorn_engine* e);
// The stream's next packet, which the caller then owns: 0 with *out set, 1
// with *out null when none is available, or a negative code.
VORN_INTERNAL int vorn_pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out);
// Releases every queued packet; the array stays.
VORN_INTERNAL void pq_clear(vorn_stream* s);
// The most packets the stream's queue takes: the configuration's
// queue_max_packets, or more where the other selected streams' decoders hold
// a longer span of input before their output comes out (frame threads plus
// reorder delay): the demuxer runs that far ahead of what the host has taken,
// and this stream must hold what it reads on the way.
VORN_INTERNAL int32_t vorn_queue_bound(const vorn_engine* e, const vorn_stream* s);
// True when a demux step now could lose a packet the host will want: it has
// pulled video or audio samples, and a selected video or audio stream that
// has not ended would refuse one. Subtitle calls read ahead only while this
// is false.
VORN_INTERNAL bool vorn_queues_would_drop(const vorn_engine* e);
// As vorn_pull_packet, for a subtitle call: before each demux step it checks
// vorn_queues_would_drop and answers 1 (nothing now) when it is true.
VORN_INTERNAL int vorn_pull_packet_guarded(vorn_engine* e, vorn_stream* s, AVPacket** out);
// A blank packet, reused from the engine's spares when there is one.
VORN_INTERNAL AVPacket* vorn_packet_new(vorn_engine* e);
// Unreferences a packet and keeps its shell for reuse (or frees it when
// enough are kept); *p becomes null.
VORN_INTERNAL void vorn_packet_recycle(vorn_engine* e, AVPacket** p);
// Frees the kept shells.
VORN_INTERNAL void vorn_packet_spares_free(vorn_engine* e);

// ---- vorn_core: output conversion -------------------------------------------

// Each returns the frame itself (already in the output format, or not
// convertible) or a new frame owned by the caller, who then frees `frame`.
VORN_INTERNAL AVFrame* conv_video(vorn_engine* e, vorn_stream* s, AVFrame* frame);
VORN_INTERNAL AVFrame* conv_audio(vorn_engine* e, vorn_stream* s, AVFrame* frame);
// Converts the video frames a stream holds queued in the decoder's format
// (taken while it handed out raw frames) to its output format.
VORN_INTERNAL void vorn_convert_queued(vorn_engine* e, vorn_stream* s);

// ---- vorn_core: decoding and frame queues -------------------------------------

// Sends one packet to the stream's decoder and drains what it yields into the
// frame queue: 0, 1 when the stream has no decoder, VORN_E_NOMEM.
VORN_INTERNAL int vorn_stream_decode(vorn_engine* e, vorn_stream* s, const AVPacket* packet);
// The stream's next frame, converted, which the caller then owns: 0 with
// *out set, VORN_EOF when no frame comes now or later, or a negative code.
VORN_INTERNAL int vorn_pull_frame(vorn_engine* e, vorn_stream* s, AVFrame** out);
// Frees every queued frame; the held frame stays.
VORN_INTERNAL void frm_clear(vorn_stream* s);

// ---- vorn_core: seeking ---------------------------------------------------------

// The seek behind vorn_seek (fast 0) and vorn_seek_fast (fast 1), also used
// by the frame grab. The closed and null checks and the deadline restart
// belong to the callers. VORN_OK, VORN_E_STATE, VORN_E_SEEK.
VORN_INTERNAL int vorn_seek_common(vorn_engine* e, int64_t ticks, int fast, int64_t* position);
// As vorn_seek_common; with always_move the demuxer is repositioned even
// when the engine already stands at `ticks` (the queued frames must go).
VORN_INTERNAL int vorn_seek_move(vorn_engine* e, int64_t ticks, int fast, int64_t* position, bool always_move);

// ---- vorn_subs: subtitle cues and external tracks ---------------------------------

// Decodes one subtitle packet of the stream into *cue (zeroed first): 1 a
// cue was built, 0 no cue from this packet, VORN_E_NOMEM. The packet stays
// the caller's and is not changed.
VORN_INTERNAL int vorn_cue_build(vorn_engine* e, vorn_stream* s, const AVPacket* packet, vorn_sub_cue* cue);
// The bitmap content of a cue from a decoded rectangle (null: nothing to
// show): rows packed at the rectangle's width, the palette as the decoder
// gives it. VORN_OK or VORN_E_NOMEM.
VORN_INTERNAL int vorn_cue_fill_bitmap(vorn_stream* s, const AVSubtitleRect* rect, vorn_sub_cue* cue);
// Releases what an external track reads through (its demuxer, I/O context,
// callback cell and, for a track added by path, its file); nothing for a
// container stream. May run twice.
VORN_INTERNAL void vorn_ext_release(vorn_stream* s);

// ---- vorn_tools: still images ------------------------------------------------------

// Writes a BGRA picture (rows of width x 4 bytes B, G, R, A at `stride` bytes
// from image->data[0]) to `path`: BMP when the part of the name from its
// last "." on is ".bmp" or ".BMP", else PNG. VORN_OK; VORN_E_NOT_FOUND (the
// file cannot be created, or a null path); VORN_E_NOMEM (no memory for the
// PNG buffers, or a picture the format cannot hold: no pixels, a width or
// height below 1, a stride below width x 4, a BMP over 4 GiB or a PNG image
// stream over 2 GiB; refused before any file is created); VORN_E_IO (a write
// came up short, closing the file included). A failed write leaves the
// partly written file on disk.
VORN_INTERNAL int vorn_write_png_or_bmp(const char* path, const AVFrame* image, int width, int height, int stride);

// ---- vorn_tools: still images, the PNG checksum (for the tests) -------------------

// The Adler-32 of `size` bytes, as the PNG writer puts it behind its zlib stream.
VORN_INTERNAL uint32_t vorn_adler32(const uint8_t* data, size_t size);

// ---- vorn_tools: host filter chains ----------------------------------------------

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

// ---- vorn_api: flow controls ----------------------------------------------------

// Empties one stream's queues, held and handed-out samples and decoder
// buffers, and clears its end mark and parameter-set mark. Always 0.
VORN_INTERNAL int vorn_flush_stream(vorn_engine* e, vorn_stream* s);

// ---- vorn_api: start-code repacking --------------------------------------------

// The bytes of a packet sample of an H.264 or HEVC stream in start-code
// form, with the parameter sets in front of the first packet after a flush.
// *data points into the stream's repacking buffer (valid until its next
// packet) or, when the rewrite cannot be done, at the packet's own bytes.
VORN_INTERNAL void vorn_annexb_pack(vorn_stream* s, const AVPacket* packet, const uint8_t** data,
                                    int64_t* size);

// ---- vorn_d3d11: hardware hooks (stubs where Direct3D 11 does not exist) ----

VORN_INTERNAL int vorn_d3d11_open_pool(vorn_engine* e, vorn_stream* s);
VORN_INTERNAL void vorn_d3d11_release_pool_for_stream(vorn_engine* e, vorn_stream* s);
VORN_INTERNAL int vorn_d3d11_wrap(vorn_engine* e, vorn_stream* s, AVFrame* frame,
                                  vorn_sample* sample);
VORN_INTERNAL void vorn_d3d11_teardown(vorn_engine* e);
