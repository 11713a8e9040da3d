// vorn play: pull a file's video and audio to the end the way a player does,
// optionally keeping what was pulled and taking the subtitle cues beside
// them, and sum up what came out. The loop and the summary are in
// play_loop.cpp, the pieces they share in play.h.
#include <vorn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "play.h"
#include "times.h"

#include "common/ffmpeg_log.h"
#include "common/files.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn play FILE [--packets] [--streams LIST] [--select LIST]\n"
    "                 [--start TIME [--fast]] [--vf CHAIN] [--af CHAIN]\n"
    "                 [--subs [--external PATH [--lang L]]]\n"
    "                 [--config JSON] [--write DIR] [--quiet]\n"
    "\n"
    "Pulls the selected video and audio streams of FILE (- for standard\n"
    "input, read forward once) to their end the way a player does, always\n"
    "taking the next sample of the stream furthest behind in time, and\n"
    "prints one line per stream:\n"
    "  stream N KIND: samples=COUNT bytes=COUNT formats=LIST first=S last=S dropped=COUNT\n"
    "(formats seen: pixel format and size, sample format, channels and rate,\n"
    "or CODEC packets; first and last sample time in seconds; packets the\n"
    "engine lost at a full queue, with a warning on stderr when any), then\n"
    "  total: duration=S wall=S speed=Xx\n"
    "with the part of the source played (from the --start position on), the\n"
    "wall time of the whole run and the speed against real time.\n"
    "Bytes of a video frame are its picture at the delivered size.\n"
    "With --subs, one line per subtitle track read comes before the total:\n"
    "  stream N subtitle: cues=COUNT first=S last=S\n"
    "(first and last cue start in seconds).\n"
    "On a terminal a progress bar shows position, duration and speed.\n"
    "\n"
    "options:\n"
    "  --packets       compressed packets instead of decoded frames (H.264\n"
    "                  and HEVC in start-code form)\n"
    "  --streams LIST  comma-separated stream indices to play instead of the\n"
    "                  selected video and audio: one video and one audio\n"
    "                  stream at most (a kind left out is not played)\n"
    "  --select LIST   change the selection first, e.g. video=0,audio=2 or\n"
    "                  subtitle=3 (the primary subtitle track) or subtitle2=4\n"
    "                  (the secondary one); a negative index selects none of\n"
    "                  that kind (video=-1 plays the audio alone). The streams\n"
    "                  chosen at open stay selected as well. An index that is\n"
    "                  not a stream of that kind fails (exit 1).\n"
    "  --start TIME    seek to TIME before playing: seconds (3.5, -1), MM:SS.mmm\n"
    "                  or HH:MM:SS.mmm. Accurate: the first sample of each\n"
    "                  stream is the first one at or after TIME. Not with\n"
    "                  FILE -: standard input cannot seek.\n"
    "  --fast          with --start, a fast seek: start at a key frame near\n"
    "                  TIME, dropping nothing (accurate when the configuration's\n"
    "                  \"general\":{\"fast_seek\":false})\n"
    "  --vf CHAIN      FFmpeg filter chain for every decoded video frame, e.g.\n"
    "                  hflip or scale=160:120; frames are filtered after the\n"
    "                  conversion to the output format. A chain FFmpeg cannot\n"
    "                  build stops the run with FFmpeg's reason (exit 2).\n"
    "  --af CHAIN      the same for decoded audio frames, e.g. volume=0.5\n"
    "  --subs          take the cues of the primary and the secondary subtitle\n"
    "                  track as playback reaches them and count them, losing\n"
    "                  no sample: a track of FILE is read only when a packet\n"
    "                  of it is queued, so the demuxer never runs ahead of the\n"
    "                  video and audio for it; what is left is read at the end\n"
    "  --external PATH with --subs, also read the subtitle file PATH as a\n"
    "                  track of its own (it becomes the primary selection\n"
    "                  unless --select names another), one cue ahead of\n"
    "                  playback\n"
    "  --lang L        with --external, the track's language\n"
    "  --config JSON   configuration text applied at open; JSON that does not\n"
    "                  parse is an error (exit 2). With --packets the tool adds\n"
    "                  one decoder thread per stream after it (nothing is\n"
    "                  decoded); a group of your own comes first and wins.\n"
    "  --write DIR     keep what was pulled in DIR (made when missing):\n"
    "                  H.264/HEVC packets as DIR/streamN.h264 or .hevc,\n"
    "                  decoded 16-bit audio as DIR/streamN.wav\n"
    "  --quiet         print only the summary lines\n"
    VORN_HOSTS_VERBOSE_HELP("       ")
    "\n"
    "Exit status: 0 success, 1 the file does not open, a selection or seek\n"
    "is refused, a pull fails, or --subs finds no subtitle track or cannot\n"
    "read the --external file, 2 a bad command line (a --streams index that\n"
    "is not video or audio, two of one kind in --streams, an unknown kind in\n"
    "--select, a bad TIME, --external without --subs, --start with FILE -,\n"
    "a --vf or --af chain that does not build).\n";

