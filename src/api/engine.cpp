
// api, engine: opening by path or through host callbacks, closing and
// releasing, the engine-wide getters, the last error, the deadline setters,
// the configuration entry points (FFmpeg's log level from the environment
// is base/ffmpeg_log's). Uses the records, base (text, ticks, the log
// level), the engine (errors, configuration, stream accessors, answers),
// the host I/O of input, the pipeline's decoder set-up, packet shells,
// filter chains and stream release, and the platform's teardown hook.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "api/engine.h"
#include "base/ffmpeg_log.h"
#include "base/ticks.h"
#include "engine/answer_ring.h"
#include "engine/config.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "input/host_io.h"
#include "pipeline/decoder_setup.h"
#include "pipeline/filters.h"
#include "pipeline/queues.h"
#include "pipeline/release.h"
#include "platform/d3d11_hooks.h"

namespace {

// Process-wide source epoch: each engine creation takes the next value.
std::atomic<int64_t> g_epoch{0};

constexpr const char* kDefaultSourceName = "vorn://stream";
constexpr const char* kAborted = "source aborted (interrupt/deadline)";

// ---- opening ----------------------------------------------------------------------

void remember_open_failure(int code, const char* text) {
    vorn_open_failure.code = code;
    vorn_copy_text(vorn_open_failure.text, sizeof vorn_open_failure.text, text);
}

// What a failed open leaves for working out its reason once the engine is
// gone: which kind of step failed, and what the engine knew at that moment.
struct OpenTrail {
    enum class Why {
        kRecorded,    // the recorded message is the reason
        kUnopenable,  // FFmpeg refused the source: the file system or the bytes say why
        kStopped,     // the deadline or the host's interrupt
        kIndexLast,   // an MP4 index behind samples a forward-only source has passed
    };
    Why why = Why::kRecorded;
    int rc = 0;  // FFmpeg's answer, for kUnopenable
    bool deadline_hit = false;
    int64_t deadline_ms = 0;
    int64_t bytes_read = 0;
    bool files_only = false;  // every path is a file name, whatever it looks like
};

// Records the failure and releases the engine; the open then answers null.
// Without a message the code's own text is recorded, unless the step that
// failed recorded a message of that code itself.
vorn_engine* fail_open(vorn_engine* e, int code, const char* message) {
    if (message)
        vorn_set_err(e, code, "%s", message);
    else if (e->error.code != code)
        vorn_set_err(e, code, nullptr);
    remember_open_failure(e->error.code, e->error.msg);
    vorn_free_instance(e);
    return nullptr;
}

// The recorded text, copied so that it can be formatted into the next one.
struct ErrCopy {
    char text[sizeof(ErrorSlot::msg)];
};
ErrCopy copy_of_err(const vorn_engine* e) {
    ErrCopy c;
    vorn_copy_text(c.text, sizeof c.text, e->error.msg);
    return c;
}

// `prefix` and `text` in one malloc'ed string; null when memory runs out.
char* with_prefix(const char* prefix, const char* text) {
    const size_t a = strlen(prefix), b = strlen(text);
    auto* out = static_cast<char*>(malloc(a + b + 1));
    if (!out) return nullptr;
    memcpy(out, prefix, a);
    memcpy(out + a, text, b + 1);
    return out;
}

// FFmpeg's own out-of-memory answer, told apart from a source it refuses.
int open_failure_code(int rc) { return rc == AVERROR(ENOMEM) ? VORN_E_NOMEM : VORN_E_CONTAINER; }

vorn_engine* fail_aborted(vorn_engine* e, OpenTrail* trail) {
    trail->why = OpenTrail::Why::kStopped;
    trail->deadline_hit = vorn_deadline_hit(e) != 0;
    trail->deadline_ms = e->deadline.limit_ms;
    return fail_open(e, VORN_E_TRANSPORT, kAborted);
}

// FFmpeg refused the source (`rc`): the reason is worked out after the
// release, unless memory ran out.
vorn_engine* fail_unopenable(vorn_engine* e, OpenTrail* trail, int rc, const char* message) {
    if (open_failure_code(rc) == VORN_E_CONTAINER) {
        trail->why = OpenTrail::Why::kUnopenable;
        trail->rc = rc;
        trail->bytes_read = e->bytes_read;
    }
    return fail_open(e, open_failure_code(rc), message);
}

bool build_attachments(vorn_engine* e) {
    int count = 0;
    for (int i = 0; i < e->nb_streams; ++i) count += e->streams[i]->kind == VORN_KIND_ATTACHMENT;
    if (count == 0) return true;
    e->attachments = static_cast<vorn_attachment*>(calloc(static_cast<size_t>(count), sizeof(vorn_attachment)));
    if (!e->attachments) return false;
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& s = *e->streams[i];
        if (s.kind != VORN_KIND_ATTACHMENT) continue;
        vorn_attachment& a = e->attachments[e->nb_attachments++];
        a.stream_index = i;
        a.bytes = vorn_par(&s)->extradata_size;
        const AVDictionaryEntry* fn = av_dict_get(vorn_metadata(&s), "filename", nullptr, 0);
        const AVDictionaryEntry* mt = av_dict_get(vorn_metadata(&s), "mimetype", nullptr, 0);
        vorn_copy_text(a.filename, sizeof a.filename, fn ? fn->value : "");
        vorn_copy_text(a.mimetype, sizeof a.mimetype, mt ? mt->value : "");
    }
    return true;
}

