// The Direct3D 11 hand-over points (stubs where Direct3D 11 does not exist).
#pragma once

#include "vorn_records.h"
#include "vorn_util/visibility.h"

VORN_INTERNAL int vorn_d3d11_open_pool(vorn_engine* e, vorn_stream* s);
VORN_INTERNAL void vorn_d3d11_release_pool_for_stream(vorn_engine* e, vorn_stream* s);
VORN_INTERNAL int vorn_d3d11_wrap(vorn_engine* e, vorn_stream* s, AVFrame* frame,
                                  vorn_sample* sample);
VORN_INTERNAL void vorn_d3d11_teardown(vorn_engine* e);
