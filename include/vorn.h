/*
 * vorn: a media playback engine with a flat C interface.
 *
 * A host opens a source (a path FFmpeg can open, or the host's own read/seek
 * callbacks), asks what it contains and then pulls timed samples one stream at
 * a time: compressed packets (H.264/HEVC in start-code form) or decoded frames
 * converted to NV12, IYUV, P010, BGRA or interleaved signed 16-bit audio.
 * Subtitle cues, seeking, host filter chains, frame grabs, per-frame MD5
 * reports and remuxing of two sources sit beside that.
 *
 * Threads
 *   The library starts no threads of its own and takes no locks. FFmpeg's
 *   decoders start their frame threads when a source opens and end them at
 *   close: with the default "max_decoder_threads" of 0, one per core plus
 *   one, at most 16 (opening a 320x240 H.264 + AAC file takes a process from
 *   1 thread to 17 on 15 cores, to 4 on 2 cores; with "max_decoder_threads" 1
 *   it stays at 1). A host filter chain adds FFmpeg's filter threads, one per
 *   core, for as long as the record keeps the chain. Converting video of
 *   512 rows or more (a width that is a multiple of 16) to BGRA adds FFmpeg's
 *   scaler threads, one per 256 rows, at most 4 and at most
 *   "max_decoder_threads" (none with 1), for as long as the stream keeps that
 *   conversion; the bytes are those of one pass. Those threads never call
 *   the host. One engine is driven by
 *   one thread at a time; separate engines may run on separate threads. Host
 *   callbacks run on the calling thread, inside the call that caused them.
 *   The only process-wide state is the epoch counter (atomic), the C locale
 *   the configuration reader and writer use for numbers (made once, read
 *   only), the one reading of VORN_FFMPEG_LOG (see Environment; done once
 *   whichever thread opens first), a per-thread copy of the reason of that
 *   thread's last failed open (for the library's own tests) and FFmpeg's
 *   own global state.
 *
 * Time
 *   A tick is 100 ns: 10,000,000 ticks per second. All streams of an input
 *   share one clock: every time they hand out has the input's start offset
 *   subtracted, fixed at open as the start of the video stream chosen then
 *   (unless it is a cover picture), else of the audio stream chosen then,
 *   else the container's start (0 for an input of subtitles alone). The
 *   first picture is at 0, and a stream that starts later than the picture
 *   (or earlier) keeps that distance. Seek targets are times on this clock.
 *   A frame that comes without any timestamp (a raw elementary stream)
 *   follows the frame before it by that frame's duration, the first at 0.
 *   An external subtitle track is timed the same way against its own input.
 *
 * Frame sizes
 *   NV12, IYUV and P010 frames are handed out in sizes that are a multiple of
 *   4. A picture of another size is scaled up (bilinear) to the next multiple
 *   of 4 in each dimension, not padded: a 322x182 picture arrives as a
 *   324x184 frame that shows the whole picture. BGRA and RGB24 frames keep
 *   the picture's own size.
 *   With "output_width" and/or "output_height" set (video group) every
 *   picture is first resized in the same conversion, as ffmpeg's
 *   "scale=W:H:flags=<output_interpolation>" filter resizes it: the bytes of
 *   a BGRA or RGB24 frame are those of "-vf scale=W:H:flags=F,format=bgra"
 *   (or rgb24). One side 0 keeps the picture's aspect as "scale=W:-1" (or
 *   "-1:H") does: the other side is the rounded W * height / width, at least
 *   1. NV12, IYUV and P010 frames are resized to the multiple of 4 at or
 *   above that size (as "scale=" with the rounded-up sizes). A size beyond
 *   FFmpeg's bound on a picture converts nothing (the frames keep the
 *   decoder's format). The frame grab and the checksum report keep the
 *   picture's own size.
 *   A host shows a frame by drawing all of it into a
 *   rectangle of the stream's display size, the "width" field times the SAR
 *   by the "height" field (vorn_stream_field(); "dar" is that shape
 *   reduced). Cropping a frame to the stream's size would cut off picture.
 *
 * Memory
 *   Text and data the engine hands out point into engine memory: the host never
 *   frees them, and each function says how long they stay valid. The one
 *   exception is the pixel buffer of vorn_grab_frame(), which belongs to the
 *   caller and is released with free().
 *
 * Results
 *   0 (VORN_OK) is success, 1 (VORN_EOF) means "nothing more for now",
 *   negative values are failures (VORN_E_*). Getters answer the value, or a
 *   neutral value (0, "", "{}" or -1, as each says) for a null engine.
 *   Operations given a null engine answer VORN_E_INVALID and record nothing.
 *
 * Last error
 *   Each engine keeps the code and message of the last failure it recorded.
 *   Not every failure records one; each function lists those that do. A later
 *   success never clears it. The message is at most 511 bytes, points into the
 *   engine and is overwritten by the next recorded failure.
 *
 * Environment
 *   VORN_FFMPEG_LOG, read once before the first open of the process, sets
 *   FFmpeg's log level (process-wide): one of FFmpeg's level names "quiet",
 *   "panic", "fatal", "error", "warning", "info", "verbose", "debug",
 *   "trace", or a level number (-8 quiet ... 56 trace). Any other value, and
 *   no value, leaves FFmpeg's log state as the host has it: without the
 *   variable the library never changes it.
 *
 * Lifetime
 *   An open either returns a complete engine or null. vorn_close() releases the
 *   source, decoders and per-stream resources but keeps the record: duration,
 *   chapters, attachments, configuration and last error still answer, stream
 *   queries see no streams and pipeline operations answer VORN_E_CLOSED. No
 *   call frees the record itself; it stays readable for the life of the
 *   process.
 */
#ifndef VORN_H
#define VORN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* The library's own build defines VORN_BUILDING; a host imports. */
#if defined(VORN_BUILDING)
#define VORN_API __declspec(dllexport)
#else
#define VORN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VORN_API __attribute__((visibility("default")))
#else
#define VORN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Result codes. The values never change.
 * ------------------------------------------------------------------------- */