// Damaged chapter times must not overflow.
int64_t sat_mul10(int64_t a) {
    int64_t r;
    return __builtin_mul_overflow(a, 10, &r) ? (a < 0 ? INT64_MIN : INT64_MAX) : r;
}

bool build_chapters(vorn_engine* e) {
    const AVFormatContext* fmt = e->fmt;
    if (fmt->nb_chapters <= 1) return true;  // a single chapter is no chapter list
    e->chapters = static_cast<vorn_chapter*>(calloc(fmt->nb_chapters, sizeof(vorn_chapter)));
    if (!e->chapters) return false;
    for (unsigned i = 0; i < fmt->nb_chapters; ++i) {
        const AVChapter* c = fmt->chapters[i];
        const AVDictionaryEntry* t = av_dict_get(c->metadata, "title", nullptr, AV_DICT_IGNORE_SUFFIX);
        const double num = c->time_base.num;
        const double den = c->time_base.den;
        int64_t start = vorn_trunc_ticks(static_cast<double>(c->start) / den * num * 10000000.0);
        // The span in unsigned arithmetic: damaged chapter times must not overflow.
        const int64_t span = static_cast<int64_t>(static_cast<uint64_t>(c->end) - static_cast<uint64_t>(c->start));
        int64_t duration = vorn_trunc_ticks(static_cast<double>(span) / den * num * 10000000.0);
        if (fmt->start_time != AV_NOPTS_VALUE) start = vorn_sat_sub(start, sat_mul10(fmt->start_time));
        if (start < 0) {
            duration = vorn_sat_add(duration, start);
            start = 0;
        }
        if (duration <= 0) continue;
        char* title = strdup(t ? t->value : "");
        if (!title) return false;
        e->chapters[e->nb_chapters++] = {title, start, duration};
    }
    return true;
}

// A source read forward only can give a sample only at or after what its
// I/O context still holds (or probing kept): an MP4 whose index follows its
// samples is read through to the index while it opens, and every sample
// then lies behind.
bool samples_behind_the_reader(const vorn_engine* e) {
    const AVIOContext* pb = e->fmt->pb;
    if (!e->io || e->io->seek || !pb) return false;
    const int64_t held_from = pb->pos - (pb->buf_end - pb->buffer);
    for (unsigned i = 0; i < e->fmt->nb_streams; ++i) {
        const AVIndexEntry* first = avformat_index_get_entry(e->fmt->streams[i], 0);
        if (first && first->pos >= 0 && first->pos < held_from) return true;
    }
    return false;
}

int first_of_kind(const vorn_engine* e, int kind) {
    for (int i = 0; i < e->nb_streams; ++i)
        if (e->streams[i]->kind == kind) return i;
    return -1;
}

int choose_default(vorn_engine* e, AVMediaType type, int kind) {
    int best = av_find_best_stream(e->fmt, type, -1, -1, nullptr, 0);
    if (best < 0) {
        // FFmpeg skips some streams (audio without a known rate or channel
        // count, say); the first stream of the kind still plays.
        const int first = first_of_kind(e, kind);
        if (first >= 0) best = first;
    }
    return best;
}

