// The stream record: one vorn_stream per stream of an opened source (and per
// external subtitle track), made of one part per layer that works on it:
// the packet queue (demux), the frame queue (decode), the converter, the
// cue scratch, the seek state, the start-code repacker and the play loop's
// view. Plain, zero-filled structs: a blank part is empty and owns nothing,
// and every release sets what it freed to null and sizes to 0, so a release
// may run twice.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
}

#include "base/annexb.h"
#include "base/ring.h"
#include "base/visibility.h"
#include "vorn.h"

struct SwsContext;
struct SwrContext;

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

// How a stream is decoded, once its decoder was set up at open.
enum vorn_decoder_path : int32_t {
    VORN_DECODER_UNSET = 0,     // never set up (not a video, audio or subtitle stream)
    VORN_DECODER_D3D11 = 1,     // the Direct3D 11 path
    VORN_DECODER_SOFTWARE = 2,  // FFmpeg's software decoder
    VORN_DECODER_NONE = 3,      // no decoder: handed out as packets only, or no cues
};

// What became of the hardware path for a video stream.
enum vorn_hw_state : int32_t {
    VORN_HW_UNKNOWN = 0,      // not tried
    VORN_HW_OK = 1,           // decoding on it
    VORN_HW_UNAVAILABLE = 2,  // tried and refused
};

// The demux step's part: packets waiting for the decoder or the host, the
// oldest first, and the packets lost on the way in.
struct PacketQueue : PtrRing<AVPacket> {
    // Packets of this stream (while selected) that met a full queue and were
    // lost; counted for the life of the engine.
    int64_t dropped;
    // Packets counted in `dropped` that the host has not come to yet, and
    // how many queued packets stood ahead of the first of them: a flush or
    // seek before the host reaches them discards what would have been
    // behind them anyway, and takes them back from the count. Once the host
    // takes the packet after them (or reaches the end) they stand.
    int64_t unseen_drops;
    int32_t before_drop;
    // A cover picture: set once its one packet was handed out since the
    // last flush; the stream has then ended, without reading the input,
    // and the copy a seek makes the demuxer give again is let go.
    int32_t cover_given;
};
// Frees every queued packet; the ring's memory stays for the next ones.
VORN_INTERNAL void vorn_packet_queue_clear(PacketQueue* q);
// Frees every queued packet and the ring; the loss counts stay.
VORN_INTERNAL void vorn_packet_queue_release(PacketQueue* q);

// The decoder's part: decoded frames waiting for the host, the oldest first,
// and the one frame a full queue could not take.
struct FrameQueue : PtrRing<AVFrame> {
    AVFrame* held;  // owned; handed out once the queue is empty
};
// Frees every queued frame; the held one and the ring's memory stay.
VORN_INTERNAL void vorn_frame_queue_clear(FrameQueue* q);
// Frees every queued frame, the held one and the ring.
VORN_INTERNAL void vorn_frame_queue_release(FrameQueue* q);

// The converter's part: the scaler and resampler a stream's frames go
// through to the output formats, with what each was made for, and the
// picture buffers of converted video frames.
struct Converter {
    SwsContext* sws;
    int32_t sws_src_fmt, sws_dst_fmt, sws_src_w, sws_src_h;
    // The size the scaler writes (the configured output size, padded for
    // the YUV outputs) and its interpolation flags.
    int32_t sws_dst_w, sws_dst_h, sws_flags;
    int32_t sws_threads;  // slices the scaler runs side by side (1: none)
    SwrContext* swr;
    AVChannelLayout swr_in_layout, swr_out_layout;
    int32_t swr_in_fmt, swr_in_rate;  // what the resampler was made for
    int32_t swr_ready;
    // Picture buffers of converted video frames, reused frame after frame:
    // a fresh large allocation per frame costs page faults on every frame.
    AVBufferPool* pool;
    int32_t pool_size;
};
VORN_INTERNAL void vorn_converter_release(Converter* c);

// The cue builder's part: the bitmap rows and palette of the stream's last
// cue, and copies of its text and ASS line (the decoded subtitle is
// released before its cue reaches the host; the copies live until the
// stream's next cue). Each buffer is reused, only grown.
struct CueScratch {
    char* text;
    size_t text_cap;
    uint8_t* pal;
    size_t pal_cap;
    char* plain;
    size_t plain_cap;
    char* ass;
    size_t ass_cap;
};
VORN_INTERNAL void vorn_cue_scratch_release(CueScratch* c);

// The seek's part: the drop rule it arms and what the stream showed since
// the last flush.
struct SeekState {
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
    // While set, the drop rule keeps a frame whose duration reaches the
    // target (the frame grab wants the picture shown at that time).
    int32_t drop_by_reach;
    // Since the last flush: whether a packet was handed out and whether the
    // first was a key packet; whether a frame was decoded and the time of
    // the first (an accurate seek checks that it decoded its target).
    int32_t has_landing;
    int32_t landing_is_key;
    int64_t landing_time_stream_tb;  // its pts, else dts; AV_NOPTS_VALUE when neither
    int32_t has_first_out;
    int64_t first_out_ticks;
};

// The play loop's view of the stream (vorn_next_any): the time of the last
// sample it handed out of it and whether there was one, whether the stream
// answered its end, and the empty packet-mode pulls in a row (a gap in the
// stream, not its end). Cleared by a flush, a seek and by becoming the
// selection.
struct PlayState {
    int64_t last_ticks;
    int32_t has_last;
    int32_t ended;
    int32_t empty_pulls;
};

struct vorn_stream {
    AVStream* st;       // the container's stream, not owned; null for an external track
    vorn_track* track;  // owned; null for a container stream
    int32_t index;
    int32_t kind;
    int32_t selected;     // once 1 never cleared
    int32_t sample_mode;  // 1 frames, 0 packets
    vorn_decoder_path decoder_path;
    vorn_hw_state hw_state;
    AVCodecContext* dec;
    int64_t start_ticks;
    int32_t eof;
    int32_t bitmap;
    int32_t raw_output;
    int32_t fps_override_set;
    double fps_override;
    // Set while the decoder runs on one thread because the stream was not
    // selected when it was set up: a file of hundreds of streams would
    // otherwise start frame threads for every one. Selecting the stream
    // gives it the configured threads and clears this.
    int32_t threads_deferred;
    // A packet the decoder refused because it still held output that the
    // full frame queue could not take; sent before the next packet is pulled.
    AVPacket* pending_pkt;
    // Where the next decoded frame that comes without any timestamp goes (a
    // raw elementary stream has none): after the frame before it, in the
    // stream's time base. Unset (0) after open and every flush.
    int32_t has_next_time;
    int64_t next_time_stream_tb;
    // The samples last handed to the host, kept alive until its next sample
    // of this stream, and the engine's sample call count at that pull (0
    // when it never pulled the stream).
    AVFrame* last_frame;
    AVPacket* last_pkt;
    int64_t last_sample_call;

    PacketQueue packets;
    FrameQueue frames;
    Converter conv;
    CueScratch cue_scratch;
    SeekState seek;
    vorn_annexb annexb;  // packet mode of H.264 and HEVC: the start-code form
    PlayState play;
};

// The play loop's view of the stream forgotten: it counts as not pulled yet
// and not ended. Wherever a stream starts over.
inline void vorn_play_forget(vorn_stream* s) { s->play = PlayState{}; }