#define VORN_OK 0              /* success */
#define VORN_EOF 1             /* nothing more now: the stream or input ended */
#define VORN_E_TRANSPORT (-1)  /* the source stalled past its deadline or was aborted */
#define VORN_E_CONTAINER (-2)  /* the source is not a container FFmpeg can open or probe */
#define VORN_E_DECODER (-3)    /* no usable decoder */
#define VORN_E_INVALID (-4)    /* a null engine, a null argument or a value out of its set */
#define VORN_E_NOMEM (-5)      /* an allocation failed */
#define VORN_E_NOT_FOUND (-6)  /* an index or name that names nothing */
#define VORN_E_SEEK (-7)       /* the demuxer refused a seek */
#define VORN_E_STATE (-8)      /* the engine is not in a state that allows the call */
#define VORN_E_UNSUPPORTED (-9) /* not possible on this platform or for this stream */
#define VORN_E_CLOSED (-10)    /* the engine was closed */
#define VORN_E_IO (-11)        /* a file or callback could not be read or written */

/* Stream kinds, as reported by the stream queries. */
#define VORN_KIND_OTHER 0
#define VORN_KIND_VIDEO 1
#define VORN_KIND_AUDIO 2
#define VORN_KIND_SUBTITLE 3
#define VORN_KIND_ATTACHMENT 4

/* Subtitle cue types (vorn_sub_cue.type). */
#define VORN_CUE_TEXT 1
#define VORN_CUE_BITMAP 2

/* Layouts of decoded frames (vorn_sample.pix_fmt and sample_fmt). The values
 * are FFmpeg's AVPixelFormat and AVSampleFormat numbers and never change; a
 * build against an FFmpeg that numbers them otherwise fails. Frame mode
 * hands out only these (a frame the engine fails to convert keeps its
 * decoder's format, any FFmpeg value). */
#define VORN_PIX_FMT_YUV420P 0    /* IYUV: planes Y, U, V, 4:2:0, 8 bits */
#define VORN_PIX_FMT_RGB24 2      /* one plane, 3 bytes a pixel: R, G, B ("output_allow_rgb24") */
#define VORN_PIX_FMT_YUVJ420P 12  /* IYUV, full range: a JPEG-range decoder's frames, as they are */
#define VORN_PIX_FMT_NV12 23      /* planes Y and interleaved UV, 4:2:0, 8 bits */
#define VORN_PIX_FMT_BGRA 28      /* one plane, 4 bytes a pixel: B, G, R, A */
#define VORN_PIX_FMT_P010 159     /* NV12 with 16-bit little-endian words, 10 bits in the high bits */
#define VORN_PIX_FMT_D3D11 172    /* Direct3D 11 textures (hardware frames); never on Linux */
#define VORN_SAMPLE_FMT_S16 1     /* signed 16-bit samples, channels interleaved */

/* The engine handle. Its layout is private to the library. */
typedef struct vorn_engine vorn_engine;

/* ---------------------------------------------------------------------------
 * Interface records. The host declares them; fields are never reordered.
 * ------------------------------------------------------------------------- */

/* Host I/O callbacks: nine pointer-sized slots. The engine copies the whole
 * table when it receives it, so the host may release its table after the call;
 * `user` and the functions must stay valid for the life of the engine (or of
 * the external subtitle track). */
typedef struct vorn_io {
    void* user; /**< host value, passed first to every callback; never read or freed */
    int32_t (*read)(void* user, uint8_t* buffer, int32_t size);
    /**< required: copy up to `size` bytes into `buffer`; return the count,
         0 for none (end of data), negative for an error */
    int64_t (*seek)(void* user, int64_t offset, int32_t whence);
    /**< optional: whence 0/1/2 = from start/current/end; return the new
         position or a negative value */
    int64_t (*size)(void* user); /**< optional: total bytes, negative when unknown */
    int32_t (*interrupt)(void* user);
    /**< optional: non-zero asks the engine to abandon the operation in progress */
    void* reserved[4]; /**< copied with the table, never used */
} vorn_io;

/* One packet or frame handed to the host by vorn_next_sample(). The engine
 * clears the whole record and fills it. Every pointer stays valid until the
 * next successful vorn_next_sample() on the same stream, or until that stream
 * is flushed, or the engine closed; a seek leaves it valid. */
typedef struct vorn_sample {
    int32_t stream_index;   /**< stream the sample belongs to */
    int64_t pts_ticks;      /**< presentation time, ticks, the input's start offset removed */
    int64_t duration_ticks; /**< duration, ticks; 0 when unknown */
    int32_t keyframe;       /**< 1 for a key packet or key frame */
    int32_t discard;        /**< packets: 1 when flagged to be discarded after decoding */
    const uint8_t* data;    /**< packet bytes; video: first plane; audio: interleaved samples */
    int64_t size;           /**< bytes behind `data` (packets, audio); 0 for video frames */
    int32_t is_packet;      /**< 1 for a compressed packet, 0 for a decoded frame */
    int32_t width;          /**< video frames: width in pixels; NV12, IYUV and P010 frames
                                 are scaled up to a multiple of 4 (see Frame sizes) */
    int32_t height;         /**< video frames: height in pixels; as width */
    int32_t pix_fmt;        /**< video frames: VORN_PIX_FMT_NV12, _YUV420P, _YUVJ420P, _P010,
                                 _BGRA, _RGB24 or _D3D11 (FFmpeg's AVPixelFormat); -1 for a
                                 hardware frame that could not be handed over */
    int32_t linesize[4];    /**< video frames: bytes per row of planes 0..3 */
    const uint8_t* plane[4]; /**< video frames: start of planes 0..3 */
    int32_t planes;         /**< video frames: number of planes of the pixel format */
    int32_t sample_rate;    /**< audio frames: samples per second */
    int32_t channels;       /**< audio frames: channel count */
    int32_t sample_fmt;     /**< audio frames: VORN_SAMPLE_FMT_S16 (FFmpeg's AVSampleFormat) */
    int32_t nb_samples;     /**< audio frames: samples per channel */
} vorn_sample;