void choose_defaults(vorn_engine* e, int* v, int* a, int* s) {
    *v = choose_default(e, AVMEDIA_TYPE_VIDEO, VORN_KIND_VIDEO);
    *a = choose_default(e, AVMEDIA_TYPE_AUDIO, VORN_KIND_AUDIO);
    *s = choose_default(e, AVMEDIA_TYPE_SUBTITLE, VORN_KIND_SUBTITLE);
    if (!e->cfg.auto_select_forced) return;
    for (int i = 0; i < e->nb_streams; ++i) {
        const vorn_stream& st = *e->streams[i];
        if (st.kind == VORN_KIND_SUBTITLE && (vorn_disposition(&st) & AV_DISPOSITION_FORCED)) {
            *s = i;
            return;
        }
    }
}

// A blank engine with the configuration of `config_json`; null, the
// failure remembered, when memory runs out.
vorn_engine* new_engine(const char* config_json) {
    vorn_cfg cfg;
    vorn_cfg_defaults(&cfg);
    // Bad text keeps the defaults; text that memory ran out reading fails the
    // open rather than drop the host's settings (its deadline, say).
    if (config_json && *config_json && vorn_cfg_parse(&cfg, config_json) == VORN_E_NOMEM) {
        remember_open_failure(VORN_E_NOMEM, vorn_err_str(VORN_E_NOMEM));
        return nullptr;
    }

    auto* e = static_cast<vorn_engine*>(calloc(1, sizeof(vorn_engine)));
    if (!e) {
        remember_open_failure(VORN_E_NOMEM, vorn_err_str(VORN_E_NOMEM));
        return nullptr;
    }
    e->cfg = cfg;
    e->sel_video = e->sel_audio = e->sel_sub = e->sel_sub2 = -1;
    e->epoch = g_epoch.fetch_add(1) + 1;
    e->sub_delay_ticks = cfg.default_delay_ticks;
    vorn_buf_init(&e->out);
    e->deadline.start_ms = vorn_now_ms();
    e->deadline.limit_ms = cfg.open_timeout_ms;
    return e;
}

// The demuxer's context over the host's callbacks, with the name FFmpeg is
// given in `url`. Each step from here answers the engine, or null once a
// failure released it.
vorn_engine* attach_host_source(vorn_engine* e, const vorn_io* io, const char* name, char (&url)[512]) {
    if (!io->read) return fail_open(e, VORN_E_INVALID, "io.read is required");
    e->io = static_cast<vorn_io*>(malloc(sizeof(vorn_io)));
    if (!e->io) return fail_open(e, VORN_E_NOMEM, "out of memory");
    memcpy(e->io, io, sizeof(vorn_io));
    e->host = {e->io, e, &e->bytes_read};
    e->avio = vorn_host_avio(e->cfg.file_stream_read_size, &e->host);
    if (!e->avio) return fail_open(e, VORN_E_NOMEM, nullptr);
    e->fmt = avformat_alloc_context();
    if (!e->fmt) return fail_open(e, VORN_E_NOMEM, nullptr);
    e->fmt->interrupt_callback.callback = io_interrupt_shim;
    e->fmt->interrupt_callback.opaque = e;
    e->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    e->fmt->pb = e->avio;
    if (!vorn_refuse_nested(e->fmt)) return fail_open(e, VORN_E_NOMEM, nullptr);
    vorn_copy_text(url, sizeof url, name && *name ? name : kDefaultSourceName);
    return e;
}

// The demuxer's context for a path FFmpeg opens itself, kept as the
// engine's source_path, with the limits on what it may open besides.
vorn_engine* attach_path(vorn_engine* e, const char* path, OpenTrail* trail) {
    if (!path) return fail_open(e, VORN_E_INVALID, nullptr);
    // A host that allows only files wants a name opened as a file even
    // when it looks like a URL ("concat:a|b", "http://...").
    const bool files_only = strcmp(e->cfg.protocol_whitelist, "file") == 0;
    trail->files_only = files_only;
    e->source_path = files_only && strncmp(path, "file:", 5) != 0 ? with_prefix("file:", path) : strdup(path);
    if (!e->source_path) return fail_open(e, VORN_E_NOMEM, "out of memory");
    // FFmpeg's protocols block inside their own reads (a network peer
    // that accepts and never answers holds http in its wait loop); only
    // an interrupt callback lets the deadline reach them. Without a host
    // table the shim answers the deadline alone, and no deadline never
    // interrupts.
    e->fmt = avformat_alloc_context();
    if (!e->fmt) return fail_open(e, VORN_E_NOMEM, nullptr);
    e->fmt->interrupt_callback.callback = io_interrupt_shim;
    e->fmt->interrupt_callback.opaque = e;
    vorn_guard_nested(e, e->fmt, e->source_path);
    if (!vorn_check_concat_parts(e, e->source_path)) {
        vorn_set_err(e, VORN_E_CONTAINER, "avformat_open_input: Operation not permitted (%s)",
                     copy_of_err(e).text);
        return fail_open(e, VORN_E_CONTAINER, nullptr);
    }
    return e;
}

