// pipeline, filters: the host's filter chains, one graph per kind, built
// for the format of the frames that reach it. Uses the records, base (text),
// the engine (errors, stream accessors) and FFmpeg's libavfilter.
#include <cstdio>
#include <cstring>

#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "base/text.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "pipeline/filters.h"

// ---- host filter chains ------------------------------------------------------------


namespace {

void discard_graph(vorn_filter* f) {
    f->configured = 0;
    f->src_ctx = nullptr;
    f->sink_ctx = nullptr;
    avfilter_graph_free(&f->graph);
}

// The time base the video source is told about. Decoders of FFmpeg 5.1 leave
// the frame's own time_base at 0/1, while the frame's times are in its
// stream's time base: told 1/1, every timing filter (fps, setpts with T,
// trim, tpad durations) would read them as seconds. So a frame without a
// usable time base of its own borrows that of the stream it was decoded
// from (`from`, null when it comes from none); only with neither does a 0
// numerator stand as 1 and a 0 denominator as 25.
AVRational source_time_base(const vorn_stream* from, const AVFrame* frame) {
    AVRational tb = frame->time_base;
    if ((tb.num <= 0 || tb.den <= 0) && from && vorn_time_base(from).num > 0 && vorn_time_base(from).den > 0)
        tb = vorn_time_base(from);
    if (tb.num == 0) tb.num = 1;
    if (tb.den == 0) tb.den = 25;
    return tb;
}

constexpr char kSpace[] = " \n\t\r";  // what FFmpeg's graph parser skips between tokens

// FFmpeg logs why a chain does not build and hands back only a code (EINVAL
// alike for a name it does not know, options a filter refuses and a filter
// of the other kind), which tells a host nothing. So the steps of its graph
// parser are walked again over the text, with the parser's own tokenizer,
// and the first one that fails is told in FFmpeg's words. This runs once per
// failed text, never on the way of a frame that filters.

// Steps over "[label]"s as the parser does; false, with the reason, for one
// it refuses.
bool skip_labels(const char*& p, char* why, size_t cap) {
    while (*p == '[') {
        const char* const at = p++;
        char* label = av_get_token(&p, "]");
        const bool is_empty = !label || !*label;
        av_free(label);
        if (is_empty) {
            snprintf(why, cap, "Bad (empty?) label found in the following: \"%s\"", at);
            return false;
        }
        if (*p != ']') {
            snprintf(why, cap, "Mismatched '[' found in the following: \"%s\"", at);
            return false;
        }
        ++p;
        p += strspn(p, kSpace);
    }
    return true;
}

// The parser's set-up of one filter, done again: the name looked up (an
// "@id" suffix is the instance's, not the filter's), the options given to a
// fresh instance in a scratch graph, and for the chain's first filter the
// kind of its input. True when all of that succeeds.
bool check_filter(const char* name, const char* opts, int video, bool is_first, char* why, size_t cap) {
    char base[128];
    av_strlcpy(base, name, sizeof base);
    if (char* id = strchr(base, '@')) *id = '\0';
    const AVFilter* filter = avfilter_get_by_name(base);
    if (!filter) {
        snprintf(why, cap, "No such filter: '%s'", base);
        return false;
    }
    AVFilterGraph* scratch = avfilter_graph_alloc();
    if (!scratch) return true;  // nothing more can be told
    AVFilterContext* ctx = avfilter_graph_alloc_filter(scratch, filter, base);
    const int rc = ctx ? avfilter_init_str(ctx, opts) : 0;
    avfilter_graph_free(&scratch);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(rc, text, sizeof text);
        if (opts)
            snprintf(why, cap, "Error initializing filter '%s' with args '%s': %s", base, opts, text);
        else
            snprintf(why, cap, "Error initializing filter '%s': %s", base, text);
        return false;
    }
    const AVMediaType want = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    if (is_first && avfilter_filter_pad_count(filter, 0) > 0) {
        const AVMediaType type = avfilter_pad_get_type(filter->inputs, 0);
        if (type != want) {
            snprintf(why, cap, "Media type mismatch: '%s' takes %s, the chain is given %s", base,
                     av_get_media_type_string(type), av_get_media_type_string(want));
            return false;
        }
    }
    return true;
}

