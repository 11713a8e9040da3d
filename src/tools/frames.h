// Frames beside playback: the frame grab and the per-frame checksum report.
// The exported calls (api/tools.cpp) check the engine, the arguments and
// the stream, then call here.
#pragma once

#include <cstdint>

#include "base/visibility.h"
#include "engine/engine_record.h"

// The picture of video stream `s` on screen at `target_ticks` (accurate 1:
// decoded up to it; 0: from the key frame near it) as BGRA pixels in a
// malloc block the host frees. VORN_OK, VORN_EOF (no frame came), or the
// seek's failure.
VORN_INTERNAL int vorn_grab_picture(vorn_engine* e, vorn_stream* s, int64_t target_ticks, int accurate,
                                    int32_t* width, int32_t* height, int32_t* stride, uint8_t** pixels);
// Writes grabbed pixels to `path` (PNG, or BMP by the name) and frees them;
// a failure is recorded on the engine with its reason. The image writer's
// result.
VORN_INTERNAL int vorn_grab_write(vorn_engine* e, const char* path, uint8_t* pixels, int32_t width, int32_t height,
                                  int32_t stride);
// The framemd5 report of video stream `s` from the current position, line by
// line through `emit`; `pixel_format` null or "" for the decoder's own.
// VORN_OK, VORN_E_INVALID (an unknown pixel format), VORN_E_NOMEM, or what
// `emit` or the pulls answered (recorded).
VORN_INTERNAL int vorn_md5_report(vorn_engine* e, vorn_stream* s, const char* pixel_format, vorn_emit_fn emit,
                                  void* user);