// Opens and probes the input named `url` (a callback source's name, else
// the engine's source_path), and takes its duration and start.
vorn_engine* open_and_probe(vorn_engine* e, const char* url, OpenTrail* trail) {
    AVDictionary* options = nullptr;
    if (!vorn_source_options(e, e->io ? nullptr : e->source_path, &options)) {
        av_dict_free(&options);
        return fail_open(e, VORN_E_NOMEM, "out of memory");
    }
    // avformat_open_input frees the context and nulls e->fmt on failure.
    const int rc = avformat_open_input(&e->fmt, url, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        // A read the deadline refused (the read shim's ETIMEDOUT) surfaces as
        // whatever the prober made of the short data; it is still an abort.
        if (rc == AVERROR_EXIT || io_interrupt_shim(e)) return fail_aborted(e, trail);
        char text[64] = {0};
        av_strerror(rc, text, sizeof text);
        // A nested open refused on the way is the reason worth telling.
        if (e->error.msg[0]) {
            vorn_set_err(e, open_failure_code(rc), "avformat_open_input: %s (%s)", text, copy_of_err(e).text);
            return fail_open(e, open_failure_code(rc), nullptr);
        }
        vorn_set_err(e, open_failure_code(rc), "avformat_open_input: %s", text);
        return fail_unopenable(e, trail, rc, nullptr);
    }

    if (strcmp(e->fmt->iformat->name, "hls") == 0 && vorn_hls_is_mixed(e->fmt))
        return fail_open(e, VORN_E_CONTAINER, "the playlist is both a master and a media playlist");

    // FFmpeg does not ask the interrupt callback while it reads through a
    // custom I/O context, and it drops an interrupt seen while probing: a
    // host interrupt or a deadline hit during either step would otherwise
    // pass for a successful open of whatever was read before it. A path
    // source is asked the same, so both kinds fail alike.
    if (io_interrupt_shim(e)) return fail_aborted(e, trail);

    e->deadline.start_ms = vorn_now_ms();  // probing gets a full deadline of its own
    // An interrupted probe is the source's fault, not the container's,
    // whether FFmpeg reports it or not.
    const int probed = avformat_find_stream_info(e->fmt, nullptr);
    if (io_interrupt_shim(e)) return fail_aborted(e, trail);
    if (probed < 0) {
        if (!e->error.msg[0]) return fail_unopenable(e, trail, probed, "avformat_find_stream_info failed");
        vorn_set_err(e, open_failure_code(probed), "avformat_find_stream_info failed (%s)", copy_of_err(e).text);
        return fail_open(e, e->error.code, nullptr);
    }

    if (e->fmt->duration != AV_NOPTS_VALUE) e->duration_ticks = vorn_us_to_ticks(e->fmt->duration);
    if (e->fmt->start_time != AV_NOPTS_VALUE) e->start_time_ticks = vorn_us_to_ticks(e->fmt->start_time);
    return e;
}

// A stream record for every stream of the input, none selected and all
// discarded, with the attachments and chapters.
vorn_engine* build_streams(vorn_engine* e) {
    const int count = static_cast<int>(e->fmt->nb_streams);
    if (count == 0) return fail_open(e, VORN_E_CONTAINER, "no streams");
    e->streams = static_cast<vorn_stream**>(calloc(static_cast<size_t>(count), sizeof(vorn_stream*)));
    if (!e->streams) return fail_open(e, VORN_E_NOMEM, "out of memory");
    for (int j = 0; j < count; ++j) {
        e->streams[j] = static_cast<vorn_stream*>(calloc(1, sizeof(vorn_stream)));
        if (!e->streams[j]) return fail_open(e, VORN_E_NOMEM, "out of memory");
        ++e->nb_streams;
        vorn_stream& s = *e->streams[j];
        s.index = j;
        s.st = e->fmt->streams[j];
        s.kind = vorn_kind_of(vorn_par(&s)->codec_type);
        s.selected = 0;
        s.sample_mode = 1;
        vorn_set_discard(&s, AVDISCARD_ALL);
    }
    if (!build_attachments(e) || !build_chapters(e)) return fail_open(e, VORN_E_NOMEM, "out of memory");
    return e;
}

