// vorn combine: the audio of one file and the video of another, remuxed into
// a new file by the engine.
#include <vorn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "engines.h"
#include "output.h"

#include "common/files.h"
#include "common/ffmpeg_log.h"

namespace {

constexpr const char kUsage[] =
    "usage: vorn combine AUDIO_FILE VIDEO_FILE OUT_FILE [--format NAME]\n"
    "\n"
    "Writes OUT_FILE with the video stream of VIDEO_FILE and the audio stream\n"
    "of AUDIO_FILE (note the order: audio first), each the one FFmpeg finds\n"
    "best in its file, copied as they are: nothing is decoded or encoded.\n"
    "The video comes first in OUT_FILE. The container is the one its name\n"
    "implies (.mkv, .mp4, .mov, .ts, ...) unless --format names one; OUT_FILE\n"
    "is replaced when it exists. Prints\n"
    "  combine: audio AUDIO_FILE + video VIDEO_FILE -> OUT_FILE\n"
    "  done: BYTES bytes in S s\n"
    "with the size of OUT_FILE and the time taken. On a terminal a line on\n"
    "stderr shows the megabytes written so far and the time while it runs.\n"
    "\n"
    "options:\n"
    "  --format NAME   the FFmpeg muxer to write with (matroska, mp4, mpegts,\n"
    "                  ...; 'ffmpeg -muxers' lists them)\n"
    VORN_HOSTS_VERBOSE_HELP("       ")
    "\n"
    "Exit status: 0 success, 1 an input does not open, AUDIO_FILE has no audio\n"
    "or VIDEO_FILE no video stream, FFmpeg has no such muxer or it cannot\n"
    "hold the two streams (OUT_FILE is then not left behind), or OUT_FILE\n"
    "cannot be written, 2 a bad command line (OUT_FILE the same file as an\n"
    "input).\n";

constexpr OptionDef kOptions[] = {{"--format", true}};

using Clock = std::chrono::steady_clock;

bool is_same_file(const char* a, const char* b) {
    struct stat info_a {};
    struct stat info_b {};
    return stat(a, &info_a) == 0 && stat(b, &info_b) == 0 && info_a.st_dev == info_b.st_dev &&
           info_a.st_ino == info_b.st_ino;
}

int64_t file_size(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The combine is one blocking call with no progress of its own. On a
// terminal it runs on a second thread (it needs no engine, so no engine is
// shared between threads) while this one shows what the output file has
// grown to, about ten times a second.
int combine_with_progress(const char* audio_path, const char* video_path, const char* out_path,
                          const char* format_name) {
    if (!isatty(STDERR_FILENO)) return vorn_combine(audio_path, video_path, out_path, format_name);
    std::mutex mutex;
    std::condition_variable done_changed;
    bool is_done = false;
    int rc = 0;
    std::thread worker([&] {
        const int result = vorn_combine(audio_path, video_path, out_path, format_name);
        const std::lock_guard lock(mutex);
        rc = result;
        is_done = true;
        done_changed.notify_one();
    });
    const Clock::time_point start = Clock::now();
    bool is_drawn = false;
    {
        std::unique_lock lock(mutex);
        while (!done_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return is_done; })) {
            std::fprintf(stderr, "\rcombining: %.1f MB written, %.1f s\x1b[K",
                         static_cast<double>(file_size(out_path)) / 1e6, seconds_since(start));
            is_drawn = true;
        }
    }
    worker.join();
    if (is_drawn) std::fputs("\r\x1b[K", stderr);
    return rc;
}

// vorn_combine answers one code for several causes; the inputs are opened
// again (only after a failure) to say which it was.
void explain_failure(int rc, const char* audio_path, const char* video_path, const char* out_path,
                     const char* format_name) {
    if (rc == VORN_E_CONTAINER || rc == VORN_E_NOT_FOUND) {
        // One decoder thread each: the streams are only counted.
        const std::string config = subs_config(nullptr);
        const EnginePtr audio = open_media(audio_path, config.c_str());
        const EnginePtr video = open_media(video_path, config.c_str());
        bool is_explained = !audio || !video;  // open_media said why
        if (audio && rc == VORN_E_NOT_FOUND && vorn_stream_count(audio.get(), "audio") == 0) {
            print_error("combine: no audio stream in %s", audio_path);
            is_explained = true;
        }
        if (video && rc == VORN_E_NOT_FOUND && vorn_stream_count(video.get(), "video") == 0) {
            print_error("combine: no video stream in %s", video_path);
            is_explained = true;
        }
        if (is_explained) return;
        // Both open, so it was the muxer: none by that name, or one that
        // cannot hold these two streams (a WAV or MP3 muxer, say).
        if (rc == VORN_E_CONTAINER) {
            if (format_name)
                print_error("combine: FFmpeg has no muxer '%s', or it cannot hold these streams",
                            format_name);
            else
                print_error(
                    "combine: FFmpeg has no muxer for %s, or it cannot hold these streams (name one with "
                    "--format)",
                    out_path);
            return;
        }
    }
    switch (rc) {
        case VORN_E_IO:
            print_error("combine: cannot write %s: %s", out_path, hosts::write_failure_reason(out_path).c_str());
            break;
        case VORN_E_NOT_FOUND:
            print_error("combine: no audio stream in %s or no video stream in %s", audio_path, video_path);
            break;
        case VORN_E_NOMEM:
            print_error("combine: out of memory");
            break;
        default:
            print_error("combine: failed (result %d)", rc);
            break;
    }
}

int run_combine(const Args& args) {
    if (const int rc = expect_positionals(args, {"AUDIO_FILE", "VIDEO_FILE", "OUT_FILE"})) return rc;
    const char* audio_path = args.positional[0];
    const char* video_path = args.positional[1];
    const char* out_path = args.positional[2];
    const char* format_name = args.value("--format");
    if (format_name && !*format_name) return usage_error(*args.command, "--format needs a muxer name");
    // Writing over an input while reading it would destroy what is read.
    for (const char* input : {audio_path, video_path})
        if (is_same_file(out_path, input))
            return usage_error(*args.command, "OUT_FILE %s is the input %s", out_path, input);

    // The combine takes no configuration: under --untrusted each input must
    // first open as the preset allows.
    if (is_untrusted_run()) {
        for (const char* input : {audio_path, video_path})
            if (!open_media(input, subs_config(nullptr).c_str())) return kExitFailure;
    }
    std::printf("combine: audio %s + video %s -> %s\n", audio_path, video_path, out_path);
    std::fflush(stdout);
    struct stat info {};
    const bool was_there = stat(out_path, &info) == 0;
    const Clock::time_point start = Clock::now();
    const int rc = combine_with_progress(audio_path, video_path, out_path, format_name);
    const double elapsed_s = seconds_since(start);
    if (rc < 0) {
        // A muxer that refuses the streams leaves the file it created; one
        // the user had is left alone.
        if (!was_there) std::remove(out_path);
        explain_failure(rc, audio_path, video_path, out_path, format_name);
        return kExitFailure;
    }
    std::printf("done: %lld bytes in %.3f s\n", static_cast<long long>(file_size(out_path)), elapsed_s);
    return kExitOk;
}

}  // namespace

const Command kCombineCommand = {
    .name = "combine",
    .summary = "remux the audio of one file and the video of another",
    .usage = kUsage,
    .options = kOptions,
    .run = run_combine,
};
