// The host session of fuzz_open_io and fuzz_alloc_fail (see open_io_session.h).
#include <cstring>

#include <rapidjson/document.h>

#include "fuzz_io.h"
#include "fuzz_target.h"
#include "internals.h"
#include "open_io_session.h"

namespace {

constexpr size_t kChoiceBytes = 3;
constexpr size_t kMaxInput = 512 * 1024;
constexpr int64_t kDeadlineMs = 250;
constexpr int kReadsBeforeInterrupt = 8;

int32_t interrupt_after_reads(void* user) {
    return static_cast<FuzzMemory*>(user)->reads >= kReadsBeforeInterrupt ? 1 : 0;
}

const char* const kStreamFields[] = {
    "codec", "kind", "language", "decoder", "hdr_format", "pix_fmt", "color_primaries",
    "color_trc", "color_space", "color_range", "hw_accel", "title", "channel_layout", "sar",
    "dar", "rotation", "dropped_packets", "fps", "image_type", "is_external", "disposition",
    "is_default", "is_forced",
    "index", "width", "height", "bitrate", "channels", "sample_rate", "bits_per_sample",
    "bits_per_raw_sample", "profile", "level", "comment", "hdr", "bitmap", "forced", "default",
    "", "no_such_field"};

const char* const kKinds[] = {"all", "video", "audio", "subtitle", nullptr, "other"};

void query_record(vorn_engine* e, const OpenIoRules& rules) {
    for (int i = 0; i < vorn_chapter_count(e); ++i) {
        fuzz_touch(vorn_chapter_field(e, i, "title"));
        fuzz_touch(vorn_chapter_field(e, i, "start_ticks"));
        fuzz_touch(vorn_chapter_field(e, i, "duration_ticks"));
    }
    for (int i = 0; i < vorn_attachment_count(e); ++i) {
        fuzz_touch(vorn_attachment_field(e, i, "filename"));
        fuzz_touch(vorn_attachment_field(e, i, "mimetype"));
        fuzz_touch(vorn_attachment_field(e, i, "bytes"));
        fuzz_touch(vorn_attachment_field(e, i, "stream_index"));
    }
    const char* config = vorn_get_config(e);
    fuzz_touch(config);
    const int rc = vorn_set_config(e, config);
    FUZZ_CHECK(rc == VORN_OK || (rules.allocations_may_fail && rc < 0));
}

// The information document is one JSON object and valid UTF-8, whatever
// bytes the source's metadata texts hold (a strict reader refuses the whole
// document over one bad byte).
void check_info(vorn_engine* e, const OpenIoRules& rules) {
    const char* info = vorn_info_json(e);
    fuzz_touch(info);
    if (rules.own_work) rules.own_work(true);
    bool is_object = false;
    {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(info);
        is_object = !doc.HasParseError() && doc.IsObject();
    }
    if (rules.own_work) rules.own_work(false);
    if (!is_object) {
        fprintf(stderr, "information document is not a UTF-8 JSON object: %s\n", info);
        abort();
    }
}

void query_open_engine(vorn_engine* e, const OpenIoRules& rules) {
    (void)vorn_duration_ticks(e);
    (void)vorn_start_time_ticks(e);
    (void)vorn_bytes_read(e);
    (void)vorn_position_ticks(e);
    (void)vorn_is_eof(e);
    (void)vorn_last_error_code(e);
    fuzz_touch(vorn_last_error(e));
    check_info(e, rules);
    const int streams = vorn_stream_count(e, "all");
    FUZZ_CHECK(streams > 0);  // an open without streams answers null
    FUZZ_CHECK(vorn_stream_count(e, "video") + vorn_stream_count(e, "audio") +
                   vorn_stream_count(e, "subtitle") <= streams);
    for (const char* kind : kKinds) {
        const int n = vorn_stream_count(e, kind);
        for (int i = -1; i <= n; ++i)
            for (const char* field : kStreamFields) fuzz_touch(vorn_stream_field(e, kind, i, field));
    }
    for (int i = 0; i < streams; ++i) {
        int32_t counts[2] = {-1, -1};
        FUZZ_CHECK(vorn_buffer_status(e, i, counts) == VORN_OK && counts[0] >= 0 && counts[1] >= 0);
    }
    const int subtitles = vorn_av_subtitle_count(e);
    for (int i = -1; i <= subtitles; ++i) {
        const int index = vorn_av_subtitle_track(e, i, "index");
        const int image = vorn_av_subtitle_track(e, i, "image_type");
        (void)vorn_av_subtitle_track(e, i, "other");
        if (i < 0 || i == subtitles) {
            FUZZ_CHECK(index == -1 && image == -1);
        } else {
            FUZZ_CHECK(index >= 0 && index < streams && (image == 0 || image == 1));
        }
    }
    fuzz_touch(vorn_video_primaries(e));
    query_record(e, rules);
}

// Reads every byte a sample says it has, so that a wrong size or pointer
// shows as a sanitizer report.
// Pulls up to kMaxSamples samples from the selected video and audio streams
// in one mode, always the one furthest behind, as a player does.
constexpr int kMaxSamples = 24;

void pull_samples(vorn_engine* e, bool packets) {
    int streams[2] = {vorn_stream_selected(e, "video"), vorn_stream_selected(e, "audio")};
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool done[2] = {streams[0] < 0, streams[1] < 0};
    for (int i = 0; i < 2; ++i)
        if (!done[i]) FUZZ_CHECK(vorn_sample_mode(e, streams[i], packets ? 0 : 1) == VORN_OK);
    volatile unsigned sink = 0;
    for (int n = 0; n < kMaxSamples && !(done[0] && done[1]); ++n) {
        const int k = done[0] ? 1 : done[1] ? 0 : (last[1] < last[0] ? 1 : 0);
        vorn_sample s;
        const int rc = vorn_next_sample(e, streams[k], &s);
        if (rc != VORN_OK) {
            FUZZ_CHECK(rc == VORN_EOF || rc < 0);
            done[k] = true;
            continue;
        }
        FUZZ_CHECK(s.stream_index == streams[k]);
        last[k] = s.pts_ticks;
        if (s.is_packet || s.size > 0) {
            FUZZ_CHECK(s.size >= 0 && (s.size == 0 || s.data));
            sink = sink + fuzz_sum_bytes(s.data, s.size);
        } else if (s.pix_fmt >= 0 && s.width > 0) {
            FUZZ_CHECK(s.planes > 0 && s.plane[0] == s.data);
            sink = sink + fuzz_sum_bytes(s.plane[0], s.linesize[0] > 0 ? s.linesize[0] : 0);
        }
    }
}

// Every byte of a cue, as for the samples.
constexpr int kMaxCues = 16;

void pull_cues(vorn_engine* e) {
    const int streams = vorn_stream_count(e, "all");
    for (int n = 0; n < kMaxCues; ++n) {
        vorn_sub_cue cue;
        const int rc = vorn_next_subtitle(e, -1, &cue);
        if (rc != VORN_OK) {
            FUZZ_CHECK(rc == VORN_EOF || rc < 0);
            break;
        }
        FUZZ_CHECK(cue.stream_index >= 0 && cue.stream_index < streams);
        fuzz_check_cue_content(cue);
    }
}

// A seek to the chosen target, then a grab there: the picture is the
// caller's, every byte of it is read and it is released with free().
void seek_and_grab(vorn_engine* e, unsigned params) {
    const int64_t duration = vorn_duration_ticks(e);
    const unsigned k = params & 7;
    const int64_t target = k == 7 ? duration + 3600LL * 10000000 : duration / 6 * k;
    const bool accurate = (params & 8) != 0;
    int64_t position = -1;
    const int rc = accurate ? vorn_seek(e, target, &position) : vorn_seek_fast(e, target, &position);
    FUZZ_CHECK(rc <= 0);
    int32_t width = -1, height = -1, stride = -1;
    uint8_t* pixels = nullptr;
    if (vorn_grab_frame(e, target, accurate ? 1 : 0, &width, &height, &stride, &pixels) == VORN_OK) {
        FUZZ_CHECK(pixels && width > 0 && height > 0);
        FUZZ_CHECK(stride >= width * 4 && stride % 32 == 0);
        volatile unsigned sink = fuzz_sum_bytes(pixels, static_cast<int64_t>(height) * stride);
        (void)sink;
        free(pixels);
    } else {
        FUZZ_CHECK(pixels == nullptr);
    }
}

void ignore_report(void*, const char* text, int64_t length) {
    FUZZ_CHECK(text && length >= 0 && text[length] == 0);
}

// The checksum report of the selected video stream, in the chosen format.
void report_checksums(vorn_engine* e, unsigned params) {
    static const char* const kFormats[] = {nullptr, "", "bgra", "nv12", "yuv420p", "gray", "rgb48le",
                                           "no_such_format"};
    const int video = vorn_stream_selected(e, "video");
    if (video < 0) return;
    const int rc = vorn_framemd5(e, video, kFormats[(params >> 4) & 7], ignore_report, nullptr);
    FUZZ_CHECK(rc <= 0);
}

// vorn_close keeps the record readable for the life of the process, and no
// exported call frees it. A fuzzer opens thousands of engines, so it releases
// each closed record itself (the library's own release, which also runs for a
// failed open, frees what close leaves: the stream table, chapters with their
// titles, attachments, the I/O table copy, the text buffer, the demux packet).
// Without this every successful open would show as a leak and hide real ones.
void release_closed_engine(vorn_engine* e) {
    FUZZ_CHECK(e->closed && e->nb_streams == 0 && !e->fmt && !e->avio);
    vorn_free_instance(e);
}

}  // namespace

