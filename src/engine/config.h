// The configuration record: its defaults and clamps, strict reading of the
// host's JSON text onto it, and writing it back as one line of JSON. A leaf:
// no FFmpeg, no engine record.
#pragma once

#include <cstdint>

#include "base/text.h"
#include "base/visibility.h"

// Every configuration key, once. The record below is declared from this list,
// and config.cpp builds the defaults, the reader, the clamps and the writer
// from it, so that a key cannot be known to one of them and missed by another.
// The rows are in the order the text is written: group by group (video, audio,
// subtitles, general), each group's keys in their documented order.
//
// Each kind is a macro the user of the list supplies; every row starts with
// (group, field, JSON key, default):
//   INT32(..., floor)     int32_t. An integer stores its low 32 bits, a real
//                         stores 0. Raised to `floor` after every accepted
//                         text (INT32_MIN: any value stays).
//   INT64(...)            int64_t. An integer as signed 64 bits (unsigned
//                         values above the range wrap), a real stores 0.
//   FLAG(...)             int32_t holding 0 or 1. Only true and false count.
//                         Written as true/false.
//   CHOICE(..., names)    int32_t. Numbers as INT32 (with no floor), and a
//                         string by its name in the list `names` (config.cpp).
//                         Written as an integer.
//   TEXT(..., capacity, absent)
//                         char[capacity], NUL-terminated. A string is cut to
//                         capacity - 1 bytes. In a present group without a
//                         string under the key, `keep` leaves the text and
//                         `empty` empties it.
//   FIXED(..., decimals)  double. A real as read, an integer stores 0.
//                         Written with `decimals` fixed decimals.
//   NAME(..., names)      int32_t, the place of a name in the list `names`
//                         (config.cpp). Only those strings count; any other
//                         value leaves the field as it was. Written as the name.
// Any other JSON type under a key leaves the field as it was.
//
// The keys beyond the original set (kWrittenWhenSet in config.cpp) are
// written only when they differ from their default, so that the text of a
// host that never sets them stays as it was.
#define VORN_CFG_KEYS(INT32, INT64, FLAG, CHOICE, TEXT, FIXED, NAME)                                 \
    CHOICE(video, decoder_mode, "decoder_mode", 0, kDecoderModeNames)                                \
    CHOICE(video, hdr_support, "hdr_support", 0, kHdrSupportNames)                                   \
    INT32(video, system_decoder_h264_max_profile, "system_decoder_h264_max_profile", 100, INT32_MIN) \
    INT32(video, system_decoder_h264_max_level, "system_decoder_h264_max_level", 41, INT32_MIN)      \
    INT32(video, system_decoder_hevc_max_profile, "system_decoder_hevc_max_profile", 2, INT32_MIN)   \
    INT32(video, system_decoder_hevc_max_level, "system_decoder_hevc_max_level", -1, INT32_MIN)      \
    FLAG(video, output_allow_nv12, "output_allow_nv12", 1)                                           \
    FLAG(video, output_allow_iyuv, "output_allow_iyuv", 0)                                           \
    FLAG(video, output_allow_10bit, "output_allow_10bit", 1)                                         \
    FLAG(video, output_allow_bgra8, "output_allow_bgra8", 0)                                         \
    INT32(video, video_max_decoder_threads, "max_decoder_threads", 0, INT32_MIN)                     \
    TEXT(video, video_default_stream_name, "default_stream_name", "Video Stream", 128, keep)         \
    TEXT(video, ffmpeg_video_filters, "ffmpeg_video_filters", "", 512, empty)                        \
    FIXED(video, frames_per_second_override, "frames_per_second_override", 0.0, 6)                   \
    FLAG(video, output_allow_rgb24, "output_allow_rgb24", 0)                                         \
    INT32(video, output_width, "output_width", 0, 0)                                                 \
    INT32(video, output_height, "output_height", 0, 0)                                               \
    NAME(video, output_interpolation, "output_interpolation", VORN_INTERP_BILINEAR, kInterpolationNames) \
    FLAG(audio, system_decoder_mp3, "system_decoder_mp3", 0)                                         \
    FLAG(audio, system_decoder_aac, "system_decoder_aac", 0)                                         \
    INT32(audio, audio_max_decoder_threads, "max_decoder_threads", 2, INT32_MIN)                     \
    TEXT(audio, audio_default_stream_name, "default_stream_name", "Audio Stream", 128, keep)         \
    TEXT(audio, ffmpeg_audio_filters, "ffmpeg_audio_filters", "", 512, empty)                        \
    FLAG(audio, downmix_to_stereo, "downmix_to_stereo", 0)                                           \
    FLAG(subtitles, auto_select_forced, "auto_select_forced", 1)                                     \
    FLAG(subtitles, override_styles, "override_styles", 0)                                           \
    FLAG(subtitles, use_embedded_fonts, "use_embedded_fonts", 1)                                     \
    FLAG(subtitles, prevent_modified_duration_overlap, "prevent_modified_duration_overlap", 1)       \
    INT32(subtitles, modified_duration_gap_ms, "modified_duration_gap_ms", 120, INT32_MIN)           \
    INT64(subtitles, default_delay_ticks, "default_delay_ticks", 0)                                  \
    INT64(subtitles, minimum_duration_ticks, "minimum_duration_ticks", 0)                            \
    INT32(subtitles, max_font_cache_size, "max_font_cache_size", 16, INT32_MIN)                      \
    FLAG(general, auto_extend_duration, "auto_extend_duration", 1)                                   \
    INT32(general, skip_errors, "skip_errors", 50, INT32_MIN)                                        \
    FIXED(general, max_supported_playback_rate, "max_supported_playback_rate", 4.0, 3)               \
    INT32(general, file_stream_read_size, "file_stream_read_size", 16384, 1024)                      \
    FLAG(general, read_ahead_buffer_enabled, "read_ahead_buffer_enabled", 0)                         \
    INT64(general, read_ahead_buffer_size, "read_ahead_buffer_size", 104857600)                      \
    FLAG(general, fast_seek, "fast_seek", 1)                                                         \
    FLAG(general, fast_seek_clean_audio, "fast_seek_clean_audio", 1)                                 \
    FLAG(general, fast_seek_smart_stream_switching, "fast_seek_smart_stream_switching", 1)           \
    FLAG(general, keep_metadata_on_media_source_closed, "keep_metadata_on_media_source_closed", 1)   \
    FLAG(general, keep_open, "keep_open", 1)                                                         \
    INT32(general, queue_max_packets, "queue_max_packets", 12, 1)                                    \
    INT32(general, queue_max_frames, "queue_max_frames", 8, 1)                                       \
    INT64(general, open_timeout_ms, "open_timeout_ms", 0)                                            \
    NAME(general, nested_open, "nested_open", VORN_NESTED_FOLDER, kNestedOpenNames)                  \
    TEXT(general, protocol_whitelist, "protocol_whitelist", "", 64, keep)                            \
    TEXT(general, format_whitelist, "format_whitelist", "", 384, keep)                               \
    INT64(general, max_pixels, "max_pixels", 0)                                                      \
    INT32(general, max_streams, "max_streams", 0, 0)                                                 \
    FLAG(general, allow_source_filters, "allow_source_filters", 1)

