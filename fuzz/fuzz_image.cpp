// Fuzz target: the still-image writer (vorn_write_png_or_bmp) on small
// pictures of any size and row stride, written into a scratch directory.
//
// Input: byte 0 gives the width and byte 1 the height (each -2 to 64: the
// check is the size arithmetic, not the bulk); byte 2 the stride as an offset
// from width x 4 (-8 to +64, so also too short); byte 3 the file name: bits
// 0-2 pick "p.png", "p.bmp", "p.BMP", "p", "p.bmp.png", "p.Bmp", "p.", or
// ".bmp"; the rest are the pixels, repeated to fill the picture. The picture
// is allocated at exactly (height - 1) x stride + width x 4 bytes, so a read
// past its last pixel shows.
//
// Asserts: a picture the writer cannot hold (a width or height below 1, a
// stride below width x 4) is refused with VORN_E_NOMEM and no file is made;
// any other is written, and the file holds the same pixels: a PNG decodes
// with FFmpeg's PNG decoder to RGBA at the picture's size whose bytes are the
// BGRA input reordered; a BMP is a 54-byte header with the picture's size
// and the rows bottom-up, bytes unchanged.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "fuzz_target.h"
#include "base/image.h"

namespace {

std::string& scratch_dir() {
    static std::string dir;
    return dir;
}

void remove_scratch() {
    if (scratch_dir().empty()) return;
    for (const char* n : {"p.png", "p.bmp", "p.BMP", "p", "p.bmp.png", "p.Bmp", "p.", ".bmp"})
        unlink((scratch_dir() + "/" + n).c_str());
    rmdir(scratch_dir().c_str());
}

bool read_whole(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    fclose(f);
    return true;
}

uint32_t le32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void check_bmp(const std::vector<uint8_t>& file, const uint8_t* pixels, int width, int height, int stride) {
    const size_t row = static_cast<size_t>(width) * 4;
    FUZZ_CHECK(file.size() == 54 + row * height);
    FUZZ_CHECK(file[0] == 'B' && file[1] == 'M' && le32(&file[2]) == file.size());
    FUZZ_CHECK(le32(&file[10]) == 54 && le32(&file[18]) == static_cast<uint32_t>(width) &&
               le32(&file[22]) == static_cast<uint32_t>(height));
    for (int y = 0; y < height; ++y)
        FUZZ_CHECK(memcmp(&file[54 + row * (height - 1 - y)], pixels + static_cast<size_t>(y) * stride, row) == 0);
}

void check_png(std::vector<uint8_t>* file, const uint8_t* pixels, int width, int height, int stride) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    FUZZ_CHECK(codec);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    FUZZ_CHECK(ctx);
    ctx->thread_count = 1;
    FUZZ_CHECK(avcodec_open2(ctx, codec, nullptr) == 0);
    const size_t size = file->size();
    file->resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);  // the decoder reads ahead in the padding
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    FUZZ_CHECK(pkt && frame);
    pkt->data = file->data();
    pkt->size = static_cast<int>(size);
    FUZZ_CHECK(avcodec_send_packet(ctx, pkt) == 0);
    const int rc = avcodec_receive_frame(ctx, frame);
    if (rc != 0) {
        fprintf(stderr, "the written PNG does not decode: %d\n", rc);
        abort();
    }
    FUZZ_CHECK(frame->format == AV_PIX_FMT_RGBA && frame->width == width && frame->height == height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = pixels + static_cast<size_t>(y) * stride;
        const uint8_t* out = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x, in += 4, out += 4)
            FUZZ_CHECK(out[0] == in[2] && out[1] == in[1] && out[2] == in[0] && out[3] == in[3]);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        av_log_set_level(AV_LOG_QUIET);
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-fuzz-image-XXXXXX";
        FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
        scratch_dir() = templ;
        atexit(remove_scratch);
        return true;
    }();
    (void)ready;
    if (size < 4) return 0;

    const int width = data[0] % 67 - 2;
    const int height = data[1] % 67 - 2;
    const int stride = width * 4 + (data[2] % 73 - 8);
    static const char* const kNames[] = {"p.png", "p.bmp", "p.BMP", "p", "p.bmp.png", "p.Bmp", "p.", ".bmp"};
    const char* name = kNames[data[3] & 7];
    const bool is_bmp = (data[3] & 7) == 1 || (data[3] & 7) == 2 || (data[3] & 7) == 7;
    const uint8_t* fill = data + 4;
    const size_t fill_size = size - 4;

    const bool holdable = width >= 1 && height >= 1 && stride >= width * 4;
    // Exactly the bytes the writer may read: the last row ends at its last pixel.
    const size_t bytes = holdable ? static_cast<size_t>(height - 1) * stride + static_cast<size_t>(width) * 4 : 1;
    std::vector<uint8_t> picture(bytes);
    for (size_t i = 0; i < bytes; ++i) picture[i] = fill_size ? fill[i % fill_size] : static_cast<uint8_t>(i);
    const std::string path = scratch_dir() + "/" + name;
    unlink(path.c_str());
    const int rc = vorn_write_png_or_bmp(path.c_str(), picture.data(), width, height, stride);

    std::vector<uint8_t> file;
    if (!holdable) {
        FUZZ_CHECK(rc == VORN_E_NOMEM);
        FUZZ_CHECK(access(path.c_str(), F_OK) != 0);
        return 0;
    }
    FUZZ_CHECK(rc == VORN_OK);
    FUZZ_CHECK(read_whole(path, &file));
    if (is_bmp) check_bmp(file, picture.data(), width, height, stride);
    else check_png(&file, picture.data(), width, height, stride);
    unlink(path.c_str());
    return 0;
}