void fuzz_open_io_session(const uint8_t* data, size_t size, const OpenIoRules& rules) {
    // Broken input makes FFmpeg log a lot; VORN_FUZZ_LOG keeps its log and
    // adds a line on the outcome of each open, for looking at one input.
    static const bool verbose = [] {
        const bool keep_log = getenv("VORN_FUZZ_LOG") != nullptr;
        if (!keep_log) av_log_set_level(AV_LOG_QUIET);
        return keep_log;
    }();

    const unsigned choice = size > 0 ? data[0] : 0;
    const unsigned params = size > 1 ? data[1] : 0;
    const unsigned decoding = size > 2 ? data[2] : 0;
    const size_t header = size < kChoiceBytes ? size : kChoiceBytes;
    const uint8_t* payload = data + header;
    size_t payload_size = size - header;
    if (payload_size > kMaxInput) payload_size = kMaxInput;

    FuzzMemory source{payload, static_cast<int64_t>(payload_size), 0, 0};
    vorn_io io = fuzz_memory_io(&source, choice);
    if (choice & 4) io.interrupt = interrupt_after_reads;

    // [two decoder threads][short reads]. One decoder thread unless the input
    // asks for two: frame threads are started at every decoder's open and
    // joined at its close, and FFmpeg's own count (one per core and one more)
    // made them most of the session's time; two run the same frame-threaded
    // paths. Where memory may run out, one: frame threads would allocate on
    // threads of their own.
    static const char* const kConfigs[2][2] = {
        {R"({"general":{"open_timeout_ms":250},)"
         R"("video":{"max_decoder_threads":1},"audio":{"max_decoder_threads":1}})",
         R"({"general":{"open_timeout_ms":250,"file_stream_read_size":1024},)"
         R"("video":{"max_decoder_threads":1},"audio":{"max_decoder_threads":1}})"},
        {R"({"general":{"open_timeout_ms":250},)"
         R"("video":{"max_decoder_threads":2},"audio":{"max_decoder_threads":2}})",
         R"({"general":{"open_timeout_ms":250,"file_stream_read_size":1024},)"
         R"("video":{"max_decoder_threads":2},"audio":{"max_decoder_threads":2}})"}};
    const bool threads = (decoding & 1) != 0 && !rules.allocations_may_fail;
    const char* config = kConfigs[threads ? 1 : 0][(choice & 8) ? 1 : 0];

    static const char* const kNames[] = {nullptr, nullptr, "", "x.ts", "x.mkv", "x.m3u8",
                                         "x.ffconcat", "x.m4a"};
    const unsigned name = (choice >> 4) & 7;
    vorn_engine* e = name == 0 ? vorn_open_io(&io, config)
                               : vorn_open_io_named(&io, kNames[name], config);
    if (verbose) fprintf(stderr, "open: %s, %d streams, %d chapters, %d attachments\n",
                         e ? "engine" : "null", vorn_stream_count(e, "all"), vorn_chapter_count(e),
                         vorn_attachment_count(e));
    if (!e) return;

    FUZZ_CHECK(!vorn_is_closed(e));
    FUZZ_CHECK(vorn_open_timeout_ms(e) == kDeadlineMs);
    query_open_engine(e, rules);
    const bool packets_first = (choice & 128) != 0;
    const bool cues_first = (params & 128) != 0;
    if (cues_first) pull_cues(e);
    pull_samples(e, packets_first);
    pull_samples(e, !packets_first);
    seek_and_grab(e, params);
    report_checksums(e, params);
    if (!cues_first) pull_cues(e);
    check_info(e, rules);

    const int chapters = vorn_chapter_count(e);
    const int attachments = vorn_attachment_count(e);
    vorn_close(e);
    FUZZ_CHECK(vorn_is_closed(e));
    FUZZ_CHECK(vorn_stream_count(e, "all") == 0);
    FUZZ_CHECK(vorn_chapter_count(e) == chapters);
    FUZZ_CHECK(vorn_attachment_count(e) == attachments);
    for (int i = 0; i < 3; ++i) fuzz_touch(vorn_stream_field(e, "all", i, "codec"));
    query_record(e, rules);
    vorn_close(e);
    FUZZ_CHECK(vorn_is_closed(e));

    release_closed_engine(e);
}
