// api, hardware: the host's Direct3D 11 device and the codec support query
// (the platform's hooks take them).
#include "platform/d3d11_hooks.h"

VORN_API int vorn_set_d3d11_device(vorn_engine* e, void* device, void* context) {
    if (!e) return VORN_E_INVALID;
    vorn_d3d11_take_device(e, device, context);
    // Stored, but this platform has no Direct3D 11 to decode with.
    return device ? VORN_E_UNSUPPORTED : VORN_OK;
}

VORN_API int vorn_codec_supported(const char* name) {
    if (!name) return VORN_E_INVALID;
    return vorn_d3d11_can_decode(name) ? 0 : 1;
}
