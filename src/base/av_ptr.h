// Owning pointers for FFmpeg objects, for locals and build-up steps: a value
// moves into a record (release()) only once every step has succeeded, so a
// half-built object never appears in a record.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct CodecCtxFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct InputFree {
    void operator()(AVFormatContext* f) const noexcept { avformat_close_input(&f); }
};
// A custom I/O context: its buffer may have been replaced by FFmpeg, so the
// context's own pointer is released, then the context.
struct AvioFree {
    void operator()(AVIOContext* a) const noexcept {
        av_freep(&a->buffer);
        avio_context_free(&a);
    }
};
struct SwsFree {
    void operator()(SwsContext* c) const noexcept { sws_freeContext(c); }
};
struct AvFree {
    void operator()(void* p) const noexcept { av_free(p); }
};

using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using InputPtr = std::unique_ptr<AVFormatContext, InputFree>;
using AvioPtr = std::unique_ptr<AVIOContext, AvioFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using AvBytesPtr = std::unique_ptr<uint8_t, AvFree>;