// The default selections, a decoder for every playable stream, and the
// check that a source read forward only has not passed its samples.
vorn_engine* set_up_streams(vorn_engine* e, OpenTrail* trail) {
    int v, a, sub;
    choose_defaults(e, &v, &a, &sub);
    e->start_offset_ticks = vorn_input_offset(e->fmt, v, a);
    for (int j = 0; j < e->nb_streams; ++j) {
        vorn_stream& s = *e->streams[j];
        const bool playable = s.kind == VORN_KIND_VIDEO || s.kind == VORN_KIND_AUDIO ||
                              s.kind == VORN_KIND_SUBTITLE;
        if (!playable) continue;  // attachments and data get no decoder and stay discarded
        if (j == v || j == a || j == sub) {
            s.selected = 1;
            vorn_set_discard(&s, AVDISCARD_DEFAULT);
        }
        // A stream without decoder still opens; only a lack of memory fails.
        if (vorn_stream_init(e, &s) != VORN_OK) return fail_open(e, VORN_E_NOMEM, "out of memory");
    }
    e->sel_video = v;
    e->sel_audio = a;
    e->sel_sub = sub;
    // The first packet settles it (probing may still hold packets it read);
    // it is queued or dropped as any demux step does.
    if (samples_behind_the_reader(e) && vorn_demux_one(e) != VORN_OK) {
        trail->why = OpenTrail::Why::kIndexLast;
        return fail_open(e, VORN_E_UNSUPPORTED,
                         "the index is at the end of the file and the source reads forward only: "
                         "its samples lie behind what was read");
    }
    return e;
}

vorn_engine* open_source(const char* path, const vorn_io* io, const char* name, const char* config_json,
                         OpenTrail* trail) {
    vorn_apply_ffmpeg_log_env();
    vorn_engine* e = new_engine(config_json);
    if (!e) return nullptr;
    char url[512] = "";
    e = io ? attach_host_source(e, io, name, url) : attach_path(e, path, trail);
    if (e) e = open_and_probe(e, io ? url : e->source_path, trail);
    if (e) e = build_streams(e);
    if (e) e = set_up_streams(e, trail);
    return e;
}

// Why a local file FFmpeg refused did not open, in the file system's words
// where it has them; `rc` is FFmpeg's answer.
int file_failure(const char* path, int rc, const char** reason) {
    struct stat info {};
    if (stat(path, &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            *reason = "no such file";
            return VORN_E_NOT_FOUND;
        }
        *reason = error == EACCES ? "permission denied" : strerror(error);
        return VORN_E_IO;
    }
    if (S_ISDIR(info.st_mode)) {
        *reason = "is a directory";
        return VORN_E_IO;
    }
    if (rc == AVERROR(EACCES) || access(path, R_OK) != 0) {
        *reason = "permission denied";
        return VORN_E_IO;
    }
    if (S_ISREG(info.st_mode) && info.st_size == 0) {
        *reason = "the file is empty";
        return VORN_E_CONTAINER;
    }
    *reason = "not a media source FFmpeg can open";
    return VORN_E_CONTAINER;
}

// The same for a source FFmpeg refused that is not a local file: one read
// through the host's callbacks, or a URL.
int stream_failure(const OpenTrail& trail, bool is_host, const char** reason, char (&text)[64]) {
    if (is_host && trail.rc == AVERROR(EIO)) {
        *reason = "the host's read callback failed";
        return VORN_E_IO;
    }
    if (is_host && trail.bytes_read == 0) {
        *reason = "the source is empty";
        return VORN_E_CONTAINER;
    }
    if (is_host || trail.rc == AVERROR_INVALIDDATA || trail.rc >= 0) {
        *reason = "not a media source FFmpeg can open";
        return VORN_E_CONTAINER;
    }
    // A URL: FFmpeg's protocol knows best ("Connection refused", ...).
    av_strerror(trail.rc, text, sizeof text);
    *reason = text;
    return VORN_E_CONTAINER;
}

