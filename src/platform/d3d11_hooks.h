// The Direct3D 11 hand-over points (stubs where Direct3D 11 does not exist).
#pragma once

#include "base/visibility.h"
#include "engine/engine_record.h"

VORN_INTERNAL int vorn_d3d11_open_pool(vorn_engine* e, vorn_stream* s);
VORN_INTERNAL void vorn_d3d11_release_pool_for_stream(vorn_engine* e, vorn_stream* s);
VORN_INTERNAL int vorn_d3d11_wrap(vorn_engine* e, vorn_stream* s, AVFrame* frame,
                                  vorn_sample* sample);
VORN_INTERNAL void vorn_d3d11_teardown(vorn_engine* e);
// Stores the host's device and context (null: none) for the hooks.
VORN_INTERNAL void vorn_d3d11_take_device(vorn_engine* e, void* device, void* context);
// Whether a decoder exists for a codec named as FFmpeg names codecs or
// decoders ("h264", "hevc", "libdav1d").
VORN_INTERNAL bool vorn_d3d11_can_decode(const char* name);
