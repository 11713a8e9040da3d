// Fuzz target: an external subtitle track read through the host I/O table
// (vorn_add_external_subtitle_io) over a memory buffer, added to an engine
// opened on a small fixed clip, then its cues.
//
// The clip is the file named by VORN_FUZZ_BASE (make_seeds.sh writes one
// beside the seeds); without it every input is skipped. Byte 0 chooses:
//   bit 0     a seek callback (else the track is read forward only)
//   bit 1     a size callback
//   bits 2-4  the name: null, "", "x.srt", "x.ass", "x.vtt", "x.sup",
//             "x.mkv", "x.mp4"
//   bits 5-6  the language: null, "", "eng", a text longer than its field
//   bit 7     ask for cues by the track's index (else the selection's)
// The rest (cut to 64 KiB) is the track's input.
//
// Asserts: no crash, no sanitizer report and no leak; the callbacks are asked
// only what their contract allows; an added track is the last stream of the
// table, a subtitle stream, selected as the primary subtitle, and answers its
// queries; a refused track changes no stream and no selection; every cue
// describes real bytes (all of them are read); the engine closes.
#include <cstring>
#include <string>

#include "fuzz_io.h"
#include "fuzz_target.h"
#include "internals.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxCues = 64;

void check_cue(const vorn_sub_cue& cue, int track) {
    FUZZ_CHECK(cue.stream_index == track);  // the main clip has no subtitles
    fuzz_check_cue_content(cue);
}

// The track's queries, as a host lists its subtitle choices.
void query_track(vorn_engine* e, int track) {
    static const char* const kFields[] = {"codec", "kind", "language", "title", "is_external", "image_type",
                                          "index", "disposition", "is_default", "is_forced", "decoder"};
    const int subtitles = vorn_stream_count(e, "subtitle");
    FUZZ_CHECK(subtitles >= 1);
    for (const char* field : kFields) fuzz_touch(vorn_stream_field(e, "subtitle", subtitles - 1, field));
    FUZZ_CHECK(strcmp(vorn_stream_field(e, "all", track, "is_external"), "") != 0);
    const int n = vorn_av_subtitle_count(e);
    FUZZ_CHECK(n >= 1 && vorn_av_subtitle_track(e, n - 1, "index") == track);
    const int image = vorn_av_subtitle_track(e, n - 1, "image_type");
    FUZZ_CHECK(image == 0 || image == 1);
    fuzz_touch(vorn_info_json(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const base = [] {
        if (!getenv("VORN_FUZZ_LOG")) av_log_set_level(AV_LOG_QUIET);
        const char* path = getenv("VORN_FUZZ_BASE");
        if (!path || !*path) fprintf(stderr, "VORN_FUZZ_BASE is not set: every input is skipped\n");
        return path && *path ? path : nullptr;
    }();
    if (!base) return 0;

    const unsigned choice = size ? data[0] : 0;
    const uint8_t* payload = size ? data + 1 : data;
    size_t payload_size = size ? size - 1 : 0;
    if (payload_size > kMaxInput) payload_size = kMaxInput;

    vorn_engine* e = vorn_open_path(base, R"({"general":{"open_timeout_ms":2000}})");
    if (!e) {
        fprintf(stderr, "cannot open %s\n", base);
        abort();  // the fixed clip always opens: a failure here is the engine's
    }
    const int streams = vorn_stream_count(e, "all");
    const int sel_sub = vorn_stream_selected(e, "subtitle");

    FuzzMemory source{payload, static_cast<int64_t>(payload_size), 0, 0};
    vorn_io io = fuzz_memory_io(&source, choice);
    static const char* const kNames[] = {nullptr, "", "x.srt", "x.ass", "x.vtt", "x.sup", "x.mkv", "x.mp4"};
    static const std::string long_language(40, 'l');
    const char* const languages[] = {nullptr, "", "eng", long_language.c_str()};
    const char* name = kNames[(choice >> 2) & 7];
    const char* language = languages[(choice >> 5) & 3];

    const int track = vorn_add_external_subtitle_io(e, &io, name, language);
    if (track < 0) {
        FUZZ_CHECK(track == VORN_E_CONTAINER || track == VORN_E_NOMEM);
        FUZZ_CHECK(vorn_stream_count(e, "all") == streams);
        FUZZ_CHECK(vorn_stream_selected(e, "subtitle") == sel_sub);
    } else {
        FUZZ_CHECK(track == streams && vorn_stream_count(e, "all") == streams + 1);
        FUZZ_CHECK(vorn_stream_selected(e, "subtitle") == track);
        FUZZ_CHECK(strcmp(vorn_stream_field(e, "all", track, "kind"), "subtitle") == 0);
        const char* stored = vorn_stream_field(e, "all", track, "language");
        FUZZ_CHECK(strlen(stored) <= 31);
        query_track(e, track);
        const int index = (choice & 128) ? track : -1;
        for (int n = 0; n < kMaxCues; ++n) {
            vorn_sub_cue cue;
            const int rc = vorn_next_subtitle(e, index, &cue);
            if (rc != VORN_OK) {
                FUZZ_CHECK(rc == VORN_EOF || rc < 0);
                break;
            }
            check_cue(cue, track);
        }
    }

    vorn_close(e);
    FUZZ_CHECK(vorn_is_closed(e));
    FUZZ_CHECK(e->closed && e->nb_streams == 0 && !e->fmt);
    vorn_free_instance(e);
    return 0;
}
