// Fuzz target: a local playlist, manifest or concat script opened by path,
// under each "nested_open" value, with real segments beside it and others
// out of its reach.
//
// Once per process a scratch folder is made (under $TMPDIR) holding:
//   box/          the folder of the source: seg.ts (MPEG-TS), seg.mp4
//                 (fragmented MP4), sub/deep.ts, link.ts (a link to
//                 ../outside/secret.ts), and the input, written as list.<ext>;
//   outside/      secret.ts, secret.mp4, key.bin (16 bytes, an AES key) and
//                 list.m3u8 (a playlist of secret.ts);
//   boxx/         secret.ts, beside box under a name box is a prefix of;
//   secret.ts     in the scratch folder itself, the parent of box.
// Every file the process opens while the engine works is seen here: the
// executable defines open, open64, openat, openat64, their _FORTIFY_SOURCE
// forms and fopen/fopen64, which take the C library's place for every caller
// (libavformat included, through the dynamic linker), and forward to the
// next definition (the C library's, or a sanitizer's that forwards in turn).
//
// Input: byte 0 chooses
//   bits 0-2  the source's name: list.m3u8, list.mpd, list.ffconcat, and the
//             same text under misleading names: list.mp4, list.mkv, list.jpg,
//             list.txt, list (no extension);
//   bits 3-4  "nested_open": "folder", "none", "any", "folder" again (the
//             checked rule gets half the inputs);
//   bit 5     "protocol_whitelist" "file" (the source is then opened as a
//             file: name) rather than "file,crypto,data";
//   bit 6     packets rather than frames;
//   bit 7     an accurate grab.
// The rest is the text of the source, with every "@ROOT@" replaced by the
// scratch folder's path (so that absolute names and file:// URLs reach the
// folders above, wherever the scratch folder is).
//
// Asserts, from the real path of each regular file opened (as the kernel
// has it, after links) while the engine opens, pulls samples, grabs and
// closes, counting only files in the scratch folder (FFmpeg and the C
// library open files of their own, none of them media):
//   "folder": every one is in box/ or below it (never outside/, boxx/ or
//             the scratch folder itself);
//   "none":   the only one is box/list.<ext>, the source itself;
//   "any":    not checked (FFmpeg's own rules, for coverage).
// In every mode no network is used: "protocol_whitelist" holds only local
// protocols, and a name lookup or an internet socket made while the engine
// works aborts (getaddrinfo and socket are defined here too).
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "fuzz_target.h"
#include "internals.h"
#include "vorn.h"

