// The loop of `vorn play`: every sample to the end, the stream furthest
// behind first, the subtitle cues beside them, and the summary.
#include <vorn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "output.h"
#include "play.h"
#include "times.h"

namespace {

// The engine lets frames through unfiltered when it cannot build a chain,
// and records why. The user asked for that chain, so the tool stops on it
// rather than play on without it. Prints the engine's reason and answers
// true when `chain` is what failed.
bool report_failed_chain(vorn_engine* e, const char* option, bool is_video, const char* chain) {
    if (vorn_last_error_code(e) >= 0) return false;
    const std::string kind = is_video ? "video filter \"" : "audio filter \"";
    std::string_view reason = vorn_last_error(e);
    if (reason.substr(0, kind.size()) != kind) return false;
    // The engine's words start with the chain, which the tool's words name
    // already; a message cut short before its reason is shown whole.
    const std::string named = kind + chain + "\": ";
    if (reason.substr(0, named.size()) == named) reason.remove_prefix(named.size());
    print_error("play: %s %s: %.*s", option, chain, static_cast<int>(reason.size()), reason.data());
    return true;
}

// Writes `sample` to the stream's --write file. False on an I/O error,
// which is printed; a WAV file that cannot take the sample stops there,
// with a warning, and the run goes on.
bool keep_sample(const PlayedStream& s, const vorn_sample& sample, std::optional<ProgressBar>& bar) {
    switch (s.file->write(sample)) {
        case StreamFile::Result::kOk:
            return true;
        case StreamFile::Result::kStopped:
            if (bar) bar->finish();
            print_error(
                "play: stream %d: %s stops here: the audio is not 16-bit interleaved or "
                "changed layout at %.3f s",
                s.index, s.file->path().c_str(), ticks_to_seconds(sample.pts_ticks));
            return true;
        case StreamFile::Result::kIoError:
            if (bar) bar->finish();
            print_error("play: cannot write %s: %s", s.file->path().c_str(), std::strerror(errno));
            return false;
    }
    return false;
}

}  // namespace

int play_to_end(const PlayOptions& o, Playback& p) {
    vorn_engine* e = p.engine.get();
    std::optional<ProgressBar> bar;
    if (!o.is_quiet) bar.emplace();
    const auto fail_track = [&](const SubtitleTrack& t, int rc) {
        if (bar) bar->finish();
        print_error("play: stream %d: %s", t.index, pull_failure(e, rc).c_str());
        return kExitFailure;
    };
    vorn_sample sample{};
    // Where playback stands: the time of the latest sample, which the
    // engine takes from the stream furthest behind; the earliest possible
    // before the first.
    int64_t now_ticks = INT64_MIN;
    while (true) {
        // What the last pull queued (and, for an external track, what is due).
        for (SubtitleTrack& t : p.tracks) {
            const int rc = t.is_external ? take_external_cues(e, t, now_ticks) : take_queued_cues(e, t);
            if (rc < 0) return fail_track(t, rc);
        }

        int index = -1;
        const int rc = vorn_next_any(e, &index, &sample);
        if (rc == VORN_EOF) break;
        const auto found = std::find_if(p.streams.begin(), p.streams.end(),
                                        [index](const PlayedStream& s) { return s.index == index; });
        if (rc < 0 || found == p.streams.end()) {
            if (bar) bar->finish();
            print_error("play: stream %d: %s", index, pull_failure(e, rc < 0 ? rc : VORN_E_STATE).c_str());
            return kExitFailure;
        }
        PlayedStream* next = &*found;
        // The first frame of a stream has been through its chain (or the
        // seek's priming frame has).
        if (next->samples == 0) {
            const char* chain = next->is_video ? o.video_chain : o.audio_chain;
            if (chain && !o.is_packet_mode &&
                report_failed_chain(e, next->is_video ? "--vf" : "--af", next->is_video, chain)) {
                if (bar) bar->finish();
                return kExitUsage;
            }
        }
        next->count(sample);
        now_ticks = std::max(now_ticks, sample.pts_ticks);
        if (bar) bar->update(now_ticks, p.duration_ticks);
        if (next->file && !keep_sample(*next, sample, bar)) return kExitFailure;
    }
    for (SubtitleTrack& t : p.tracks)
        if (const int rc = drain_cues(e, t); rc < 0) return fail_track(t, rc);
    if (bar) bar->finish();
    return 0;
}

void print_play_summary(vorn_engine* e, const std::vector<PlayedStream>& streams,
                        const std::vector<SubtitleTrack>& tracks, int64_t media_ticks, double wall_s) {
    for (const PlayedStream& s : streams) {
        const char* dropped = vorn_stream_field(e, "all", s.index, "dropped_packets");
        const long long lost = *dropped ? std::atoll(dropped) : 0;
        if (lost > 0)
            print_error("play: stream %d: %lld packets were lost at a full queue; its samples are incomplete",
                        s.index, lost);
        std::string formats;
        for (const SampleFormat& f : s.formats) {
            if (!formats.empty()) formats += ",";
            formats += describe_format(f, s.is_video, s.codec);
        }
        std::printf("stream %d %s: samples=%lld bytes=%lld formats=%s first=%s last=%s dropped=%lld\n",
                    s.index, s.is_video ? "video" : "audio", static_cast<long long>(s.samples),
                    static_cast<long long>(s.bytes), formats.empty() ? "none" : formats.c_str(),
                    s.samples ? seconds_text(s.first_ticks).c_str() : "none",
                    s.samples ? seconds_text(s.last_ticks).c_str() : "none", lost);
    }
    for (const SubtitleTrack& t : tracks)
        std::printf("stream %d subtitle: cues=%lld first=%s last=%s\n", t.index,
                    static_cast<long long>(t.cues), t.cues ? seconds_text(t.first_ticks).c_str() : "none",
                    t.cues ? seconds_text(t.last_ticks).c_str() : "none");
    const double media_s = ticks_to_seconds(media_ticks);
    std::printf("total: duration=%.3f wall=%.3f speed=%.2fx\n", media_s, wall_s,
                wall_s > 0 ? media_s / wall_s : 0.0);
}
