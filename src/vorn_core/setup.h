// Decoder set-up at open, and the one start offset of an input's streams.
#pragma once

#include <cstdint>

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Prepares one video, audio or subtitle stream for decoding at open:
// VORN_OK (also for a stream that gets no decoder: it is delivered as
// packets, or yields no cues), VORN_E_NOMEM.
VORN_INTERNAL int vorn_stream_init(vorn_engine* e, vorn_stream* s);
// The one start offset of every stream of an input, in ticks: the start of
// the video stream `video` unless it is an attached picture, else of the
// audio stream `audio`, else the container's; 0 for an input with neither
// video nor audio. Either index may be -1.
VORN_INTERNAL int64_t vorn_input_offset(AVFormatContext* fmt, int video, int audio);
// The offset of an input read for one of its subtitle streams (an external
// track): the rule above over the streams FFmpeg would choose.
VORN_INTERNAL int64_t vorn_subtitle_offset(AVFormatContext* fmt);
// Opens the subtitle decoder of a stream: VORN_OK, VORN_E_DECODER (none
// for its codec, or it would not open), VORN_E_NOMEM.
VORN_INTERNAL int vorn_sub_init(vorn_engine* e, vorn_stream* s);