/* One subtitle cue handed to the host by vorn_next_subtitle(). The engine
 * clears and fills it. `data`, `palette`, `text` and `ass` stay valid until the
 * next cue of the same stream, or until the engine is closed. */
typedef struct vorn_sub_cue {
    int32_t stream_index;   /**< stream table index (container streams, then external tracks) */
    int32_t type;           /**< VORN_CUE_TEXT or VORN_CUE_BITMAP; 0 when no cue was built */
    int64_t start_ticks;    /**< start of display, ticks, after the input's start offset and subtitle delay */
    int64_t duration_ticks; /**< display duration, ticks, at least the configured minimum */
    int32_t width;          /**< bitmap cues: width in pixels; text cues 0 */
    int32_t height;         /**< bitmap cues: height in pixels; text cues 0 */
    int32_t palette_count;  /**< bitmap cues: palette entries; text cues 0 */
    const uint8_t* data;    /**< text: payload plus one NUL; bitmap: width x height indices */
    int64_t size;           /**< text: payload bytes without the NUL; bitmap: width x height */
    const uint8_t* palette; /**< bitmap cues: palette_count 32-bit PAL8 entries; text cues null */
    int64_t palette_size;   /**< palette_count x 4; 0 for text cues */
    const char* text;       /**< plain UTF-8 text of the first rectangle, or null; text cues whose decoder gives
                                 only an ASS line (SRT, ASS, mov_text, WebVTT): its Text field without {...}
                                 blocks, \N and \n as line breaks, \h as a space, no CR, no trailing break */
    const char* ass;        /**< ASS event line of the first rectangle, or null */
} vorn_sub_cue;

/* Receives one piece of a text report: `length` bytes at `text` (a NUL follows
 * them). The text is valid only during the call. */
typedef void (*vorn_emit_fn)(void* user, const char* text, int64_t length);

/* ---------------------------------------------------------------------------
 * Lifetime
 * ------------------------------------------------------------------------- */

/* Opens a source FFmpeg can open by itself: a file path or URL, handed to
 * FFmpeg as it is (with "protocol_whitelist" exactly "file", as a file name
 * even when it looks like a URL). `config_json` (may be null or empty) is a
 * configuration text (see vorn_set_config); a text that does not parse leaves
 * the defaults in force and does not fail the open. Returns a complete engine,
 * or null when the source cannot be opened or probed or has no streams. A path
 * source has no interrupt callback: only the engine's own deadline checks
 * apply.
 * What the source's demuxer opens besides the source (the segments of an HLS
 * playlist or a DASH manifest, the files of a concat script) follows
 * "general.nested_open": "folder" (the default) allows files in the local
 * source's own folder or below it, by the same protocol (no file: detour, no
 * path that leads elsewhere, links followed); "any" leaves FFmpeg's own rules;
 * "none" refuses every one. A refused open fails that part and records its
 * reason (VORN_E_IO). A source named by a URL of another protocol keeps
 * FFmpeg's rules for its protocol. "protocol_whitelist", "format_whitelist"
 * and "max_streams" are FFmpeg's options of the same names, for the open and
 * every nested open; "max_pixels" is FFmpeg's bound for every decoder. */
VORN_API vorn_engine* vorn_open_path(const char* path, const char* config_json);

/* A configuration text for sources from strangers (a service making
 * thumbnails of uploads): files only (a path is opened as a file whatever it
 * looks like), no nested opens, the demuxers of local containers, elementary
 * streams, subtitles and pictures only (no playlist, manifest, concat script,
 * session description or network format), pictures up to 8192x8192 pixels
 * (FFmpeg's default allows far larger, a few KB of PNG can ask for
 * gigabytes), at most 64 streams (files with more are made, not recorded),
 * and no filter that opens files or URLs. Pass it to the open, or merge its
 * "general" keys into the host's own text. */
#define VORN_CONFIG_UNTRUSTED                                                                      \
    "{\"general\":{\"nested_open\":\"none\",\"protocol_whitelist\":\"file\","                   \
    "\"format_whitelist\":\"mov,matroska,webm,avi,flv,mpegts,mpeg,mpegvideo,asf,mxf,nut,ogg,wav,"   \
    "w64,aiff,caf,flac,mp3,aac,ac3,eac3,dts,truehd,mlp,wv,ape,tta,amr,m4v,h264,hevc,obu,ivf,"       \
    "mjpeg,dv,yuv4mpegpipe,srt,ass,webvtt,sup,gif,apng,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe,"    \
    "tiff_pipe,gif_pipe,psd_pipe,dpx_pipe,exr_pipe,j2k_pipe,qoi_pipe,pgm_pipe,ppm_pipe,pbm_pipe,"  \
    "pam_pipe,jpegxl_pipe,pcx_pipe\",\"max_pixels\":67108864,\"max_streams\":64,"                  \
    "\"allow_source_filters\":false}}"

/* Opens a source read through the host's callbacks. `io` is copied; its read
 * callback is required. The bytes are treated as data: a playlist or list
 * inside them never makes the engine open other files or URLs. The source is
 * known to FFmpeg as "vorn://stream". Returns an engine or null; after a null
 * result the callbacks are never called again. */
VORN_API vorn_engine* vorn_open_io(const vorn_io* io, const char* config_json);

/* As vorn_open_io(), with `name` (may be null) as the source's name for FFmpeg,
 * used for format probing by extension; a null or empty name means
 * "vorn://stream", a longer name than 511 bytes is cut. */
VORN_API vorn_engine* vorn_open_io_named(const vorn_io* io, const char* name,
                                         const char* config_json);

/* Releases the demuxer, the decoders and every stream's resources; keeps the
 * record readable (see Lifetime above). A null engine is ignored; a second
 * close does nothing. */
VORN_API void vorn_close(vorn_engine* engine);

/* 1 once vorn_close() was called, else 0; 1 for a null engine. */
VORN_API int vorn_is_closed(vorn_engine* engine);

/* The source epoch: a process-wide counter value taken when the engine was
 * created. The first engine of a process has 1; every engine gets a distinct
 * value, also one whose open failed. 0 for a null engine. */
VORN_API int64_t vorn_source_epoch(vorn_engine* engine);