constexpr OptionDef kOptions[] = {
    {"--packets", false}, {"--streams", true},  {"--config", true}, {"--write", true}, {"--quiet", false},
    {"--start", true},    {"--fast", false},    {"--vf", true},     {"--af", true},    {"--select", true},
    {"--subs", false},    {"--external", true}, {"--lang", true}};

// The engine answers the new selection, which for a negative index is that
// index itself: only another answer is a refusal. Prints it and answers false.
bool apply_selections(vorn_engine* e, const std::vector<Selection>& selections) {
    for (const Selection& s : selections) {
        const bool is_secondary = s.kind == "subtitle2";
        const int rc = is_secondary ? vorn_set_subtitle_index(e, 1, s.index)
                                    : vorn_select_stream(e, s.kind.c_str(), s.index);
        if (rc == s.index) continue;
        if (rc == VORN_E_NOT_FOUND)
            print_error("play: --select %s=%d: stream %d is not %s %s stream", s.kind.c_str(), s.index,
                        s.index, s.kind == "audio" ? "an" : "a", is_secondary ? "subtitle" : s.kind.c_str());
        else
            print_error("play: --select %s=%d: refused (result %d)", s.kind.c_str(), s.index, rc);
        return false;
    }
    return true;
}

// 0, or the usage error's exit status.
int read_play_options(const Args& args, PlayOptions& o) {
    if (const int rc = expect_positionals(args, 1, 1, "FILE")) return rc;
    o.path = args.positional[0];
    o.is_stdin = std::string_view(o.path) == "-";
    o.name = o.is_stdin ? "standard input" : o.path;
    o.is_packet_mode = args.has("--packets");
    o.is_quiet = args.has("--quiet");
    o.is_fast = args.has("--fast");
    o.write_dir = args.value("--write");
    if (const char* list = args.value("--streams")) {
        const std::string why = parse_stream_list(list, o.indices);
        if (!why.empty()) return usage_error(*args.command, "%s", why.c_str());
    }
    if (const char* list = args.value("--select")) {
        const std::string why = parse_select_list(list, o.selections);
        if (!why.empty()) return usage_error(*args.command, "%s", why.c_str());
    }
    if (const char* text = args.value("--start")) {
        o.start_ticks = parse_time_ticks(text);
        if (!o.start_ticks)
            return usage_error(*args.command, "bad time '%s' for --start (%s)", text, kTimeForms);
        // Standard input is read forward once: there is nothing to seek in.
        if (o.is_stdin)
            return usage_error(*args.command, "--start needs a FILE that can seek, not standard input");
    }
    if (o.is_fast && !o.start_ticks) return usage_error(*args.command, "--fast needs --start");
    o.is_subs = args.has("--subs");
    o.external = args.value("--external");
    o.language = args.value("--lang");
    if (o.external && !o.is_subs) return usage_error(*args.command, "--external needs --subs");
    if (o.language && !o.external) return usage_error(*args.command, "--lang needs --external");
    o.user_json = args.value("--config");
    o.video_chain = args.value("--vf");
    o.audio_chain = args.value("--af");
    return 0;
}

// Opens the source and makes the selections, the external track first: the
// engine makes a new track the primary subtitle selection, which --select
// may then move back. 0, or the exit status; `external_index` is the
// external track's stream, or -1.
int open_source(const PlayOptions& o, Playback& p, int& external_index) {
    const std::string config = play_config(o.user_json, !o.is_packet_mode);
    p.engine = o.is_stdin ? open_stdin(config.c_str()) : open_media(o.path, config.c_str());
    if (!p.engine) return kExitFailure;
    vorn_engine* e = p.engine.get();
    if (!is_config_accepted(e, o.user_json)) return kExitUsage;
    external_index = -1;
    if (o.external) {
        external_index = vorn_add_external_subtitle(e, o.external, o.language);
        if (external_index < 0) {
            print_error("play: --external %s: %s", o.external, pull_failure(e, external_index).c_str());
            return kExitFailure;
        }
    }
    if (!apply_selections(e, o.selections)) return kExitFailure;
    return 0;
}

