// Decoder set-up at open, and the one start offset of an input's streams.
#pragma once

#include <cstdint>

#include "base/visibility.h"
#include "engine/engine_record.h"

// Prepares one video, audio or subtitle stream for decoding at open:
// VORN_OK (also for a stream that gets no decoder: it is delivered as
// packets, or yields no cues), VORN_E_NOMEM. A video or audio stream that
// is not selected gets a decoder on one thread (see
// vorn_stream_take_threads); a selected one the configured thread count,
// within vorn_decoder_thread_cap() for the engine.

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
// Threads an engine's decoders start in all, at most: 32, or twice the
// processor count where that is more. A selected stream whose configured
// count would pass it gets what is left, at least one.
VORN_INTERNAL int vorn_decoder_thread_cap();
// Gives a stream that was set up on one thread because it was not selected
// its configured thread count (within the cap): its decoder is opened anew.
// VORN_OK also when nothing changes or the wider decoder will not open (the
// one-thread decoder stays); VORN_E_NOMEM.
VORN_INTERNAL int vorn_stream_take_threads(vorn_engine* e, vorn_stream* s);
