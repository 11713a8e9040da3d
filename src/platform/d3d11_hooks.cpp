// platform, Direct3D 11: the hand-over points and the codec support query.
// This platform has no Direct3D 11: the host's device is stored, every hook
// that would use it reports VORN_E_UNSUPPORTED or does nothing, and all
// decoding stays in software. Uses the records and FFmpeg's codec lookup.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/d3d11_hooks.h"

int vorn_d3d11_open_pool(vorn_engine*, vorn_stream*) { return VORN_E_UNSUPPORTED; }

void vorn_d3d11_release_pool_for_stream(vorn_engine*, vorn_stream*) {}

int vorn_d3d11_wrap(vorn_engine*, vorn_stream*, AVFrame*, vorn_sample*) { return VORN_E_UNSUPPORTED; }

void vorn_d3d11_teardown(vorn_engine*) {}

void vorn_d3d11_take_device(vorn_engine* e, void* device, void* context) {
    e->d3d11.device = device;
    e->d3d11.context = context;
}

bool vorn_d3d11_can_decode(const char* name) {
    if (avcodec_find_decoder_by_name(name)) return true;
    const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name);
    return d && avcodec_find_decoder(d->id);
}
