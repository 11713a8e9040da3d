// input, host I/O: the operation deadline, and the I/O contexts FFmpeg
// reads a host's callbacks through. Uses the records and base's clock.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/ticks.h"
#include "engine/config.h"
#include "engine/errors.h"
#include "input/host_io.h"

// ---- deadline ----------------------------------------------------------------------

int vorn_deadline_hit(const vorn_engine* e) {
    if (!e || e->deadline.limit_ms <= 0) return 0;
    return vorn_now_ms() - e->deadline.start_ms > e->deadline.limit_ms ? 1 : 0;
}

void vorn_arm_deadline(vorn_engine* e) {
    if (e && e->deadline.limit_ms > 0) e->deadline.start_ms = vorn_now_ms();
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

namespace {

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// FFmpeg's own opener (the whitelist-checking one a fresh context carries).
IoOpen ffmpeg_io_open() {
    static const IoOpen fn = [] {
        AVFormatContext* c = avformat_alloc_context();
        const IoOpen f = c ? c->io_open : nullptr;
        avformat_free_context(c);
        return f;
    }();
    return fn;
}

bool is_local(const char* name) {
    const char* proto = avio_find_protocol_name(name);
    return proto && strcmp(proto, "file") == 0;
}

// Why a nested open of `url` made for the local source `source` leaves the
// source's folder; null when it stays inside. Links are followed: one that
// leads out of the folder leaves it.
const char* outside_folder(const char* source, const char* url) {
    // An encrypted HLS segment is the file below the decryption layer.
    const char* inner = nullptr;
    if (av_strstart(url, "crypto:", &inner) || av_strstart(url, "crypto+", &inner)) url = inner;
    if (!is_local(url)) return "not a local file";
    const char* src_path = source;
    const bool src_prefixed = av_strstart(source, "file:", &src_path) != 0;
    const char* path = url;
    if (av_strstart(url, "file:", &path) && !src_prefixed) return "a file: URL";
    char folder[PATH_MAX];
    char* slash = realpath(src_path, folder) ? strrchr(folder, '/') : nullptr;
    if (!slash) return "the source's folder is unknown";
    slash[1] = '\0';
    char target[PATH_MAX];
    if (!realpath(path, target)) return "no such file";
    if (strncmp(target, folder, strlen(folder)) != 0) return "outside the source's folder";
    return nullptr;
}

int io_open_guarded(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    auto* e = static_cast<vorn_engine*>(s->interrupt_callback.opaque);
    const IoOpen open = ffmpeg_io_open();
    if (!open) return AVERROR(ENOSYS);
    // The source itself: the context's own I/O, opened before the demuxer
    // reads a byte.
    if (pb == &s->pb && !s->pb) {
        const int rc = open(s, pb, url, flags, options);
        if (rc < 0 || !e) return rc;
        // Demuxers that open their parts through a context of their own
        // (concat) copy the protocol list, not this opener: when nothing
        // nested may be opened they get no protocol, and within the folder
        // only files (crypto reads an encrypted HLS segment, itself a file
        // this opener checks; concat's own name rule allows no protocol).
        if (e->cfg.nested_open == VORN_NESTED_NONE || !s->protocol_whitelist || !*s->protocol_whitelist) {
            char* list = av_strdup(e->cfg.nested_open == VORN_NESTED_NONE ? "" : "file,crypto");
            if (!list) return AVERROR(ENOMEM);
            av_freep(&s->protocol_whitelist);
            s->protocol_whitelist = list;
        }
        return rc;
    }
    const char* why = "nested opens are refused";
    if (e && e->cfg.nested_open == VORN_NESTED_FOLDER) {
        why = outside_folder(e->source_path ? e->source_path : "", url);
        if (!why) return open(s, pb, url, flags, options);
    }
    if (e) vorn_set_err(e, VORN_E_IO, "nested open of \"%s\" refused: %s", url, why);
    return AVERROR(EPERM);
}

}  // namespace

void vorn_guard_nested(vorn_engine* e, AVFormatContext* fmt, const char* source) {
    if (e->cfg.nested_open == VORN_NESTED_ANY || !is_local(source)) return;
    fmt->io_open = io_open_guarded;
}

bool vorn_nested_formats(const vorn_engine* e, const char* source, const char* list, char** formats) {
    *formats = nullptr;
    if (source && (e->cfg.nested_open == VORN_NESTED_ANY || !is_local(source))) {
        if (!*list) return true;
        *formats = av_strdup(list);
        return *formats != nullptr;
    }
    AVBPrint out;
    av_bprint_init(&out, 0, AV_BPRINT_SIZE_UNLIMITED);
    auto add = [&](const char* name, size_t size) {
        if (size == 0 || (size == 4 && strncmp(name, "dash", 4) == 0)) return;
        av_bprintf(&out, "%s%.*s", out.len ? "," : "", static_cast<int>(size), name);
    };
    if (*list) {
        for (const char* p = list; *p;) {
            const size_t size = strcspn(p, ",");
            add(p, size);
            p += size + (p[size] == ',' ? 1 : 0);
        }
        if (!out.len) av_bprintf(&out, "none");  // nothing left: no demuxer of that name probes
    } else {
        void* at = nullptr;
        while (const AVInputFormat* f = av_demuxer_iterate(&at)) add(f->name, strlen(f->name));
    }
    if (!av_bprint_is_complete(&out)) {
        av_bprint_finalize(&out, nullptr);
        return false;
    }
    return av_bprint_finalize(&out, formats) == 0;
}

namespace {

// What a part of a concat script is to FFmpeg's concat demuxer: media it
// opens (a header is enough to know), a part that fails, or a script (the
// script itself among them), which the demuxer would open inside itself
// without end: each level reads the next until the stack runs out.
enum class Part { opens, fails, script };

Part open_part(vorn_engine* e, const char* script, const char* part) {
    char script_real[PATH_MAX], part_real[PATH_MAX];
    if (!realpath(part, part_real)) return Part::fails;
    if (realpath(script, script_real) && strcmp(script_real, part_real) == 0) return Part::script;
    AVFormatContext* c = avformat_alloc_context();
    if (!c) return Part::fails;
    c->interrupt_callback.callback = io_interrupt_shim;
    c->interrupt_callback.opaque = e;
    AVDictionary* options = nullptr;
    Part what = vorn_source_options(e, part, &options) && avformat_open_input(&c, part, nullptr, &options) >= 0
                    ? Part::opens
                    : Part::fails;
    av_dict_free(&options);
    if (what == Part::opens && strcmp(c->iformat->name, "concat") == 0) what = Part::script;
    avformat_close_input(&c);  // on a failed open FFmpeg already freed it
    return what;
}

}  // namespace

bool vorn_check_concat_parts(vorn_engine* e, const char* source) {
    if (e->cfg.nested_open == VORN_NESTED_NONE || !is_local(source)) return true;
    const char* path = source;
    av_strstart(source, "file:", &path);
    // Only a regular file can be read ahead of the demuxer: the bytes of a
    // pipe or a device read here would be gone when the demuxer opens it
    // (and the open of a pipe without a writer would wait here). Such a
    // source is the demuxer's alone.
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return true;  // the open itself reports it
    FILE* f = fopen(path, "rb");
    if (!f) return true;
    if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) {
        fclose(f);
        return true;
    }
    constexpr size_t kMaxScript = 4 << 20;
    constexpr int kMaxPartsChecked = 1024;
    char* text = static_cast<char*>(malloc(kMaxScript + 1));
    const size_t n = text ? fread(text, 1, kMaxScript, f) : 0;
    fclose(f);
    if (!text) return true;
    text[n] = '\0';
    // FFmpeg's script reader ends a line at a NUL byte too.
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0') text[i] = '\n';
    static const char kSignature[] = "ffconcat version 1.0";
    bool inside = true;
    int parts = 0;
    if (strncmp(text, kSignature, sizeof kSignature - 1) == 0) {
        // The script's own reading: a line is a keyword and its arguments,
        // each taken with FFmpeg's token rules (quotes, backslashes).
        for (char* line = text; line && inside; ) {
            char* next = strpbrk(line, "\r\n");
            if (next) *next++ = '\0';
            const char* cursor = line + strspn(line, " \t");
            if (strncmp(cursor, "file", 4) == 0 && (cursor[4] == ' ' || cursor[4] == '\t')) {
                cursor += 4;
                cursor += strspn(cursor, " \t");
                char* name = av_get_token(&cursor, " \t");
                if (name && *name) {
                    // Relative to the script's folder, as the demuxer resolves it.
                    char* slash = strrchr(const_cast<char*>(path), '/');
                    char* full = name[0] == '/' || !slash
                                     ? av_strdup(name)
                                     : av_asprintf("%.*s/%s", static_cast<int>(slash - path), path, name);
                    if (e->cfg.nested_open == VORN_NESTED_FOLDER) {
                        const char* why = full ? outside_folder(source, full) : "out of memory";
                        // A part that is not there is the demuxer's to report.
                        if (why && strcmp(why, "no such file") != 0) {
                            vorn_set_err(e, VORN_E_IO, "nested open of \"%s\" refused: %s", name, why);
                            inside = false;
                        }
                    }
                    // A part that will not open makes FFmpeg's concat demuxer
                    // unsafe to seek once it has tried it, which may happen
                    // while the source is probed, before any read of ours:
                    // such a source plays but does not seek. Parts by URL
                    // are not opened here, and count as such a part.
                    if (inside && full && is_local(full) && ++parts <= kMaxPartsChecked) {
                        const Part what = open_part(e, path, full);
                        if (what == Part::script) {
                            vorn_set_err(e, VORN_E_IO, "nested open of \"%s\" refused: a concat script as a part", name);
                            inside = false;
                        } else if (what == Part::fails) {
                            e->demux.script_part_failed = 1;
                        }
                    } else if (inside) {
                        e->demux.script_part_failed = 1;
                    }
                    av_free(full);
                }
                av_free(name);
            }
            line = next;
        }
    }
    free(text);
    return inside;
}

