// tools, stream combining: the video of one file and the audio of another
// remuxed into a new file, without an engine.
// Uses the configuration's defaults and the nested-open guard of input.
#include <cstdint>
#include <utility>

extern "C" {
#include <libavutil/avstring.h>
}

#include "tools/combine.h"

#include "vorn.h"
#include "base/av_ptr.h"
#include "engine/config.h"
#include "input/host_io.h"

namespace {

// The output context with its file: the file is closed (when the muxer
// writes one) before the context goes.
struct OutputFree {
    void operator()(AVFormatContext* f) const noexcept {
        if (!(f->oformat->flags & AVFMT_NOFILE)) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// An input is opened as an engine opens a path with the default
// configuration: a playlist or concat script among the inputs may open only
// files in its own folder. The guard consults a record of its own (the
// default configuration and the input's name), which must outlive the input:
// a playlist opens its segments as it is read.
using GuardPtr = std::unique_ptr<vorn_engine, decltype(&free)>;

int open_source(const char* path, GuardPtr* guard, InputPtr* source) {
    guard->reset(static_cast<vorn_engine*>(calloc(1, sizeof(vorn_engine))));
    vorn_engine* g = guard->get();
    if (!g) return VORN_E_NOMEM;
    vorn_cfg_defaults(&g->cfg);
    g->source_path = const_cast<char*>(path);  // borrowed: the record is freed with free() alone
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return VORN_E_NOMEM;
    raw->interrupt_callback.callback = io_interrupt_shim;  // no deadline: never interrupts
    raw->interrupt_callback.opaque = g;
    vorn_guard_nested(g, raw, path);
    AVDictionary* options = nullptr;
    if (!vorn_source_options(g, path, &options)) {
        av_dict_free(&options);
        avformat_free_context(raw);
        return VORN_E_NOMEM;
    }
    const int rc = avformat_open_input(&raw, path, nullptr, &options);  // frees raw on failure
    av_dict_free(&options);
    if (rc < 0) return VORN_E_CONTAINER;
    InputPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return VORN_E_CONTAINER;
    *source = std::move(in);
    return VORN_OK;
}

// The input's codec tag where the output format takes it for that codec,
// else 0 so that the muxer picks its own: an MP4's "mp4a" is no Matroska
// tag, and the Matroska muxer refuses the stream when it is kept. A tag is
// kept when the output's tables give it the same codec, or when the tables
// know neither the tag nor the codec.
unsigned int output_tag(const AVOutputFormat* ofmt, const AVCodecParameters* par) {
    if (!par->codec_tag || !ofmt->codec_tag) return par->codec_tag;
    const AVCodecID tag_codec = av_codec_get_id(ofmt->codec_tag, par->codec_tag);
    if (tag_codec == par->codec_id) return par->codec_tag;
    unsigned int own_tag = 0;
    const bool is_codec_listed = av_codec_get_tag2(ofmt->codec_tag, par->codec_id, &own_tag) > 0;
    return tag_codec == AV_CODEC_ID_NONE && !is_codec_listed ? par->codec_tag : 0;
}

int add_output_stream(AVFormatContext* out, const AVStream* in, bool is_video) {
    AVStream* st = avformat_new_stream(out, nullptr);
    if (!st) return VORN_E_NOMEM;
    if (avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) return VORN_E_NOMEM;
    st->codecpar->codec_tag = output_tag(out->oformat, in->codecpar);
    st->time_base = in->time_base;
    if (is_video) {
        st->sample_aspect_ratio = in->sample_aspect_ratio;
        st->avg_frame_rate = in->avg_frame_rate;
    }
    return VORN_OK;
}

// One input of the copy: the chosen stream's packets, read one ahead so the
// two inputs can be taken in timestamp order.
struct CopySource {
    AVFormatContext* fmt = nullptr;  // not owned
    int in_index = -1;
    int out_index = -1;
    AVPacket* pkt = nullptr;  // not owned; holds the next packet while has_packet
    bool has_packet = false;
    bool has_ts = false;   // false until a packet carried a timestamp
    int64_t ts_in_tb = 0;  // decode (else presentation) time of the latest packet with one, input time base
};

// Reads on to the next packet of the chosen stream; packets of other
// streams are dropped. The end of the input and a read error both end the
// copy of this input: a damaged file gives a shorter output, not a failure.
void read_next(CopySource* s) {
    s->has_packet = false;
    for (;;) {
        av_packet_unref(s->pkt);
        if (av_read_frame(s->fmt, s->pkt) < 0) return;
        if (s->pkt->stream_index == s->in_index) break;
    }
    s->has_packet = true;
    const int64_t ts = s->pkt->dts != AV_NOPTS_VALUE ? s->pkt->dts : s->pkt->pts;
    if (ts != AV_NOPTS_VALUE) {
        s->ts_in_tb = ts;
        s->has_ts = true;
    }
}

// True when `a`'s packet goes before `b`'s. A packet whose input has shown
// no timestamp yet cannot be placed and goes first; on a tie the first
// argument (the video) wins.
bool goes_first(const CopySource& a, const CopySource& b) {
    if (!b.has_packet) return true;
    if (!a.has_packet) return false;
    if (!a.has_ts) return true;
    if (!b.has_ts) return false;
    const AVRational a_tb = a.fmt->streams[a.in_index]->time_base;
    const AVRational b_tb = b.fmt->streams[b.in_index]->time_base;
    return av_compare_ts(a.ts_in_tb, a_tb, b.ts_in_tb, b_tb) <= 0;
}

int write_packet(AVFormatContext* out, CopySource* s) {
    AVPacket* pkt = s->pkt;
    pkt->stream_index = s->out_index;
    // The muxer may have changed the stream's time base in the header.
    av_packet_rescale_ts(pkt, s->fmt->streams[s->in_index]->time_base, out->streams[s->out_index]->time_base);
    pkt->pos = -1;
    // Takes the packet's data and leaves the packet blank, failed or not.
    const int ret = av_interleaved_write_frame(out, pkt);
    av_packet_unref(pkt);
    return ret < 0 ? VORN_E_IO : VORN_OK;
}

// Copies both chosen streams, always taking the next packet from the input
// whose latest packet is earlier. Written one input after the other, the
// audio would reach the muxer only after the last video packet: the
// interleaving queue then flushes the video ahead once it spans more than
// its delay limit, and the audio lands bunched at the end of the file.
int copy_in_order(AVFormatContext* out, CopySource* video, CopySource* audio) {
    read_next(video);
    read_next(audio);
    while (video->has_packet || audio->has_packet) {
        CopySource* next = goes_first(*video, *audio) ? video : audio;
        const int ret = write_packet(out, next);
        if (ret != VORN_OK) return ret;
        read_next(next);
    }
    return VORN_OK;
}

}  // namespace

int vorn_combine_files(const char* audio_path, const char* video_path, const char* output_path,
                       const char* format_name) {
    // Declared first, so that they go after the inputs they guard.
    GuardPtr video_guard(nullptr, &free), audio_guard(nullptr, &free);
    InputPtr video_in, audio_in;
    int ret = open_source(video_path, &video_guard, &video_in);
    if (ret != VORN_OK) return ret;
    ret = open_source(audio_path, &audio_guard, &audio_in);
    if (ret != VORN_OK) return ret;

    const int video_index = av_find_best_stream(video_in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video_index < 0) return VORN_E_NOT_FOUND;
    const int audio_index = av_find_best_stream(audio_in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio_index < 0) return VORN_E_NOT_FOUND;

    AVFormatContext* raw_out = nullptr;
    if (avformat_alloc_output_context2(&raw_out, nullptr, format_name, output_path) < 0 || !raw_out)
        return VORN_E_CONTAINER;
    OutputPtr out(raw_out);

    // Video first: output stream 0 is the video, 1 the audio.
    ret = add_output_stream(out.get(), video_in->streams[video_index], true);
    if (ret != VORN_OK) return ret;
    ret = add_output_stream(out.get(), audio_in->streams[audio_index], false);
    if (ret != VORN_OK) return ret;

    // The output is a local file: a name that looks like a URL ("http://",
    // "pipe:") is still a file name, and a muxer that opens its own outputs
    // (tee, rtp, image sequences) is not used.
    if (out->oformat->flags & AVFMT_NOFILE) return VORN_E_CONTAINER;
    char* file_url = av_asprintf("file:%s", output_path);
    if (!file_url) return VORN_E_NOMEM;
    const int opened = avio_open(&out->pb, file_url, AVIO_FLAG_WRITE);
    av_free(file_url);
    if (opened < 0) return VORN_E_IO;
    if (avformat_write_header(out.get(), nullptr) < 0) return VORN_E_CONTAINER;

    PacketPtr video_pkt(av_packet_alloc());
    PacketPtr audio_pkt(av_packet_alloc());
    if (!video_pkt || !audio_pkt) return VORN_E_NOMEM;
    CopySource video{.fmt = video_in.get(), .in_index = video_index, .out_index = 0, .pkt = video_pkt.get()};
    CopySource audio{.fmt = audio_in.get(), .in_index = audio_index, .out_index = 1, .pkt = audio_pkt.get()};
    ret = copy_in_order(out.get(), &video, &audio);
    if (ret != VORN_OK) return ret;

    if (av_write_trailer(out.get()) < 0) return VORN_E_IO;
    return VORN_OK;
}