// A path names a local file unless it is a URL of another protocol (and the
// host allows more than files); FFmpeg's "file:" prefix names the file
// behind it.
const char* local_file(const char* path, bool files_only) {
    const char* file = strncmp(path, "file:", 5) == 0 ? path + 5 : path;
    return files_only || !strstr(file, "://") ? file : nullptr;
}

// Fills the host's side of the thread's record from the failure the engine
// recorded and the trail it left.
void describe_open_failure(const OpenTrail& trail, const char* path, const vorn_io* io, const char* name) {
    const char* shown = io ? (name && *name ? name : kDefaultSourceName) : path ? path : "(no path)";
    int code = vorn_open_failure.code;
    const char* reason = vorn_open_failure.text;
    char ffmpeg_text[64] = {0};
    char deadline_text[96];
    switch (trail.why) {
        case OpenTrail::Why::kRecorded: break;
        case OpenTrail::Why::kStopped:
            if (trail.deadline_hit) {
                snprintf(deadline_text, sizeof deadline_text, "the deadline of %lld ms passed",
                         static_cast<long long>(trail.deadline_ms));
                reason = deadline_text;
            } else {
                reason = "the host's interrupt callback stopped it";
            }
            break;
        case OpenTrail::Why::kIndexLast: reason = "the MP4 index is at the end of a source that cannot seek"; break;
        case OpenTrail::Why::kUnopenable: {
            const char* file = io ? nullptr : local_file(path, trail.files_only);
            code = file ? file_failure(file, trail.rc, &reason) : stream_failure(trail, io != nullptr, &reason, ffmpeg_text);
            break;
        }
    }
    vorn_open_failure.host_code = code;
    // Formatted a few bytes past the room, so that the copy cuts a text too
    // long for it (a path at the system's limit) between characters.
    char text[sizeof vorn_open_failure.host_text + 4];
    if (snprintf(text, sizeof text, "cannot open %s: %s", shown, reason) < 0) text[0] = '\0';
    vorn_copy_text(vorn_open_failure.host_text, sizeof vorn_open_failure.host_text, text);
}

vorn_engine* open_common(const char* path, const vorn_io* io, const char* name, const char* config_json) {
    OpenTrail trail;
    vorn_engine* e = open_source(path, io, name, config_json, &trail);
    if (e) {
        vorn_open_failure.code = vorn_open_failure.host_code = 0;
        vorn_open_failure.text[0] = vorn_open_failure.host_text[0] = '\0';
    } else {
        describe_open_failure(trail, path, io, name);
    }
    return e;
}

}  // namespace

// ---- engine release ----------------------------------------------------------------

namespace {

// What the source holds: its streams, the demuxer with its I/O context and
// the packet shells. Closing releases it; releasing the record releases it
// too, with the rest.
void release_source(vorn_engine* e) {
    for (int i = 0; i < e->nb_streams; ++i) vorn_stream_release(&e->streams[i]);
    vorn_free_sized(e->streams, e->nb_streams);
    av_packet_free(&e->demux.scratch);
    vorn_packet_spares_free(e);
    // A custom I/O context goes after the demuxer that reads through it.
    avformat_close_input(&e->fmt);
    vorn_host_avio_free(&e->avio);
    free(e->source_path);
    e->source_path = nullptr;
}

}  // namespace

void vorn_free_instance(vorn_engine* e) {
    if (!e) return;
    release_source(e);
    for (int i = 0; i < e->nb_chapters; ++i) free(e->chapters[i].title);
    vorn_free_sized(e->chapters, e->nb_chapters);
    vorn_free_sized(e->attachments, e->nb_attachments);
    vorn_d3d11_teardown(e);
    free(e->io);
    e->io = nullptr;
    vorn_filter_free(&e->vfilter);
    vorn_filter_free(&e->afilter);
    vorn_buf_free(&e->out);
    vorn_ring_free(e);
    free(e);
}

// ---- failed opens ------------------------------------------------------------------

thread_local vorn_open_failure_record vorn_open_failure{};

// ---- exported: lifetime ---------------------------------------------------------------

VORN_API vorn_engine* vorn_open_path(const char* path, const char* config_json) {
    return open_common(path, nullptr, nullptr, config_json);
}