// Why avfilter_graph_parse_ptr refused the slot's text with `rc`.
void explain_parse_failure(const char* spec, int video, int rc, char* why, size_t cap) {
    av_strerror(rc, why, cap);  // kept when no step can be blamed
    const char* p = spec + strspn(spec, kSpace);
    if (strncmp(p, "sws_flags=", 10) == 0) {
        p = strchr(p, ';');
        if (!p) {
            snprintf(why, cap, "sws_flags not terminated with ';'");
            return;
        }
        ++p;
    }
    for (bool is_first = true;; is_first = false) {
        p += strspn(p, kSpace);
        if (!skip_labels(p, why, cap)) return;
        char* name = av_get_token(&p, "=,;[");
        char* opts = nullptr;
        if (name && *p == '=') {
            ++p;
            opts = av_get_token(&p, "[],;");
        }
        const bool is_set_up = name && check_filter(name, opts, video, is_first, why, cap);
        av_free(name);
        av_free(opts);
        if (!is_set_up) return;
        p += strspn(p, kSpace);
        if (!skip_labels(p, why, cap)) return;
        if (*p != ',' && *p != ';') break;
        ++p;
    }
    if (*p) snprintf(why, cap, "Unable to parse graph description substring: \"%s\"", p);
}

// Filters that open files, URLs or libraries named in their options, or
// write files: set up by the graph parser itself, before a frame passes.
constexpr const char* kSourceFilters[] = {
    "movie", "amovie", "sendcmd", "asendcmd", "zmq", "azmq", "frei0r", "frei0r_src", "ladspa", "lv2",
    "subtitles", "ass", "lut1d", "lut3d", "cover_rect", "find_rect", "removelogo", "dnn_processing",
    "dnn_classify", "dnn_detect", "sr", "derain", "arnndn", "sofalizer", "ocr", "signature", "libvmaf",
    "vmafmotion", "psnr", "ssim", "deshake", "vidstabdetect", "vidstabtransform", "firequalizer",
    "metadata", "ametadata", "program_opencl", "openclsrc", "lensfun", "libplacebo", "coreimage",
    "coreimagesrc",
};

// The first filter of `spec` that opens a file or URL (drawtext with a
// "textfile"), walked with the graph parser's own tokenizer; false when none.
bool names_source_filter(const char* spec, char* why, size_t cap) {
    const char* p = spec + strspn(spec, kSpace);
    if (strncmp(p, "sws_flags=", 10) == 0) {
        p = strchr(p, ';');
        if (!p) return false;
        ++p;
    }
    char ignored[8];
    for (;;) {
        p += strspn(p, kSpace);
        if (!skip_labels(p, ignored, sizeof ignored)) return false;
        char* name = av_get_token(&p, "=,;[");
        char* opts = nullptr;
        if (name && *p == '=') {
            ++p;
            opts = av_get_token(&p, "[],;");
        }
        char base[128] = {0};
        if (name) av_strlcpy(base, name, sizeof base);
        if (char* id = strchr(base, '@')) *id = '\0';
        bool found = strcmp(base, "drawtext") == 0 && opts && strstr(opts, "textfile");
        for (const char* n : kSourceFilters) found = found || strcmp(base, n) == 0;
        av_free(name);
        av_free(opts);
        if (found) {
            snprintf(why, cap, "the filter '%s' opens files or URLs, and source filters are not allowed", base);
            return true;
        }
        p += strspn(p, kSpace);
        if (!skip_labels(p, ignored, sizeof ignored)) return false;
        if (*p != ',' && *p != ';') return false;
        ++p;
    }
}