// The values of "nested_open", in the order of kNestedOpenNames
// (config.cpp): what a path source's demuxer (a playlist, a manifest, a
// concat script) may open besides the source itself.
enum vorn_nested_open : int32_t {
    VORN_NESTED_FOLDER,  // files in the source's own folder or below it
    VORN_NESTED_ANY,     // FFmpeg's own rules
    VORN_NESTED_NONE,    // nothing
};

// The values of "output_interpolation": FFmpeg's scale flag of the same
// name, in the order of kInterpolationNames (config.cpp).
enum vorn_interpolation : int32_t {
    VORN_INTERP_NEIGHBOR,
    VORN_INTERP_FAST_BILINEAR,
    VORN_INTERP_BILINEAR,
    VORN_INTERP_BICUBIC,
    VORN_INTERP_AREA,
    VORN_INTERP_LANCZOS,
    VORN_INTERP_GAUSS,
    VORN_INTERP_SPLINE,
};

#define VORN_CFG_INT32_FIELD(group, field, ...) int32_t field;
#define VORN_CFG_INT64_FIELD(group, field, ...) int64_t field;
#define VORN_CFG_TEXT_FIELD(group, field, key, fallback, capacity, absent) char field[capacity];
#define VORN_CFG_FIXED_FIELD(group, field, ...) double field;

struct vorn_cfg {
    VORN_CFG_KEYS(VORN_CFG_INT32_FIELD, VORN_CFG_INT64_FIELD, VORN_CFG_INT32_FIELD, VORN_CFG_INT32_FIELD,
                  VORN_CFG_TEXT_FIELD, VORN_CFG_FIXED_FIELD, VORN_CFG_INT32_FIELD)
};

#undef VORN_CFG_INT32_FIELD
#undef VORN_CFG_INT64_FIELD
#undef VORN_CFG_TEXT_FIELD
#undef VORN_CFG_FIXED_FIELD

VORN_INTERNAL void vorn_cfg_defaults(vorn_cfg* cfg);
// Reads the JSON text onto *cfg: VORN_OK, or VORN_E_INVALID (VORN_E_NOMEM
// when memory ran out while reading) with *cfg as it was. A null or empty
// text reads nothing (and clamps nothing): VORN_OK.
VORN_INTERNAL int vorn_cfg_parse(vorn_cfg* cfg, const char* text);
VORN_INTERNAL void vorn_cfg_to_json(const vorn_cfg* cfg, vorn_buf* b);
