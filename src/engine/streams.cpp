// engine, streams: the classifiers, the stream lookup and the accessors a
// stream reads through. Uses the records and FFmpeg's codec descriptors.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/streams.h"

// ---- classifiers -----------------------------------------------------------------

int vorn_kind_of(int media_type) {
    switch (media_type) {
        case AVMEDIA_TYPE_VIDEO: return VORN_KIND_VIDEO;
        case AVMEDIA_TYPE_AUDIO: return VORN_KIND_AUDIO;
        case AVMEDIA_TYPE_SUBTITLE: return VORN_KIND_SUBTITLE;
        case AVMEDIA_TYPE_ATTACHMENT: return VORN_KIND_ATTACHMENT;
        // Also takes AVMEDIA_TYPE_UNKNOWN, which is -1, so a negative media type needs no check by
        // the caller.
        default: return VORN_KIND_OTHER;  // data, unknown and anything newer
    }
}

bool vorn_is_bitmap_subtitle(int codec_id) {
    return codec_id == AV_CODEC_ID_DVB_SUBTITLE || codec_id == AV_CODEC_ID_XSUB ||
           codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE;
}

// Returns string literals, which the caller must not free. vorn_kind_parse reads back only the
// first three names: "attachment" and "other" give -1 there.
const char* vorn_kind_name(int kind) {
    switch (kind) {
        case VORN_KIND_VIDEO: return "video";
        case VORN_KIND_AUDIO: return "audio";
        case VORN_KIND_SUBTITLE: return "subtitle";
        case VORN_KIND_ATTACHMENT: return "attachment";
        default: return "other";
    }
}

int vorn_kind_parse(const char* text) {
    if (!text) return -1;
    if (strcmp(text, "video") == 0) return VORN_KIND_VIDEO;
    if (strcmp(text, "audio") == 0) return VORN_KIND_AUDIO;
    if (strcmp(text, "subtitle") == 0) return VORN_KIND_SUBTITLE;
    return -1;
}

const char* vorn_decoder_label(const vorn_stream* s) {
    if (!s) return "";
    if (s->decoder_path == VORN_DECODER_D3D11) return "ffmpeg_d3d11";
    if (s->decoder_path == VORN_DECODER_NONE) return "disabled";
    // VORN_DECODER_UNSET ends up here too, so this label alone does not show that a decoder was
    // set up.
    return "ffmpeg_software";
}

const char* vorn_hdr_format(const AVCodecParameters* par) {
    if (!par) return "sdr";
    switch (par->color_trc) {
        case AVCOL_TRC_SMPTE2084:
        case AVCOL_TRC_SMPTE428: return "hdr10";
        case AVCOL_TRC_ARIB_STD_B67: return "hlg";
        // Primaries count only when the transfer decided nothing: HLG with BT.2020 primaries has
        // already returned "hlg", while BT.2020 with an unspecified transfer gives "hdr10".
        default: return par->color_primaries == AVCOL_PRI_BT2020 ? "hdr10" : "sdr";
    }
}

bool vorn_is_attached_picture(const AVStream* st) {
    return st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

AVRational vorn_frame_rate(const vorn_stream* s) {
    // An external track has a null st, so this must come before the reads below.
    if (!s->st) return {0, 1};
    const AVRational avg = s->st->avg_frame_rate;
    // Both terms must be positive, since FFmpeg leaves an unknown rate at zero: an average of 0/0
    // with a base rate of 25/1 gives 25/1.
    if (avg.num > 0 && avg.den > 0) return avg;
    const AVRational base = s->st->r_frame_rate;
    return base.num > 0 && base.den > 0 ? base : AVRational{0, 1};
}

// ---- stream lookup ---------------------------------------------------

vorn_stream* vorn_stream_at(vorn_engine* e, int index) {
    // The null test must come first, as the bound is read from e. With 3 streams, 0 to 2 pass and
    // 3 gives null.
    if (!e || index < 0 || index >= e->nb_streams) return nullptr;
    return e->streams[index];
}