// Why avfilter_graph_config refused the parsed graph with `rc`: it wants
// every pad linked ("split" leaves an output open in a chain of one).
void explain_config_failure(const AVFilterGraph* graph, int rc, char* why, size_t cap) {
    for (unsigned i = 0; i < graph->nb_filters; ++i) {
        const AVFilterContext* c = graph->filters[i];
        for (unsigned j = 0; j < c->nb_inputs; ++j) {
            if (c->inputs[j]) continue;
            snprintf(why, cap, "Input pad \"%s\" of the filter \"%s\" is not connected",
                     avfilter_pad_get_name(c->input_pads, static_cast<int>(j)), c->filter->name);
            return;
        }
        for (unsigned j = 0; j < c->nb_outputs; ++j) {
            if (c->outputs[j]) continue;
            snprintf(why, cap, "Output pad \"%s\" of the filter \"%s\" is not connected",
                     avfilter_pad_get_name(c->output_pads, static_cast<int>(j)), c->filter->name);
            return;
        }
    }
    av_strerror(rc, why, cap);
}

// Builds the slot's chain between a buffer source shaped like `frame` and a
// buffer sink, inside the slot's freshly allocated, empty graph. 0, or a
// negative AVERROR code with the reason in why[cap]; then the graph may hold
// filters and the slot is not configured.
int filter_build(vorn_filter* f, int video, const AVFrame* frame, AVRational tb, char* why, size_t cap) {
    const AVFilter* src = avfilter_get_by_name(video ? "buffer" : "abuffer");
    const AVFilter* sink = avfilter_get_by_name(video ? "buffersink" : "abuffersink");
    if (!src || !sink) {
        snprintf(why, cap, "this FFmpeg has no buffer source or sink");
        return AVERROR_FILTER_NOT_FOUND;
    }

    char args[512];
    if (video) {
        AVRational sar = frame->sample_aspect_ratio;
        if (sar.num == 0) sar.num = 1;
        if (sar.den == 0) sar.den = 1;
        snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
                 frame->height, frame->format, tb.num, tb.den, sar.num, sar.den);
    } else {
        char layout[128] = {0};
        av_channel_layout_describe(&frame->ch_layout, layout, sizeof layout);
        snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=%d:channel_layout=%s", frame->sample_rate,
                 frame->format, layout);
    }

    int rc = avfilter_graph_create_filter(&f->src_ctx, src, "in", args, nullptr, f->graph);
    if (rc >= 0) rc = avfilter_graph_create_filter(&f->sink_ctx, sink, "out", nullptr, nullptr, f->graph);
    // The sink takes only the format that came in: the frames stay in the
    // output format chosen for the host, and a chain whose filters work in
    // another format (volume computes in float) gets a conversion back.
    const int formats[] = {frame->format, -1};
    if (rc >= 0)
        rc = av_opt_set_int_list(f->sink_ctx, video ? "pix_fmts" : "sample_fmts", formats, -1,
                                 AV_OPT_SEARCH_CHILDREN);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(rc, text, sizeof text);
        snprintf(why, cap, "cannot set up the buffer source or sink: %s", text);
        return rc;
    }

    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (outputs && inputs) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = f->src_ctx;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = f->sink_ctx;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
    }
    if (!outputs || !inputs || !outputs->name || !inputs->name) {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        av_strerror(AVERROR(ENOMEM), why, cap);
        return AVERROR(ENOMEM);
    }
    rc = avfilter_graph_parse_ptr(f->graph, f->spec, &inputs, &outputs, nullptr);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    if (rc < 0) {
        explain_parse_failure(f->spec, video, rc, why, cap);
        return rc;
    }
    rc = avfilter_graph_config(f->graph, nullptr);
    if (rc < 0) {
        explain_config_failure(f->graph, rc, why, cap);
        return rc;
    }

    f->in_tb = f->src_ctx->outputs[0]->time_base;  // audio: 1/sample_rate, the source's default
    f->in_fmt = frame->format;
    f->in_w = frame->width;
    f->in_h = frame->height;
    f->configured = 1;
    return 0;
}

