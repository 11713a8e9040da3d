// The configuration record: its defaults and clamps, strict reading of the
// host's JSON text onto it, and writing it back as one line of JSON. A leaf:
// no FFmpeg, no engine record.
#pragma once

#include <cstdint>

#include "vorn_util/text.h"
#include "vorn_util/visibility.h"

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

VORN_INTERNAL void vorn_cfg_defaults(vorn_cfg* cfg);
// Reads the JSON text onto *cfg: VORN_OK, or VORN_E_INVALID with *cfg as it was
// (VORN_E_NOMEM when memory ran out while reading).
VORN_INTERNAL int vorn_cfg_parse(vorn_cfg* cfg, const char* text);
VORN_INTERNAL void vorn_cfg_to_json(const vorn_cfg* cfg, vorn_buf* b);
