// Conversion of decoded frames to the output formats the host asked for.
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

// Each returns the frame itself (already in the output format, or not
// convertible) or a new frame owned by the caller, who then frees `frame`.
VORN_INTERNAL AVFrame* conv_video(vorn_engine* e, vorn_stream* s, AVFrame* frame);
VORN_INTERNAL AVFrame* conv_audio(vorn_engine* e, vorn_stream* s, AVFrame* frame);
// Converts the video frames a stream holds queued in the decoder's format
// (taken while it handed out raw frames) to its output format.
VORN_INTERNAL void vorn_convert_queued(vorn_engine* e, vorn_stream* s);
// The input matrix and range FFmpeg's scale filter takes for a frame: the
// frame's colour space and range, else the decoder's (`dec`, may be null),
// else BT.601 and limited range (full for the yuvj formats). `space` is
// one the scaler has coefficients for.
struct ScaleColour {
    AVColorSpace space;
    int full;  // 1: full (pc) range
};
VORN_INTERNAL ScaleColour vorn_scale_colour(const AVFrame* frame, const AVCodecContext* dec);

// Gives a scaler the input matrix and range of vorn_scale_colour(), leaving
// its output range as it is; one already set so is left alone. Meant for an
// RGB output: FFmpeg 5.1's YUV to YUV conversions take an input range only
// when the scaler is made (vorn_new_scaler's `src_full`).
VORN_INTERNAL void vorn_scaler_follow_colour(SwsContext* sws, const AVFrame* frame,
                                             const AVCodecContext* dec);

// A scaler from W x H of `f` to `tw` x `th` of `t` with FFmpeg's scale
// `flags` (SWS_BILINEAR, ...), cut into `threads` slices (sws_scale_frame()
// runs them side by side; the bytes are those of one pass). `src_full` 0 or
// 1 sets the input range, -1 leaves the scaler's own (full for the yuvj
// formats). Null when it cannot be made.
VORN_INTERNAL SwsContext* vorn_new_scaler(int w, int h, AVPixelFormat f, int tw, int th, AVPixelFormat t,
                                          int threads, int src_full, int flags = 2 /* SWS_BILINEAR */);