// Puts a filtered frame's times back into the time base its input came in,
// where the pipeline reads them: a chain may change the time base (fps,
// settb) or the times themselves (setpts), and the sink's frames are timed
// in the sink's time base.
void restore_times(const vorn_filter* f, const AVFrame* in, AVFrame* out) {
    const AVRational sink_tb = av_buffersink_get_time_base(f->sink_ctx);
    if (out->pts != AV_NOPTS_VALUE) {
        const bool retimed = av_cmp_q(sink_tb, f->in_tb) != 0;
        if (retimed) out->pts = av_rescale_q(out->pts, sink_tb, f->in_tb);
        // The best-effort time, which the pipeline prefers, is copied from
        // the input frame by the filters and would disagree with a new pts.
        if (retimed || out->pts != in->pts) out->best_effort_timestamp = out->pts;
    }
    out->time_base = in->time_base;
}

vorn_filter** slot_of(vorn_engine* e, int video) { return video ? &e->vfilter : &e->afilter; }

}  // namespace

int vorn_filter_set(vorn_engine* e, int video, const char* spec) {
    if (!e) return VORN_E_INVALID;
    vorn_filter** slot = slot_of(e, video);
    vorn_filter_free(slot);
    if (!spec || !*spec) return VORN_OK;

    auto* f = static_cast<vorn_filter*>(calloc(1, sizeof(vorn_filter)));
    if (!f) return VORN_E_NOMEM;
    const size_t n = strlen(spec) + 1;
    f->spec = static_cast<char*>(malloc(n));
    if (!f->spec) {
        free(f);
        return VORN_E_NOMEM;
    }
    memcpy(f->spec, spec, n);
    *slot = f;
    return VORN_OK;
}

int vorn_filter_apply(vorn_engine* e, int video, AVFrame** frame, const vorn_stream* from) {
    if (!e || !frame || !*frame) return VORN_OK;
    vorn_filter* f = *slot_of(e, video);
    if (!f) return VORN_OK;
    if (f->is_failed) return VORN_OK;
    AVFrame* in = *frame;

    // Only the format (and the size of a picture) is compared: the buffer
    // source refuses any other change of its input, and such a frame goes
    // through unfiltered.
    const bool changed = !f->configured || in->format != f->in_fmt ||
                         (video && (in->width != f->in_w || in->height != f->in_h));
    if (changed) {
        discard_graph(f);
        f->graph = avfilter_graph_alloc();
        if (!f->graph) return VORN_E_NOMEM;
        ++f->builds;
        const AVRational tb = video ? source_time_base(from, in) : AVRational{0, 1};
        char why[400];
        const bool refused = !e->cfg.allow_source_filters && names_source_filter(f->spec, why, sizeof why);
        if (const int rc = refused ? AVERROR(EPERM) : filter_build(f, video, in, tb, why, sizeof why); rc < 0) {
            // The same text would fail again with every later frame (and
            // FFmpeg log it again each time), so it is not tried again until
            // the host sets a text; the frames go on unfiltered, and the
            // reason is there for the host to read.
            discard_graph(f);
            f->is_failed = 1;
            vorn_set_err(e, rc == AVERROR(ENOMEM) ? VORN_E_NOMEM : VORN_E_INVALID, "%s filter \"%s\": %s",
                         video ? "video" : "audio", f->spec, why);
            return VORN_OK;
        }
    }

    // The graph keeps its own reference, so the frame is still whole when
    // the chain has nothing to give back for it.
    if (av_buffersrc_add_frame_flags(f->src_ctx, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return VORN_OK;
    AVFrame* out = av_frame_alloc();
    if (!out) return VORN_E_NOMEM;
    if (av_buffersink_get_frame(f->sink_ctx, out) < 0) {
        av_frame_free(&out);  // the chain holds input back, or failed: unfiltered
        return VORN_OK;
    }
    restore_times(f, in, out);
    av_frame_free(frame);
    *frame = out;
    return VORN_OK;
}

void vorn_filter_free(vorn_filter** slot) {
    if (!slot || !*slot) return;
    vorn_filter* f = *slot;
    discard_graph(f);
    free(f->spec);
    free(f);
    *slot = nullptr;
}