/* The library version, "1.0.0". Static text. */
VORN_API const char* vorn_version(void);

/* Duration of the source in ticks, 0 when unknown or for a null engine. */
VORN_API int64_t vorn_duration_ticks(vorn_engine* engine);

/* Start time of the source in ticks, 0 when unknown or for a null engine. */
VORN_API int64_t vorn_start_time_ticks(vorn_engine* engine);

/* Number of stored chapters (a source with a single chapter reports 0);
 * 0 for a null engine. Answers after close. */
VORN_API int vorn_chapter_count(vorn_engine* engine);

/* Number of attachments; 0 for a null engine. Answers after close. */
VORN_API int vorn_attachment_count(vorn_engine* engine);

/* Bytes the host's read callback has returned so far for the main source
 * (0 for a path source or a null engine). */
VORN_API int64_t vorn_bytes_read(vorn_engine* engine);

/* Code of the last recorded failure, 0 when none; VORN_E_INVALID for a null
 * engine. */
VORN_API int vorn_last_error_code(vorn_engine* engine);

/* Message of the last recorded failure ("" when none; "no engine" for a null
 * engine). Points into the engine; valid until the next recorded failure. */
VORN_API const char* vorn_last_error(vorn_engine* engine);

/* Why the last open on this thread failed (version VORN_1.1): its result
 * code, 0 when the last open on this thread succeeded (or there was none).
 * The text, "cannot open NAME: REASON" (NAME the path as given, or the name
 * of a callback source, "vorn://stream" without one), is copied into `buf`
 * (`size` bytes, always terminated, cut between characters; nothing written
 * for a null `buf` or a `size` below 1; "" after a success). Reasons:
 * "no such file" (VORN_E_NOT_FOUND); "is a directory", "permission denied"
 * (VORN_E_IO); "the file is empty", "the source is empty", "not a media
 * source FFmpeg can open" (VORN_E_CONTAINER); "the MP4 index is at the end
 * of a source that cannot seek" (VORN_E_UNSUPPORTED); "the deadline of N ms
 * passed", "the host's interrupt callback stopped it" (VORN_E_TRANSPORT);
 * "the host's read callback failed" (VORN_E_IO); for a URL, FFmpeg's words;
 * otherwise what the engine recorded as it failed (a refused nested open, no
 * memory, ...) with its code. Any thread; each thread has its own. */
VORN_API int vorn_open_error(char* buf, int size);

/* A static text for a result code (version VORN_1.1): "success", "end of
 * stream", then the text the engine records for a failure without a message
 * of its own ("transport failure", ..., "io callback error"); "unknown
 * result code" for a value no code has. Never null; any thread. */
VORN_API const char* vorn_result_text(int code);

/* FFmpeg's log, through the host (version VORN_1.1). FFmpeg's log is one for
 * the whole process: its level and its route are FFmpeg's own, so these set
 * them for every engine and every other user of FFmpeg in the process (and
 * another user's av_log_set_level or av_log_set_callback sets them for
 * vorn). vorn_set_log_level takes a level name ("quiet", "panic", "fatal",
 * "error", "warning", "info", "verbose", "debug", "trace", as written) or a
 * decimal number from -8 to 56 (FFmpeg's), without blanks; VORN_OK, or
 * VORN_E_INVALID for a null or any other value (nothing changes). It
 * replaces VORN_FFMPEG_LOG's level: once it has been called, the variable is
 * no longer read. Any thread. */
VORN_API int vorn_set_log_level(const char* name_or_number);

/* One line of FFmpeg's log: `level` is FFmpeg's (AV_LOG_ERROR = 16, ...),
 * `line` one whole line with FFmpeg's prefix ("[h264 @ 0x...] "), without
 * its newline; valid during the call only. */
typedef void (*vorn_log_fn)(void* opaque, int level, const char* line);

/* Routes FFmpeg's log lines at or above the log level to `callback` with
 * `opaque` (one call per finished line, from whichever thread logged it,
 * never from inside a lock of the library, so the callback may log or call
 * the library itself); NULL restores FFmpeg's own printing to stderr
 * (FFmpeg's default callback, not one another user had set). A message FFmpeg
 * writes in pieces is kept per thread until its newline; a piece still
 * unfinished when the route changes is dropped. Safe from any thread; the
 * callback and its opaque change together, and a line being delivered while
 * the route changes goes to the old route or the new one. VORN_OK, or
 * VORN_E_NOMEM (the route is unchanged). */
VORN_API int vorn_set_log_callback(vorn_log_fn callback, void* opaque);

/* Sets the engine's operation deadline in milliseconds (negative means 0, no
 * deadline) and restarts it now. The deadline is checked before every host
 * read, by FFmpeg's interrupt callback and before every demux step; it
 * restarts at each vorn_next_sample() and seek. Returns VORN_OK, or
 * VORN_E_INVALID for a null engine. */
VORN_API int vorn_set_open_timeout_ms(vorn_engine* engine, int64_t ms);

/* The same operation as vorn_set_open_timeout_ms(). */
VORN_API int vorn_set_timeout_ms(vorn_engine* engine, int64_t ms);

/* The engine's deadline in milliseconds (0 = none); 0 for a null engine. */
VORN_API int64_t vorn_open_timeout_ms(vorn_engine* engine);

/* The same value as vorn_open_timeout_ms(). */
VORN_API int64_t vorn_timeout_ms(vorn_engine* engine);

/* ---------------------------------------------------------------------------
 * Configuration
 * ------------------------------------------------------------------------- */

/* Applies a JSON configuration text: an object with the groups "video",
 * "audio", "subtitles" and "general" (vorn_get_config() shows every key with
 * its current value). Some keys are kept and written back but change nothing
 * on this platform; the README's configuration table marks them. Reading is strict RFC 8259. Keys not known and values of
 * the wrong type are ignored, or stored as 0 when an integer is given for a
 * real or the reverse. A null or empty text changes nothing and returns
 * VORN_OK. Text that is not JSON, or whose top level is not an object, changes
 * nothing, records VORN_E_INVALID with "bad config json" and returns
 * VORN_E_INVALID. A text memory ran out reading changes nothing, records and
 * returns VORN_E_NOMEM (an open given such a text answers null). Values
 * consumed at open (deadline, subtitle delay, I/O
 * buffer size, initial stream choice, decoder set-up) are not re-applied.
 * Works on a closed engine too. VORN_E_INVALID for a null engine. */
