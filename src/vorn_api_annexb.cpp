// vorn_api, start-code repacking of H.264 and HEVC packets.
#include "vorn_internal.h"

void vorn_annexb_pack(vorn_stream*, const AVPacket* packet, const uint8_t** data, int64_t* size) {
    *data = packet->data;
    *size = packet->size;
}
