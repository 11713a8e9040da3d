// vorn_api, host I/O: the operation deadline, and the I/O contexts FFmpeg
// reads a host's callbacks through. Uses the records and vorn_util's clock.
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "vorn_api/host_io.h"
#include "vorn_util/ticks.h"

// ---- deadline ----------------------------------------------------------------------

int vorn_deadline_hit(const vorn_engine* e) {
    if (!e || e->deadline_ms <= 0) return 0;
    return vorn_now_ms() - e->deadline_start_ms > e->deadline_ms ? 1 : 0;
}

void vorn_arm_deadline(vorn_engine* e) {
    if (e && e->deadline_ms > 0) e->deadline_start_ms = vorn_now_ms();
}

// ---- host I/O shims -------------------------------------------------------------------

int vorn_host_read(void* opaque, uint8_t* buffer, int size) {
    const auto* source = static_cast<const vorn_host_source*>(opaque);
    const vorn_io* io = source ? source->io : nullptr;
    if (!io || !io->read) return AVERROR(EIO);
    if (vorn_deadline_hit(source->deadline)) return AVERROR(ETIMEDOUT);
    const int32_t r = io->read(io->user, buffer, size);
    // More bytes than asked for cannot have been copied into the buffer:
    // treat it as a failed read rather than let FFmpeg read past its data.
    if (r < 0 || r > size) return AVERROR(EIO);
    // FFmpeg asks read callbacks never to return 0; the end of the host's
    // data is AVERROR_EOF.
    if (r == 0) return AVERROR_EOF;
    if (source->bytes) *source->bytes += r;
    return r;
}

int64_t vorn_host_seek(void* opaque, int64_t offset, int whence) {
    const auto* source = static_cast<const vorn_host_source*>(opaque);
    const vorn_io* io = source ? source->io : nullptr;
    if (!io) return AVERROR(EIO);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return io->size ? io->size(io->user) : AVERROR(ENOSYS);
    if (!io->seek) return AVERROR(ENOSYS);
    return io->seek(io->user, offset, whence);
}

AVIOContext* vorn_host_avio(int buffer_size, vorn_host_source* source) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(buffer_size)));
    if (!buffer) return nullptr;
    AVIOContext* avio = avio_alloc_context(buffer, buffer_size, 0, source, vorn_host_read, nullptr, vorn_host_seek);
    if (!avio) {
        av_free(buffer);
        return nullptr;
    }
    if (!source->io->seek) avio->seekable = 0;
    return avio;
}

void vorn_host_avio_free(AVIOContext** avio) {
    if (!*avio) return;
    av_freep(&(*avio)->buffer);
    avio_context_free(avio);
}

namespace {
int io_open_refused(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }
}  // namespace

bool vorn_refuse_nested(AVFormatContext* fmt) {
    // Refused directly, and nested demuxers (which copy the white lists,
    // not io_open) get an empty protocol list.
    fmt->io_open = io_open_refused;
    av_freep(&fmt->protocol_whitelist);
    fmt->protocol_whitelist = av_strdup("");
    return fmt->protocol_whitelist != nullptr;
}

int io_interrupt_shim(void* opaque) {
    auto* e = static_cast<vorn_engine*>(opaque);
    if (!e) return 0;
    if (e->io && e->io->interrupt && e->io->interrupt(e->io->user) != 0) return 1;
    return vorn_deadline_hit(e) ? 1 : 0;
}