bool vorn_hls_is_mixed(AVFormatContext* fmt) {
    constexpr int64_t kMaxText = 4 << 20;
    AVIOContext* pb = fmt->pb;
    if (!pb || avio_seek(pb, 0, SEEK_SET) != 0) return false;
    bool variant = false, segment = false;
    // The first bytes of each line are enough to tell its tag.
    char head[24];
    size_t kept = 0;
    auto end_line = [&] {
        head[kept] = '\0';
        variant = variant || av_strstart(head, "#EXT-X-STREAM-INF:", nullptr);
        segment = segment || av_strstart(head, "#EXTINF:", nullptr);
        kept = 0;
    };
    unsigned char block[16384];
    for (int64_t read = 0; read < kMaxText && !(variant && segment);) {
        const int n = avio_read(pb, block, sizeof block);
        if (n <= 0) break;
        read += n;
        for (int i = 0; i < n; ++i) {
            // FFmpeg's playlist reader ends a line at a NUL byte too.
            if (block[i] == '\n' || block[i] == '\r' || block[i] == '\0') {
                end_line();
            } else if (kept + 1 < sizeof head) {
                head[kept++] = static_cast<char>(block[i]);
            }
        }
    }
    end_line();
    return variant && segment;
}

bool vorn_source_options(const vorn_engine* e, const char* source, AVDictionary** options) {
    const vorn_cfg& cfg = e->cfg;
    int set = 0;  // below 0 once a limit could not be set
    if (cfg.protocol_whitelist[0] && source) set |= av_dict_set(options, "protocol_whitelist", cfg.protocol_whitelist, 0);
    char* formats = nullptr;
    if (!vorn_nested_formats(e, source, cfg.format_whitelist, &formats)) set = -1;
    if (formats) set |= av_dict_set(options, "format_whitelist", formats, AV_DICT_DONT_STRDUP_VAL);
    if (cfg.max_streams > 0) set |= av_dict_set_int(options, "max_streams", cfg.max_streams, 0);
    // concat's parts are opened past the engine's opener.
    if (cfg.nested_open != VORN_NESTED_ANY) set |= av_dict_set(options, "safe", "1", 0);
    return set >= 0;
}

int io_interrupt_shim(void* opaque) {
    auto* e = static_cast<vorn_engine*>(opaque);
    if (!e) return 0;
    if (e->io && e->io->interrupt && e->io->interrupt(e->io->user) != 0) return 1;
    return vorn_deadline_hit(e) ? 1 : 0;
}