VORN_API int vorn_set_config(vorn_engine* engine, const char* json);

/* The engine's configuration as one line of JSON. Points into the engine;
 * valid until the next vorn_get_config() or vorn_info_json() on the same
 * engine, or its vorn_close(). "" for a null engine or when memory runs out. */
VORN_API const char* vorn_get_config(vorn_engine* engine);

/* ---------------------------------------------------------------------------
 * Samples and flow
 * ------------------------------------------------------------------------- */

/* Queues. Every pull reads the source one packet at a time and routes each
 * packet to the queue of its stream, so pulling one stream fills the queues
 * of the other selected streams. A queue's bound is the configuration's
 * "queue_max_packets" (default 12) or more: where the other selected streams'
 * decoders take in a longer span of input before their output comes out
 * (frame threads, one per core by default, plus the video's reorder delay),
 * the engine raises the bound of each video and audio queue to what that
 * span brings of its packets, with a quarter and two packets to spare. With
 * one decoder thread, 25 fps video and 48 kHz AAC, 12 stands; with 16 frame
 * threads and x264's default reorder delay of 2 frames the AAC queue holds
 * 45. A host that pulls its video and audio
 * streams in time order (the one furthest behind first) loses nothing, also
 * after a seek into a long GOP and with vorn_next_subtitle() called after
 * every sample.
 * The queue budget: while a pull or a seek reads across a stretch of one
 * stream (Ogg pages, AVI or MP4 chunks, streams that start or end apart),
 * the queue of a stream the host plays may pass its bound, like a player's
 * demuxer cache, while it holds at most 10 s of packets (4096 packets where
 * they carry no times) and the queues of the engine together hold at most
 * 64 MiB of packet data. A stream is played when the host took a sample of
 * it within its last 256 sample calls, or when it has not pulled it yet and
 * has made no more calls than that. The budget bounds memory on hostile
 * files (one picture, then only sound).
 * A cover picture (an attached picture stream) is one frame: its one packet
 * is decoded at once, then the stream answers VORN_EOF without reading the
 * input; a seek hands it out again.
 * What can still be lost: the packets of a selected stream the host does not
 * pull, past its bound, and what passes the budget. Every such packet is
 * counted: vorn_stream_field(e, kind, n, "dropped_packets"); a flush or seek
 * takes back the losses the host had not come to yet (they lay behind what
 * it discards), and packets let go on purpose (before an accurate seek's
 * target, the copy of a cover picture a seek brings again) never count. */

/* Hands out the next sample of one selected audio or video stream: a decoded,
 * converted frame (frame mode, the default) or a compressed packet (packet
 * mode). Restarts the operation deadline. Results: VORN_OK with `sample`
 * filled; VORN_EOF when the stream has ended (or, in packet mode, 4096 demux
 * steps brought nothing for it); VORN_E_INVALID for a null engine or sample;
 * VORN_E_CLOSED; VORN_E_NOT_FOUND (recorded, "stream %d") for an index outside
 * the table; VORN_E_STATE (recorded, "stream %d not selected");
 * VORN_E_UNSUPPORTED for a subtitle stream; VORN_E_TRANSPORT (recorded,
 * "operation deadline exceeded") and other failures of demuxing and decoding.
 * See vorn_sample for how long the data stays valid. */
VORN_API int vorn_next_sample(vorn_engine* engine, int stream_index, vorn_sample* sample);

/* Accurate seek to `ticks` on the timeline of the samples: the first sample
 * of each selected audio and video stream afterwards is the first one at or
 * after the target. While the video decodes forward from the key frame
 * before the target, a full queue of another stream gives up its oldest
 * packets that end before the target (they would be dropped anyway), so
 * nothing after the target is lost however long the GOP. The seek is aimed
 * at the selected video stream unless it is a cover picture (which has no
 * index, stays selectable and is never dropped), else at the selected audio
 * stream, else at the container's own choice. Where the landing is no key
 * frame (MPEG-TS lands by decoding time alone), or the first picture decoded
 * is already past the target (reordered frames in a container indexed by
 * decoding time), it starts again further back (up to six times, from a
 * second back and doubling), so the picture shown at the target is the one
 * handed out.
 * A stream without timestamps is sought by decoding again from its start.
 * Cues of the input's subtitle tracks that end at or before the target are
 * not handed out after it.
 * A seek to the current position (the target equals vorn_position_ticks())
 * moves nothing: the demuxer stays where it is, no queue or decoder is
 * flushed and no sample is dropped. The position becomes the time of the
 * reference stream's next sample, and a sample already queued for another
 * stream may start before the target. At the end of a stream such a seek
 * leaves it ended. On a fresh engine the position is 0, so a seek to 0
 * right after open hands out the first samples, audio from before 0
 * included. The same holds for vorn_seek_fast().
 * `position` (may be null) receives the new position.
 * Results: VORN_OK; VORN_E_INVALID; VORN_E_CLOSED; VORN_E_STATE (recorded, "no
 * selected stream") when neither video nor audio is selected; VORN_E_SEEK
 * (recorded, "avformat_seek_file failed"). Restarts the operation deadline. */
VORN_API int vorn_seek(vorn_engine* engine, int64_t ticks, int64_t* position);

/* Fast seek to the key frame near `ticks` when the configuration's
 * "fast_seek" is set; otherwise the same as vorn_seek(). Same results. The
 * landing is the last key frame at or before the target (within the
 * window toward the current position); where the demuxer lands off a key
 * frame (MPEG-TS lands by decoding time) or past the target (HLS), the
 * engine reads on from a point before the target to find that key frame.
 *
 * A callback source without a seek callback reads forward only: a target
 * ahead of the position is reached by reading on (the drop rule, or for a
 * fast seek and in packet mode the last key frame at or before the target
 * when it lies ahead); a target behind it answers VORN_E_SEEK with the text
 * "the source reads forward only: ..." recorded, and playback goes on from
 * where it stood. */