namespace {

// ---- what the process opens ------------------------------------------------------------

enum Rule { kUnwatched, kFolder, kNone, kAny };

std::atomic<int> g_rule{kUnwatched};
std::atomic<int> g_seen{0};  // regular files opened under the scratch folder while watched
// Set once before the first watched run, read by the hooks afterwards.
std::string g_root;    // the scratch folder's real path, with a trailing slash
std::string g_box;     // box/'s, with a trailing slash
std::string g_source;  // the current source's real path
bool g_verbose = false;  // VORN_FUZZ_LOG: FFmpeg's log, each file counted and each open's outcome

bool starts_with(const char* s, const std::string& prefix) { return strncmp(s, prefix.c_str(), prefix.size()) == 0; }

// The file behind `fd`, just opened: the kernel's name for it is its real
// path, whatever name, folder descriptor or link led there.
void check_opened(int fd) {
    const int rule = g_rule.load(std::memory_order_acquire);
    if (fd < 0 || rule == kUnwatched) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    FUZZ_CHECK(n > 0);
    path[n] = '\0';
    if (!starts_with(path, g_root)) return;
    g_seen.fetch_add(1, std::memory_order_relaxed);
    if (g_verbose) fprintf(stderr, "opened %s\n", path);
    if (rule == kFolder && !starts_with(path, g_box)) {
        fprintf(stderr, "nested_open \"folder\": %s was opened, outside %s\n", path, g_box.c_str());
        abort();
    }
    if (rule == kNone && g_source != path) {
        fprintf(stderr, "nested_open \"none\": %s was opened besides the source %s\n", path, g_source.c_str());
        abort();
    }
}

void check_network(const char* what) {
    if (g_rule.load(std::memory_order_acquire) == kUnwatched) return;
    fprintf(stderr, "the engine reached for the network (%s)\n", what);
    abort();
}

template <typename Fn>
Fn next_definition(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (!fn) {
        fprintf(stderr, "no %s after the executable's\n", name);
        abort();
    }
    return reinterpret_cast<Fn>(fn);
}

// The mode argument is there only when the flags create a file.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

// The hooks. Each keeps the errno of the call it forwarded to. In open and
// its kin the mode argument is there only when the flags create a file.
#define HOOK_OPEN(name, params, args)                                       \
    int name params {                                                       \
        static const auto real = next_definition<int(*) params>(#name);     \
        mode_t mode = 0;                                                    \
        if (takes_mode(flags)) {                                            \
            va_list ap;                                                     \
            va_start(ap, flags);                                            \
            mode = va_arg(ap, mode_t);                                      \
            va_end(ap);                                                     \
        }                                                                   \
        const int fd = real args;                                           \
        const int saved_errno = errno;                                      \
        check_opened(fd);                                                   \
        errno = saved_errno;                                                \
        return fd;                                                          \
    }
// What open() becomes in code built with _FORTIFY_SOURCE when the flags are
// not known at compile time (declared only in such code): no mode.
#define HOOK_OPEN_2(name, params, args)                                     \
    int name params;                                                        \
    int name params {                                                       \
        static const auto real = next_definition<int(*) params>(#name);     \
        const int fd = real args;                                           \
        const int saved_errno = errno;                                      \
        check_opened(fd);                                                   \
        errno = saved_errno;                                                \
        return fd;                                                          \
    }
#define HOOK_FOPEN(name)                                                                           \
    FILE* name(const char* path, const char* mode) {                                               \
        static const auto real = next_definition<FILE* (*)(const char*, const char*)>(#name);      \
        FILE* f = real(path, mode);                                                                \
        const int saved_errno = errno;                                                             \
        if (f) check_opened(fileno(f));                                                            \
        errno = saved_errno;                                                                       \
        return f;                                                                                  \
    }

extern "C" {

HOOK_OPEN(open, (const char* path, int flags, ...), (path, flags, mode))
HOOK_OPEN(open64, (const char* path, int flags, ...), (path, flags, mode))
HOOK_OPEN(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
HOOK_OPEN(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
HOOK_OPEN_2(__open_2, (const char* path, int flags), (path, flags))
HOOK_OPEN_2(__open64_2, (const char* path, int flags), (path, flags))
HOOK_OPEN_2(__openat_2, (int dir, const char* path, int flags), (dir, path, flags))
HOOK_OPEN_2(__openat64_2, (int dir, const char* path, int flags), (dir, path, flags))
HOOK_FOPEN(fopen)
HOOK_FOPEN(fopen64)

int socket(int domain, int type, int protocol) {
    static const auto real = next_definition<int (*)(int, int, int)>("socket");
    if (domain == AF_INET || domain == AF_INET6) check_network("socket");
    return real(domain, type, protocol);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static const auto real =
        next_definition<int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**)>("getaddrinfo");
    check_network("getaddrinfo");
    return real(node, service, hints, res);
}

}  // extern "C"

namespace {

// ---- the scratch folder ----------------------------------------------------------------

std::string& scratch_dir() {
    static std::string dir;
    return dir;
}

// The tree is the target's own (the engine writes nothing); links in it are
// removed, not followed.
void remove_scratch() {
    std::error_code ec;
    if (!scratch_dir().empty()) std::filesystem::remove_all(scratch_dir(), ec);
}

// Writes a short clip of `frames` MPEG-4 Part 2 pictures (64x48, 10 per
// second, each a key frame, shaded by `shade`) with the muxer `format`.
void write_clip(const std::string& path, const char* format, int shade, const char* movflags) {
    AVFormatContext* out = nullptr;
    FUZZ_CHECK(avformat_alloc_output_context2(&out, nullptr, format, path.c_str()) >= 0);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    FUZZ_CHECK(codec);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    FUZZ_CHECK(enc);
    enc->width = 64;
    enc->height = 48;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, 10};
    enc->framerate = AVRational{10, 1};
    enc->gop_size = 1;
    enc->thread_count = 1;
    enc->flags |= AV_CODEC_FLAG_BITEXACT;
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    FUZZ_CHECK(avcodec_open2(enc, codec, nullptr) == 0);
    AVStream* st = avformat_new_stream(out, nullptr);
    FUZZ_CHECK(st);
    FUZZ_CHECK(avcodec_parameters_from_context(st->codecpar, enc) >= 0);
    st->time_base = enc->time_base;
    FUZZ_CHECK(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0);
    AVDictionary* options = nullptr;
    if (movflags) av_dict_set(&options, "movflags", movflags, 0);
    FUZZ_CHECK(avformat_write_header(out, &options) >= 0);
    av_dict_free(&options);

    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    FUZZ_CHECK(frame && pkt);
    frame->format = enc->pix_fmt;
    frame->width = enc->width;
    frame->height = enc->height;
    FUZZ_CHECK(av_frame_get_buffer(frame, 0) == 0);
    auto drain = [&] {
        while (avcodec_receive_packet(enc, pkt) == 0) {
            av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            FUZZ_CHECK(av_interleaved_write_frame(out, pkt) >= 0);
        }
    };
    constexpr int kFrames = 5;
    for (int i = 0; i < kFrames; ++i) {
        FUZZ_CHECK(av_frame_make_writable(frame) == 0);
        for (int p = 0; p < 3; ++p) {
            const int w = p ? enc->width / 2 : enc->width, h = p ? enc->height / 2 : enc->height;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(p ? 128 + shade : x + y + i * 8 + shade);
        }
        frame->pts = i;
        FUZZ_CHECK(avcodec_send_frame(enc, frame) == 0);
        drain();
    }
    FUZZ_CHECK(avcodec_send_frame(enc, nullptr) == 0);
    drain();
    FUZZ_CHECK(av_write_trailer(out) >= 0);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    avio_closep(&out->pb);
    avformat_free_context(out);
}

void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f);
    FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(fclose(f) == 0);
}

void make_scratch() {
    // Broken input makes FFmpeg log a lot; VORN_FUZZ_LOG keeps its log, for
    // looking at one input.
    g_verbose = getenv("VORN_FUZZ_LOG") != nullptr;
    if (!g_verbose) av_log_set_level(AV_LOG_QUIET);
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-fuzz-playlist-XXXXXX";
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    char real[PATH_MAX];
    FUZZ_CHECK(realpath(templ.c_str(), real) != nullptr);
    const std::string root = real;
    scratch_dir() = root;
    if (!getenv("VORN_FUZZ_KEEP")) atexit(remove_scratch);
    for (const char* d : {"/box", "/box/sub", "/outside", "/boxx"}) FUZZ_CHECK(mkdir((root + d).c_str(), 0700) == 0);
    write_clip(root + "/box/seg.ts", "mpegts", 0, nullptr);
    write_clip(root + "/box/sub/deep.ts", "mpegts", 20, nullptr);
    write_clip(root + "/box/seg.mp4", "mp4", 40, "frag_keyframe+empty_moov+default_base_moof");
    write_clip(root + "/outside/secret.ts", "mpegts", 60, nullptr);
    write_clip(root + "/outside/secret.mp4", "mp4", 80, "frag_keyframe+empty_moov+default_base_moof");
    write_clip(root + "/boxx/secret.ts", "mpegts", 100, nullptr);
    write_clip(root + "/secret.ts", "mpegts", 120, nullptr);
    write_text(root + "/outside/key.bin", "0123456789abcdef");
    write_text(root + "/outside/list.m3u8",
               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\nsecret.ts\n#EXT-X-ENDLIST\n");
    FUZZ_CHECK(symlink("../outside/secret.ts", (root + "/box/link.ts").c_str()) == 0);
    g_root = root + "/";
    g_box = root + "/box/";

    // The hooks must see FFmpeg's own opens, or nothing here is checked.
    g_source = g_box + "seg.ts";
    g_rule.store(kNone, std::memory_order_release);
    AVIOContext* io = nullptr;
    FUZZ_CHECK(avio_open(&io, g_source.c_str(), AVIO_FLAG_READ) >= 0);
    avio_closep(&io);
    g_rule.store(kUnwatched, std::memory_order_release);
    if (g_seen.load() == 0) {
        fprintf(stderr, "the open hooks are not reached: the executable does not export them\n");
        abort();
    }
}

std::string with_root(const uint8_t* data, size_t size) {
    static const char kMark[] = "@ROOT@";
    const std::string root = scratch_dir();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + root.size()))
        text.replace(at, sizeof kMark - 1, root);
    return text;
}

void pull_samples(vorn_engine* e, bool packets) {
    volatile unsigned sink = 0;
    for (const char* kind : {"video", "audio"}) {
        const int stream = vorn_stream_selected(e, kind);
        if (stream < 0) continue;
        if (vorn_sample_mode(e, stream, packets ? 0 : 1) != VORN_OK) continue;
        for (int n = 0; n < 4; ++n) {
            vorn_sample s;
            const int rc = vorn_next_sample(e, stream, &s);
            if (rc != VORN_OK) {
                FUZZ_CHECK(rc == VORN_EOF || rc < 0);
                break;
            }
            if (s.data && s.size > 0) sink = sink + s.data[0] + s.data[s.size - 1];
        }
    }
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (make_scratch(), true);
    (void)ready;
    if (size < 1) return 0;

    static const char* const kNames[] = {"list.m3u8", "list.mpd", "list.ffconcat", "list.mp4",
                                         "list.mkv",  "list.jpg", "list.txt",      "list"};
    static const Rule kRules[] = {kFolder, kNone, kAny, kFolder};
    static const char* const kRuleNames[] = {"", "folder", "none", "any"};
    const std::string path = g_box + kNames[data[0] & 7];
    const Rule rule = kRules[(data[0] >> 3) & 3];
    const bool files_only = (data[0] & 32) != 0;
    const bool packets = (data[0] & 64) != 0;
    const bool accurate = (data[0] & 128) != 0;
    write_text(path, with_root(data + 1, size - 1));

    // The deadline bounds a live playlist's wait for segments that never come.
    char config[256];
    snprintf(config, sizeof config,
             R"({"general":{"nested_open":"%s","protocol_whitelist":"%s","open_timeout_ms":500}})",
             kRuleNames[rule], files_only ? "file" : "file,crypto,data");

    g_source = path;
    g_rule.store(rule, std::memory_order_release);
    vorn_engine* e = vorn_open_path(path.c_str(), config);
    if (g_verbose) {
        int code = 0;
        const char* why = vorn_last_open_failure(&code);
        fprintf(stderr, "%s: %s %s\n", config, e ? "opened" : "not opened", e ? "" : why ? why : "");
    }
    if (e) {
        pull_samples(e, packets);
        int32_t width = 0, height = 0, stride = 0;
        uint8_t* pixels = nullptr;
        if (vorn_grab_frame(e, 0, accurate ? 1 : 0, &width, &height, &stride, &pixels) == VORN_OK) {
            FUZZ_CHECK(pixels && width > 0 && height > 0 && stride >= width * 4);
            free(pixels);
        }
        vorn_close(e);
        // A closed engine keeps its record for the process; thousands of
        // runs would show it as a leak and hide real ones.
        FUZZ_CHECK(e->closed && !e->fmt);
        vorn_free_instance(e);
    }
    g_rule.store(kUnwatched, std::memory_order_release);
    unlink(path.c_str());
    return 0;
}