// The video and audio streams to play: those of --streams, else the
// selected ones. 0, or the exit status.
int choose_streams(const Args& args, PlayOptions& o, Playback& p) {
    vorn_engine* e = p.engine.get();
    const bool is_listed = !o.indices.empty();
    if (!is_listed) {
        for (const char* kind : {"video", "audio"})
            if (const int index = vorn_stream_selected(e, kind); index >= 0) o.indices.push_back(index);
        if (o.indices.empty()) {
            print_error("play: %s has no selected video or audio stream", o.name);
            return kExitFailure;
        }
    }
    const int stream_count = vorn_stream_count(e, "all");
    for (const int index : o.indices) {
        if (index >= stream_count)
            return usage_error(*args.command, "no stream %d (the file has %d)", index, stream_count);
        const std::string_view kind = vorn_stream_field(e, "all", index, "kind");
        if (kind != "video" && kind != "audio")
            return usage_error(*args.command, "stream %d is %.*s, not video or audio", index,
                               static_cast<int>(kind.size()), kind.data());
        PlayedStream s;
        s.index = index;
        s.is_video = kind == "video";
        // The engine plays its selection: one video and one audio stream.
        if (std::any_of(p.streams.begin(), p.streams.end(),
                        [&](const PlayedStream& other) { return other.is_video == s.is_video; }))
            return usage_error(*args.command, "--streams takes one %.*s stream at most",
                               static_cast<int>(kind.size()), kind.data());
        s.codec = vorn_stream_field(e, "all", index, "codec");
        // Selecting adds to the selection; the streams chosen at open stay
        // selected and only cost queue room. It also makes the stream the one
        // a seek is measured on (the video one, else the audio one).
        if (vorn_select_stream(e, s.is_video ? "video" : "audio", index) != index) {
            print_error("play: stream %d: cannot be selected", index);
            return kExitFailure;
        }
        p.streams.push_back(std::move(s));
    }
    if (is_listed) {
        for (const bool is_video : {true, false})
            if (std::none_of(p.streams.begin(), p.streams.end(),
                             [&](const PlayedStream& s) { return s.is_video == is_video; }))
                p.unplayed_kinds.push_back(is_video ? "video" : "audio");
    }
    if (o.is_packet_mode && !use_packets(e, "play", o.indices)) return kExitFailure;
    return 0;
}

// The tracks of --subs: the primary and secondary subtitle selections and
// the external track, in stream order. The engine sets the secondary only
// when asked, so the last subtitle2 of --select is what it holds. 0, or the
// exit status.
int choose_tracks(const PlayOptions& o, Playback& p, int external_index) {
    if (!o.is_subs) return 0;
    vorn_engine* e = p.engine.get();
    std::vector<int> wanted = {external_index, vorn_stream_selected(e, "subtitle")};
    for (const Selection& s : o.selections)
        if (s.kind == "subtitle2") wanted.push_back(s.index);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (const int index : wanted) {
        if (index < 0) continue;
        SubtitleTrack t;
        t.index = index;
        t.is_external = index == external_index;
        t.codec = vorn_stream_field(e, "all", index, "codec");
        p.tracks.push_back(std::move(t));
    }
    if (p.tracks.empty()) {
        print_error("play: --subs: %s has no selected subtitle stream", o.name);
        return kExitFailure;
    }
    return 0;
}

// Opens the source, makes the selections and works out the streams and
// subtitle tracks to play. 0, or the exit status.
int open_playback(const Args& args, PlayOptions& o, Playback& p) {
    int external_index = -1;
    if (const int rc = open_source(o, p, external_index)) return rc;
    if (const int rc = choose_streams(args, o, p)) return rc;
    return choose_tracks(o, p, external_index);
}

// Installs the filter chains and makes the --start seek. 0, or the exit status.
int start_playback(const PlayOptions& o, Playback& p) {
    vorn_engine* e = p.engine.get();
    // Set before the seek: the frame a seek primes is already filtered.
    if (o.video_chain && vorn_set_video_filter(e, o.video_chain) < 0) {
        print_error("play: --vf: the engine refused the chain");
        return kExitFailure;
    }
    if (o.audio_chain && vorn_set_audio_filter(e, o.audio_chain) < 0) {
        print_error("play: --af: the engine refused the chain");
        return kExitFailure;
    }
    if (o.start_ticks) {
        if (const int rc = seek_engine(e, *o.start_ticks, o.is_fast, &p.position_ticks); rc < 0) {
            print_error("play: seek: %s", pull_failure(e, rc).c_str());
            return kExitFailure;
        }
    }
    // A kind --streams leaves out is played by none: after the seek, which
    // is measured on the video as the engine selected it, the selection of
    // that kind becomes none, so the engine's loop no longer pulls it (the
    // stream stays selected and only costs queue room).
    for (const char* kind : p.unplayed_kinds) vorn_select_stream(e, kind, -1);
    p.duration_ticks = vorn_duration_ticks(e);
    return 0;
}