VORN_API int vorn_seek_fast(vorn_engine* engine, int64_t ticks, int64_t* position);

/* Time of the last video sample handed out, or of the seek position; 0 for a
 * null engine. */
VORN_API int64_t vorn_position_ticks(vorn_engine* engine);

/* Switches a stream between packets (0) and frames (1) and flushes it.
 * VORN_OK; VORN_E_INVALID for a null engine or another mode; VORN_E_NOT_FOUND
 * for an index out of range; VORN_E_UNSUPPORTED for a subtitle stream. */
VORN_API int vorn_sample_mode(vorn_engine* engine, int stream_index, int mode);

/* The stream's mode (0 packets, 1 frames); VORN_E_INVALID for a null engine or
 * an index out of range. */
VORN_API int vorn_sample_mode_get(vorn_engine* engine, int stream_index);

/* Empties the queues of one stream (index 0 or more) or of every stream
 * (negative index) and clears their end marks. VORN_OK; VORN_E_NOT_FOUND for
 * an index out of range; VORN_E_INVALID for a null engine. Samples handed out
 * from a flushed stream become invalid. */
VORN_API int vorn_flush(vorn_engine* engine, int stream_index);

/* 1 once the demuxer reported the end of the input, else 0; 1 for a null
 * engine. */
VORN_API int vorn_is_eof(vorn_engine* engine);

/* Writes the number of queued packets to counts[0] and of queued frames to
 * counts[1]. VORN_OK; VORN_E_INVALID for a null engine or pointer or an index
 * out of range (nothing written). */
VORN_API int vorn_buffer_status(vorn_engine* engine, int stream_index, int32_t* counts);

/* For a source that grows while it plays (a recording still being written):
 * after the end of the input, measures the source again with a short-lived
 * second demuxer (the same path, or the same callbacks, with the host's
 * position put back afterwards) and, when it is longer, raises the duration
 * and clears the end marks so that pulls read on from where the demuxer
 * stopped. Queues, decoders and the demuxer position are left as they are.
 * 1 when the duration grew; 0 before the end of the input, when the
 * configuration's "auto_extend_duration" is off, when nothing grew, or for a
 * callback source without a seek callback; VORN_E_INVALID for a null engine
 * or one without a demuxer (closed).
 * MPEG-TS reads on past its first end. The Matroska and MP4 demuxers do not:
 * for them the call may raise the duration, but reading stops there. */
VORN_API int vorn_auto_extend(vorn_engine* engine);

/* Installs an FFmpeg filter chain for every decoded video frame (null or ""
 * removes it). A filter text can open files and URLs (movie=, amovie=,
 * drawtext=textfile=, and other filters that read a file by name): pass only
 * texts the host wrote. With "allow_source_filters" false (the untrusted
 * preset) a text naming such a filter is refused: frames pass unfiltered and
 * VORN_E_INVALID is recorded with the reason. The text is checked only when frames arrive; a chain FFmpeg
 * cannot build lets frames through unfiltered: it is built once per text
 * (not again on later frames or format changes until a text is set again)
 * and records VORN_E_INVALID with FFmpeg's reason, for example
 * `video filter "x": No such filter: 'x'`. VORN_OK, VORN_E_NOMEM, or
 * VORN_E_INVALID for a null engine. Works at any time, also after close. */
VORN_API int vorn_set_video_filter(vorn_engine* engine, const char* spec);

/* As vorn_set_video_filter(), for decoded audio frames. */
VORN_API int vorn_set_audio_filter(vorn_engine* engine, const char* spec);

/* ---------------------------------------------------------------------------
 * Information
 * ------------------------------------------------------------------------- */

/* A JSON document describing the source: format, chapters, attachments, the
 * video, audio and subtitle streams, the selection. One line of valid UTF-8:
 * a metadata text that is not UTF-8 shows with U+FFFD in place of each bad
 * piece, as ffprobe shows it (one for a stray byte, one for a cut sequence's
 * lead byte, one for a whole overlong, surrogate or out-of-range sequence);
 * UTF-8 is left as it is. Points into the
 * engine; valid until the next vorn_info_json() or vorn_get_config() on the
 * same engine, or its vorn_close(). "{}" for a null engine. */
VORN_API const char* vorn_info_json(vorn_engine* engine);

/* Number of streams of a kind: "video", "audio", "subtitle", or every stream
 * for null or "all". 0 for a null engine or any other kind text. */
VORN_API int vorn_stream_count(vorn_engine* engine, const char* kind);

/* One named field of the n-th stream of a kind (counted from 0 in table
 * order; with kind "all", n is the stream index). "" when nothing matches.
 * "dropped_packets" is the number of the stream's packets lost at a full
 * queue since open, in decimal, the losses a flush or seek discarded before
 * the host came to them left out (see "Queues" above). For video, "dar" is the
 * display aspect ratio, width x SAR : height reduced ("1:1" when unknown),
 * and "rotation" the clockwise turn, "0", "90", "180" or "270", that shows
 * the decoded picture upright (from the display matrix; "" for other kinds). Static texts live for the process; metadata
 * texts until close; numbers are formatted into a ring of 16 answers per
 * engine, so an answer stays valid for 15 further numeric answers. Metadata
 * texts are the bytes FFmpeg read, UTF-8 or not; an answer held in a slot
 * (an attachment's file name, 255 bytes, and MIME type, 127) is cut before a
 * character that does not fit whole. */
VORN_API const char* vorn_stream_field(vorn_engine* engine, const char* kind, int n,
                                       const char* field);

/* A field of chapter i: "title", "start_ticks", anything else gives the
 * duration in ticks. "" when the engine or field is null or i is out of
 * range. Lifetime as vorn_stream_field(). */
VORN_API const char* vorn_chapter_field(vorn_engine* engine, int i, const char* field);

/* A field of attachment i: "filename", "mimetype", "bytes", anything else
 * gives its stream index. "" when the engine or field is null or i is out of
 * range. Lifetime as vorn_stream_field(). */