// A null table opens nothing: it reaches the open as a source without a path.
VORN_API vorn_engine* vorn_open_io(const vorn_io* io, const char* config_json) {
    return open_common(nullptr, io, nullptr, config_json);
}

VORN_API vorn_engine* vorn_open_io_named(const vorn_io* io, const char* name, const char* config_json) {
    return open_common(nullptr, io, name, config_json);
}

VORN_API void vorn_close(vorn_engine* e) {
    if (!e) return;
    e->closed = 1;
    // Nothing reads the stream table after close (queries see no streams),
    // and a closed record is kept for the life of the process.
    release_source(e);
    // The last information document grows with what the file holds (one
    // entry per stream, its titles): a service going through uploads would
    // keep each one. A later document or configuration text is made anew.
    vorn_buf_free(&e->out);
}

VORN_API int vorn_is_closed(vorn_engine* e) { return e ? e->closed : 1; }
VORN_API int64_t vorn_source_epoch(vorn_engine* e) { return e ? e->epoch : 0; }
VORN_API const char* vorn_version(void) { return "1.0.0"; }
VORN_API int64_t vorn_duration_ticks(vorn_engine* e) { return e ? e->duration_ticks : 0; }
VORN_API int64_t vorn_start_time_ticks(vorn_engine* e) { return e ? e->start_time_ticks : 0; }
VORN_API int vorn_chapter_count(vorn_engine* e) { return e ? e->nb_chapters : 0; }
VORN_API int vorn_attachment_count(vorn_engine* e) { return e ? e->nb_attachments : 0; }
VORN_API int64_t vorn_bytes_read(vorn_engine* e) { return e ? e->bytes_read : 0; }

// ---- exported: errors -------------------------------------------------------------------

VORN_API int vorn_last_error_code(vorn_engine* e) { return e ? e->error.code : VORN_E_INVALID; }
VORN_API const char* vorn_last_error(vorn_engine* e) { return e ? e->error.msg : "no engine"; }

// ---- exported: deadlines -------------------------------------------------------------------

VORN_API int vorn_set_open_timeout_ms(vorn_engine* e, int64_t ms) {
    if (!e) return VORN_E_INVALID;
    e->deadline.limit_ms = ms < 0 ? 0 : ms;
    e->deadline.start_ms = vorn_now_ms();
    return VORN_OK;
}

VORN_API int vorn_set_timeout_ms(vorn_engine* e, int64_t ms) { return vorn_set_open_timeout_ms(e, ms); }
VORN_API int64_t vorn_open_timeout_ms(vorn_engine* e) { return e ? e->deadline.limit_ms : 0; }
VORN_API int64_t vorn_timeout_ms(vorn_engine* e) { return e ? e->deadline.limit_ms : 0; }

// ---- exported: configuration ------------------------------------------------------------

VORN_API int vorn_set_config(vorn_engine* e, const char* json) {
    if (!e) return VORN_E_INVALID;
    vorn_cfg copy = e->cfg;
    const int rc = vorn_cfg_parse(&copy, json);
    if (rc == VORN_E_NOMEM) {
        vorn_set_err(e, VORN_E_NOMEM, nullptr);
        return VORN_E_NOMEM;
    }
    if (rc != VORN_OK) {
        vorn_set_err(e, VORN_E_INVALID, "bad config json");
        return VORN_E_INVALID;
    }
    e->cfg = copy;
    return VORN_OK;
}

VORN_API const char* vorn_get_config(vorn_engine* e) {
    if (!e) return "";
    vorn_buf_reset(&e->out);
    vorn_cfg_to_json(&e->cfg, &e->out);
    if (e->out.incomplete || !e->out.data) {
        vorn_set_err(e, VORN_E_NOMEM, "out of memory: the configuration text is incomplete");
        return "";
    }
    return e->out.data;
}

VORN_API int vorn_open_error(char* buf, int size) {
    if (buf && size > 0) vorn_copy_text(buf, static_cast<size_t>(size), vorn_open_failure.host_text);
    return vorn_open_failure.host_code;
}

// The engine's own texts, except that a host asks about success too, and a
// value outside the codes is no error at all.
VORN_API const char* vorn_result_text(int code) {
    if (code == VORN_OK) return "success";
    if (code > VORN_EOF || code < VORN_E_IO) return "unknown result code";
    return vorn_err_str(code);
}
