// Conversion of decoded frames to the output formats the host asked for.
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

// Each returns the frame itself (already in the output format, or not
// convertible) or a new frame owned by the caller, who then frees `frame`.
VORN_INTERNAL AVFrame* conv_video(vorn_engine* e, vorn_stream* s, AVFrame* frame);
VORN_INTERNAL AVFrame* conv_audio(vorn_engine* e, vorn_stream* s, AVFrame* frame);
// Converts the video frames a stream holds queued in the decoder's format
// (taken while it handed out raw frames) to its output format.
VORN_INTERNAL void vorn_convert_queued(vorn_engine* e, vorn_stream* s);