VORN_API const char* vorn_attachment_field(vorn_engine* engine, int i, const char* field);

/* Number of subtitle streams, external tracks included; 0 for a null engine. */
VORN_API int vorn_av_subtitle_count(vorn_engine* engine);

/* For the n-th subtitle stream: "index" gives its stream index, "image_type"
 * 1 for a bitmap codec, any other field 0. -1 when there is no such stream or
 * the engine or field is null. */
VORN_API int vorn_av_subtitle_track(vorn_engine* engine, int n, const char* field);

/* "MF_MT_VIDEO_PRIMARIES:MFVideoPrimaries_BT2020" when the first video stream
 * has BT.2020 colour primaries, else "". Static text. */
VORN_API const char* vorn_video_primaries(vorn_engine* engine);

/* Selects the "video", "audio" or (primary) "subtitle" stream. A negative
 * index sets no selection of that kind and is returned as given; selecting
 * never deselects the stream chosen before. Returns the new selection,
 * VORN_E_NOT_FOUND for an index that is not a stream of that kind, or
 * VORN_E_INVALID for a null engine or kind (VORN_E_NOMEM when memory ran out
 * during a switch).
 * Track switch: once the host has pulled a sample, selecting another video
 * or audio stream makes it start at the current position: the engine reads
 * the input again from before it, the new stream keeps its packets from the
 * sample under the position on (video from the key frame before it), and
 * the streams that stay selected lose and repeat nothing. The call
 * sequence is vorn_select_stream() and then pulling the new stream; a
 * following vorn_seek() to vorn_position_ticks() changes nothing. On a
 * source read forward only the new stream starts at the read point. */
VORN_API int vorn_select_stream(vorn_engine* engine, const char* kind, int index);

/* The selected stream of "video", "audio" or "subtitle" (negative: none);
 * VORN_E_INVALID for a null engine or another kind text. */
VORN_API int vorn_stream_selected(vorn_engine* engine, const char* kind);

/* Sets the secondary (`which` non-zero) or primary subtitle selection. Returns
 * the new selection, VORN_E_NOT_FOUND for an index that is not a subtitle
 * stream, VORN_E_INVALID for a null engine. */
VORN_API int vorn_set_subtitle_index(vorn_engine* engine, int which, int index);

/* Sets the delay in ticks added to every cue time (any value). VORN_OK or
 * VORN_E_INVALID for a null engine. */
VORN_API int vorn_set_subtitle_delay(vorn_engine* engine, int64_t ticks);

/* The current subtitle delay in ticks; 0 for a null engine. */
VORN_API int64_t vorn_subtitle_delay(vorn_engine* engine);

/* Overrides the frame rate the information reports for stream `index` (sample
 * times do not change). VORN_OK; VORN_E_NOT_FOUND for an index out of range;
 * VORN_E_INVALID for a null engine. */
VORN_API int vorn_set_fps_override(vorn_engine* engine, int index, double fps);

/* ---------------------------------------------------------------------------
 * Subtitles
 * ------------------------------------------------------------------------- */

/* The next cue of the selected subtitle tracks (negative `index`: the primary
 * first, the secondary only when the primary gives nothing) or of one named
 * subtitle stream, which must be selected to give cues. The call fills `cue`
 * (zeroed first); its `data`, `palette`, `text` and `ass` stay valid until the
 * next cue of the same stream or until close.
 * When no candidate is a selected subtitle stream the call answers VORN_EOF
 * at once and reads nothing. For a container track whose queue is empty the
 * call demuxes ahead for its next packet; once the host has pulled a video
 * or audio sample, it stops before any step that would meet a full video or
 * audio queue and answers VORN_EOF ("nothing now"): the cue comes after the
 * host's own pulls have read its packet, so calling this after every sample
 * loses nothing. (A host that only reads cues and never pulls samples lets
 * the call read on, losing the video and audio packets it does not want.)
 * An external track is read from its own input and never makes the call
 * read the main input.
 * Results: VORN_OK with `cue` filled; VORN_EOF when nothing more comes now:
 * before the end of the main input, before a full video or audio queue, or
 * after 8193 passes without a cue (vorn_is_eof() tells the end); cue zeroed.
 * VORN_E_INVALID (null engine or cue) and VORN_E_CLOSED leave `cue` as it
 * was; VORN_E_NOT_FOUND for an index that is not a subtitle stream; failures
 * of demuxing (VORN_E_TRANSPORT past the deadline) and VORN_E_NOMEM passed on.
 * Records nothing itself. Does not restart the operation deadline. */
VORN_API int vorn_next_subtitle(vorn_engine* engine, int index, vorn_sub_cue* cue);

/* The play loop in one call (version VORN_1.1): the next sample of whichever
 * selected video or audio stream is furthest behind (the lowest time of the
 * last sample this call handed out of it; one not pulled yet counts as
 * furthest behind;
 * ties: video first), with the rules of the host guide: nothing is lost at a
 * full queue, a stream that answered VORN_EOF is skipped until a seek or
 * flush, and VORN_EOF comes when every selected video and audio stream has
 * ended. The streams are the ones vorn_stream_selected() names; a stream
 * that becomes the selection starts as not pulled yet, and so does every
 * stream after a seek, vorn_flush() or vorn_sample_mode(). In packet mode a VORN_EOF of a gap
 * (4096 demux steps without a packet of the stream before its end) is asked
 * again up to 8 times in a row before the stream counts as ended.
 * *stream_index (may be null) receives the stream of the sample, -1 with
 * VORN_EOF and VORN_E_STATE, the stream whose pull failed with a failure.
 * Results as vorn_next_sample(), plus VORN_E_STATE (recorded, "no selected
 * stream") when neither a video nor an audio stream is selected. Cues are
 * taken beside it with vorn_next_subtitle(), after every sample. */
VORN_API int vorn_next_any(vorn_engine* engine, int* stream_index, vorn_sample* sample);

