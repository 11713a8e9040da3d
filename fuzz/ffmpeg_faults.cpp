// FFmpeg's own faults when memory runs out, which the library can neither
// prevent nor survive: a failed allocation FFmpeg does not report, then uses
// (Debian's FFmpeg 5.1). The allocations that reach them are exempt from
// failing in fuzz_alloc_fail, so that its runs find the library's faults and
// not these; each exemption is as narrow as FFmpeg's exported calls allow.
//
// The calls are taken over in the executable, like the allocator: the
// library's objects and FFmpeg's libraries alike call these definitions,
// which call FFmpeg's own through the dynamic linker.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "alloc_shim.h"

namespace {

template <typename Function>
Function next_definition(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        fprintf(stderr, "no definition of %s after the executable's\n", name);
        abort();
    }
    return reinterpret_cast<Function>(found);
}

// Resolved before main, outside any run.
const auto g_avcodec_open2 = next_definition<decltype(&avcodec_open2)>("avcodec_open2");
const auto g_swr_init = next_definition<decltype(&swr_init)>("swr_init");
const auto g_avformat_open_input = next_definition<decltype(&avformat_open_input)>("avformat_open_input");
const auto g_avcodec_send_packet = next_definition<decltype(&avcodec_send_packet)>("avcodec_send_packet");
const auto g_avcodec_receive_frame =
    next_definition<decltype(&avcodec_receive_frame)>("avcodec_receive_frame");
const auto g_av_frame_ref = next_definition<decltype(&av_frame_ref)>("av_frame_ref");

thread_local AVFormatContext** t_opening = nullptr;
thread_local const AVCodecContext* t_decoding = nullptr;
thread_local int t_frame_refs = 0;

// The hls demuxer dereferences a string option whose default it failed to
// copy, and drops segments and playlists av_dynarray_add failed to add,
// with what they hold.
bool opening_hls() {
    const AVFormatContext* s = t_opening ? *t_opening : nullptr;
    return s && s->iformat && strcmp(s->iformat->name, "hls") == 0;
}

// The H.264 decoder, given damaged slices, loses a picture's buffers when a
// frame reference it makes cannot be allocated.
bool h264_frame_ref() { return t_frame_refs > 0 && t_decoding && t_decoding->codec_id == AV_CODEC_ID_H264; }

bool exempt() { return opening_hls() || h264_frame_ref(); }

// Marks the calling thread as decoding with `avctx` for the life of a call.
struct Decoding {
    explicit Decoding(const AVCodecContext* avctx) : outer_(t_decoding) { t_decoding = avctx; }
    ~Decoding() { t_decoding = outer_; }
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

  private:
    const AVCodecContext* const outer_;
};

struct Exempt {
    explicit Exempt(bool on) : on_(on) {
        if (on_) fuzz_alloc_hold(true);
    }
    ~Exempt() {
        if (on_) fuzz_alloc_hold(false);
    }
    Exempt(const Exempt&) = delete;
    Exempt& operator=(const Exempt&) = delete;

  private:
    const bool on_;
};

const bool g_installed = (fuzz_alloc_exempt_when(exempt), true);

}  // namespace

extern "C" {

// The AAC decoders ignore a failed ff_mdct_init and open; decoding then
// calls through the transform's null function pointers.
int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    const AVCodec* c = codec ? codec : avctx ? avctx->codec : nullptr;
    const Exempt exempt(c && av_codec_is_decoder(c) &&
                        (c->id == AV_CODEC_ID_AAC || c->id == AV_CODEC_ID_AAC_LATM));
    return g_avcodec_open2(avctx, codec, options);
}

// swr_init answers success past a failed allocation, and swr_convert then
// divides by zero.
int swr_init(SwrContext* s) {
    const Exempt exempt(true);
    return g_swr_init(s);
}

int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                        AVDictionary** options) {
    AVFormatContext** const outer = t_opening;
    t_opening = ps;
    const int rc = g_avformat_open_input(ps, url, fmt, options);
    t_opening = outer;
    return rc;
}

int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
    const Decoding decoding(avctx);
    return g_avcodec_send_packet(avctx, avpkt);
}

int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
    const Decoding decoding(avctx);
    return g_avcodec_receive_frame(avctx, frame);
}

int av_frame_ref(AVFrame* dst, const AVFrame* src) {
    ++t_frame_refs;
    const int rc = g_av_frame_ref(dst, src);
    --t_frame_refs;
    return rc;
}

}  // extern "C"
