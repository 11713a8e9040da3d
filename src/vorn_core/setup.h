// Decoder set-up at open, and the one start offset of an input's streams.
#pragma once

#include <cstdint>

#include "vorn_records.h"
#include "vorn_util/visibility.h"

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
// Opens the subtitle decoder of a stream: 0, or -1 with no decoder.
VORN_INTERNAL int vorn_sub_init(vorn_engine* e, vorn_stream* s);
