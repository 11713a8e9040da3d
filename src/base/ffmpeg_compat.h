// The one place that knows which FFmpeg version the library is built
// against. The rest of the code calls these helpers, never the fields that
// moved between versions.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/version.h>
}

inline bool frame_is_key(const AVFrame* f) {
#ifdef AV_FRAME_FLAG_KEY  // newer FFmpeg; 5.1 only has key_frame
    return (f->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return f->key_frame != 0;
#endif
}

inline int64_t frame_duration(const AVFrame* f) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)  // AVFrame.duration; 5.1 is 57.28
    return f->duration;
#else
    return f->pkt_duration;
#endif
}

// Copies the duration and the frame flags (the key-frame mark included),
// which live in different fields in 5.1 and in newer FFmpeg.
inline void frame_copy_timing_flags(AVFrame* dst, const AVFrame* src) {
    dst->flags = src->flags;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    dst->duration = src->duration;
#else
    dst->pkt_duration = src->pkt_duration;
#endif
#ifndef AV_FRAME_FLAG_KEY
    dst->key_frame = src->key_frame;
#endif
}

// The stream's display matrix (nine int32), or null. Newer FFmpeg keeps
// stream side data in the codec parameters (libavcodec 60.30); 5.1 in the
// stream, where later versions no longer look.
inline const int32_t* stream_display_matrix(const AVStream* st) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    const AVPacketSideData* sd = av_packet_side_data_get(st->codecpar->coded_side_data,
                                                         st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    return sd && sd->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(sd->data) : nullptr;
#else
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    return data && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(data) : nullptr;
#endif
}