// Sets up the files of --write. 0, or the exit status.
int open_writers(const PlayOptions& o, Playback& p) {
    if (!o.write_dir) return 0;
    if (const std::string why = hosts::ensure_directory_exists(o.write_dir); !why.empty()) {
        print_error("play: --write %s: %s", o.write_dir, why.c_str());
        return kExitFailure;
    }
    for (PlayedStream& s : p.streams) {
        const std::string base = std::string(o.write_dir) + "/stream" + std::to_string(s.index);
        if (o.is_packet_mode && s.is_video && (s.codec == "h264" || s.codec == "hevc"))
            s.file = std::make_unique<StreamFile>(base + "." + s.codec, false);
        else if (!o.is_packet_mode && !s.is_video)
            s.file = std::make_unique<StreamFile>(base + ".wav", true);
        else
            print_error(
                "play: stream %d: %s %s are not written (--write keeps H.264/HEVC packets and "
                "decoded audio)",
                s.index, s.codec.c_str(), o.is_packet_mode ? "packets" : "frames");
    }
    return 0;
}

void print_header(const PlayOptions& o, const Playback& p) {
    if (o.is_quiet) return;
    std::printf("play: %s (%.3f s), %s\n", o.name, ticks_to_seconds(p.duration_ticks),
                o.is_packet_mode ? "packets" : "frames");
    if (o.start_ticks)
        std::printf("  start: %s s, %s seek, position %s s\n", seconds_text(*o.start_ticks).c_str(),
                    o.is_fast ? "fast" : "accurate", seconds_text(p.position_ticks).c_str());
    for (const PlayedStream& s : p.streams)
        std::printf("  stream %d: %s %s\n", s.index, s.is_video ? "video" : "audio", s.codec.c_str());
    for (const SubtitleTrack& t : p.tracks)
        std::printf("  stream %d: subtitle %s%s\n", t.index, t.codec.c_str(),
                    t.is_external ? " (external)" : "");
    std::fflush(stdout);
}

// Completes the files of --write. 0, or the exit status.
int close_writers(const PlayOptions& o, Playback& p) {
    for (const PlayedStream& s : p.streams) {
        if (!s.file) continue;
        if (!s.file->is_open()) {
            print_error("play: stream %d: nothing written to %s", s.index, s.file->path().c_str());
            continue;
        }
        if (!s.file->close()) {
            print_error("play: cannot write %s: %s", s.file->path().c_str(), std::strerror(errno));
            return kExitFailure;
        }
        if (!o.is_quiet)
            std::printf("wrote %s (%lld bytes)\n", s.file->path().c_str(),
                        static_cast<long long>(s.file->data_bytes()));
    }
    return 0;
}

// Real time is the part of the source that was played: its duration from
// where the seek landed; a source that does not know its duration is
// measured by the latest sample time seen.
int64_t played_media_ticks(const Playback& p) {
    int64_t media_ticks = p.duration_ticks;
    if (media_ticks <= 0)
        for (const PlayedStream& s : p.streams)
            media_ticks = std::max(media_ticks, s.samples ? s.last_ticks : 0);
    return std::max<int64_t>(0, media_ticks - std::max<int64_t>(0, p.position_ticks));
}

int run_play(const Args& args) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    PlayOptions o;
    Playback p;
    if (const int rc = read_play_options(args, o)) return rc;
    if (const int rc = open_playback(args, o, p)) return rc;
    if (const int rc = start_playback(o, p)) return rc;
    if (const int rc = open_writers(o, p)) return rc;
    print_header(o, p);
    if (const int rc = play_to_end(o, p)) return rc;
    if (const int rc = close_writers(o, p)) return rc;
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    print_play_summary(p.engine.get(), p.streams, p.tracks, played_media_ticks(p), wall_s);
    return kExitOk;
}

}  // namespace

const Command kPlayCommand = {
    .name = "play",
    .summary = "pull a file's video and audio to the end, as a player does",
    .usage = kUsage,
    .options = kOptions,
    .run = run_play,
};