/* Adds a subtitle track read through the host's callbacks: the table is
 * copied (read required, seek and size optional; without seek the input is
 * read forward only); `user` and the callbacks must stay usable until close.
 * `name` (may be null or empty) names the input for format probing
 * ("vorn://subtitle" otherwise, cut to 511 bytes) and becomes the track's
 * "title" ("external" otherwise); `language` (may be null) becomes its
 * "language", cut to 31 bytes. The first subtitle stream of the input is
 * used. The track is appended to the stream table, selected, and becomes the
 * primary subtitle selection. The track's input is data: nothing named inside
 * it is opened. No deadline applies to its reads.
 * Returns the new stream index; VORN_E_INVALID for a null engine, table or
 * read callback; VORN_E_CLOSED; VORN_E_NOMEM when the table holds 64 streams
 * or memory runs out; VORN_E_CONTAINER, recorded as "external subtitle: open
 * failed", "external subtitle: probe failed" or "no subtitle stream". A
 * failure changes no stream and no selection. */
VORN_API int vorn_add_external_subtitle_io(vorn_engine* engine, const vorn_io* io,
                                           const char* name, const char* language);

/* Adds a subtitle file by path (also its name and title), kept open until
 * close; as vorn_add_external_subtitle_io(), with VORN_E_INVALID for a null
 * path and VORN_E_NOT_FOUND (recorded, "cannot open PATH") when the file
 * cannot be opened for reading. */
VORN_API int vorn_add_external_subtitle(vorn_engine* engine, const char* path,
                                        const char* language);

/* ---------------------------------------------------------------------------
 * Tools
 * ------------------------------------------------------------------------- */

/* Seeks to `target_ticks` (accurate when `accurate` is non-zero, else a fast
 * seek) on the selected video stream and returns the picture shown at that
 * time: the first frame whose start plus duration reaches the target (at
 * most 4000 frames are looked at), decoded and converted to BGRA at the
 * picture's own size (not the multiple of 4 playback scales frames to): width,
 * height, stride (a multiple of 32, at least width x 4) and a pixel buffer of
 * height x stride bytes, written only on success. The pixel buffer belongs
 * to the caller: release it with free() (the one such buffer of the
 * interface). Restarts the operation deadline. The engine is left where the
 * grab's seek and the frames it consumed left it, playing on from the frame
 * after the grabbed one.
 * VORN_OK; VORN_EOF when no frame reached the target; VORN_E_INVALID (a null
 * pointer); VORN_E_CLOSED; VORN_E_STATE (recorded, "no video stream");
 * VORN_E_NOMEM (also a frame that cannot be converted); seek failures. */
VORN_API int vorn_grab_frame(vorn_engine* engine, int64_t target_ticks, int accurate,
                             int32_t* width, int32_t* height, int32_t* stride,
                             uint8_t** pixels);

/* As vorn_grab_frame(), writing the picture to `path`: BMP when the name ends
 * in ".bmp" or ".BMP", else PNG. VORN_EOF writes no file. Also
 * VORN_E_NOT_FOUND (the file cannot be created) or VORN_E_IO (a short write)
 * from writing the file. `path` is a local file name, never a URL. */
VORN_API int vorn_grab_frame_to_file(vorn_engine* engine, int64_t target_ticks, int accurate,
                                     const char* path);

/* Decodes a video stream (any stream of the table) from the current position
 * to its end and hands a framemd5 (version 2) report to `emit`, piece by
 * piece (each piece valid during the call only): the header, then one line
 * per frame with its timestamp in the stream's time base, its packed size and
 * the MD5 of the decoder's picture at its own size, its rows packed without
 * alignment bytes, or converted to
 * `pixel_format` (an FFmpeg pixel format name; null or empty: the decoder's
 * format). Frames that playback already queued converted are decoded again
 * from the first of them. Restarts the operation deadline. Playback goes on
 * afterwards in the stream's output format.
 * VORN_OK (also when the report ended early at a failure); VORN_E_INVALID
 * (null engine or emit, not a video stream, an unknown pixel format);
 * VORN_E_NOT_FOUND (index out of range, any index after close); VORN_E_NOMEM.
 * Nothing is emitted when the arguments fail. */
VORN_API int vorn_framemd5(vorn_engine* engine, int stream_index, const char* pixel_format,
                           vorn_emit_fn emit, void* user);

/* Remuxes the best video stream of `video_path` and the best audio stream of
 * `audio_path` (note the order: audio first) into `output_path`, with the
 * muxer `format_name` (null: chosen from the output name). Needs no engine
 * and records no error text; may run on any thread. The output holds two
 * streams, video first, with the packets of the inputs unchanged, written in
 * timestamp order across the two inputs so that they interleave. A codec tag
 * the output format does not accept for the codec (an MP4's "mp4a" in
 * Matroska) is left to the muxer to choose. A damaged input gives a shorter
 * output and VORN_OK.
 * VORN_OK; VORN_E_INVALID (a null path); VORN_E_CONTAINER (an input that does
 * not open, no muxer for the output, the header refused); VORN_E_NOT_FOUND
 * (no video stream in the video source or no audio stream in the audio
 * source); VORN_E_NOMEM; VORN_E_IO (the output cannot be opened or written).
 * The output is a local file (`output_path` is never taken as a URL or pipe).
 * A failed call leaves what it wrote of the output on disk. */
VORN_API int vorn_combine(const char* audio_path, const char* video_path,
                          const char* output_path, const char* format_name);

/* ---------------------------------------------------------------------------
 * Hardware and codecs
 * ------------------------------------------------------------------------- */

/* Hands over a Direct3D 11 device and context (not referenced, not released).
 * Both pointers are stored. The device is consulted only while a source is
 * opened. On Linux there is no Direct3D 11: VORN_E_UNSUPPORTED for a non-null
 * device, VORN_OK for a null one; VORN_E_INVALID for a null engine. */
VORN_API int vorn_set_d3d11_device(vorn_engine* engine, void* device, void* context);

/* 0 when FFmpeg can decode the codec `name` (a decoder name, or a codec name
 * with some decoder), 1 when it cannot, VORN_E_INVALID for a null name. */
VORN_API int vorn_codec_supported(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
