// vorn play: pull a file's video and audio to the end the way a player does,
// optionally keeping what was pulled and taking the subtitle cues beside
// them, and sum up what came out.
#include <vorn.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "engines.h"
#include "output.h"
#include "times.h"

#include "common/ffmpeg_log.h"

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

// The picture layouts the engine hands out, by the names vorn.h gives them
// (a decoder format the engine failed to convert, 10-bit 4:2:0 among them,
// is named here too). Any other shows as its number and counts no bytes.
// bytes_per_4_pixels: 4:2:0 8-bit 6, 4:2:0 16-bit words 12, BGRA 16.
struct PixelFormatInfo {
    int32_t value;
    const char* name;
    int bytes_per_4_pixels;
};
constexpr int32_t kPixelFormatYuv420p10 = 62;  // FFmpeg's yuv420p10le: not converted
constexpr PixelFormatInfo kPixelFormats[] = {
    {VORN_PIX_FMT_YUV420P, "yuv420p", 6}, {VORN_PIX_FMT_YUVJ420P, "yuvj420p", 6},
    {VORN_PIX_FMT_NV12, "nv12", 6},       {VORN_PIX_FMT_BGRA, "bgra", 16},
    {kPixelFormatYuv420p10, "yuv420p10le", 12}, {VORN_PIX_FMT_P010, "p010le", 12},
};

const PixelFormatInfo* find_pixel_format(int32_t value) {
    for (const PixelFormatInfo& info : kPixelFormats)
        if (info.value == value) return &info;
    return nullptr;
}

// AVSampleFormat names by value (libavutil/samplefmt.h; the values are ABI).
constexpr const char* kSampleFormatNames[] = {"u8",   "s16",  "s32",  "flt",  "dbl", "u8p",
                                              "s16p", "s32p", "fltp", "dblp", "s64", "s64p"};
constexpr int32_t kSampleFormatS16 = VORN_SAMPLE_FMT_S16;

std::string sample_format_name(int32_t value) {
    if (value >= 0 && value < static_cast<int32_t>(std::size(kSampleFormatNames)))
        return kSampleFormatNames[value];
    return "sample_fmt_" + std::to_string(value);
}

// What a sample looked like, to list each distinct one once.
struct SampleFormat {
    bool is_packet = false;
    int32_t format = 0;  // pixel or sample format
    int32_t size_a = 0;  // video: width; audio: channels
    int32_t size_b = 0;  // video: height; audio: sample rate
    bool operator==(const SampleFormat&) const = default;
};

SampleFormat format_of(const vorn_sample& s, bool is_video) {
    if (s.is_packet) return {true, 0, 0, 0};
    if (is_video) return {false, s.pix_fmt, s.width, s.height};
    return {false, s.sample_fmt, s.channels, s.sample_rate};
}

std::string describe_format(const SampleFormat& f, bool is_video, const std::string& codec) {
    if (f.is_packet) return codec + " packets";
    if (is_video) {
        const PixelFormatInfo* info = find_pixel_format(f.format);
        const std::string name = info ? info->name : "pix_fmt_" + std::to_string(f.format);
        return name + " " + std::to_string(f.size_a) + "x" + std::to_string(f.size_b);
    }
    return sample_format_name(f.format) + " " + std::to_string(f.size_a) + "ch " + std::to_string(f.size_b) +
           "Hz";
}

// Bytes a sample carries: packets and audio say so themselves; a video frame
// counts its picture at the delivered size (scaled up to a multiple of 4).
int64_t sample_bytes(const vorn_sample& s) {
    if (s.is_packet || s.size > 0) return s.size;
    const PixelFormatInfo* info = find_pixel_format(s.pix_fmt);
    if (!info) return 0;
    return static_cast<int64_t>(s.width) * s.height * info->bytes_per_4_pixels / 4;
}

// One file of --write: packet bytes as they come (start-code video, which
// players open as a raw .h264/.hevc stream), or interleaved 16-bit audio in
// a WAV file whose sizes are filled in when it is closed. Samples go out in
// the order the engine hands them, the host's own: little-endian, as WAV
// wants, on every platform the engine is built for.
class StreamFile {
  public:
    enum class Result { kOk, kIoError, kStopped };

    StreamFile(std::string path, bool is_wav) : path_(std::move(path)), is_wav_(is_wav) {}
    ~StreamFile() {
        if (file_) std::fclose(file_);
    }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    const std::string& path() const { return path_; }
    int64_t data_bytes() const { return data_bytes_; }
    bool is_stopped() const { return is_stopped_; }

    // kStopped (once) when a WAV file cannot take this sample: not 16-bit
    // interleaved, or another layout than its first sample. The file keeps
    // what it had; later samples are skipped.
    Result write(const vorn_sample& s) {
        if (is_stopped_) return Result::kOk;
        if (is_wav_) {
            const bool fits = s.sample_fmt == kSampleFormatS16 && s.channels > 0 && s.sample_rate > 0 &&
                              (!file_ || (s.channels == channels_ && s.sample_rate == sample_rate_));
            if (!fits) {
                is_stopped_ = true;
                return Result::kStopped;
            }
        }
        if (!file_) {
            file_ = std::fopen(path_.c_str(), "wb");
            if (!file_) return Result::kIoError;
            if (is_wav_) {
                channels_ = s.channels;
                sample_rate_ = s.sample_rate;
                if (!write_wav_header()) return Result::kIoError;
            }
        }
        if (s.size > 0 &&
            std::fwrite(s.data, 1, static_cast<size_t>(s.size), file_) != static_cast<size_t>(s.size))
            return Result::kIoError;
        data_bytes_ += s.size;
        return Result::kOk;
    }

    // Opened by the first sample written: a stream that gave none has no
    // file (a WAV header needs the layout of a sample).
    bool is_open() const { return file_ != nullptr; }

    // Fills in the WAV sizes and closes. False on an I/O error.
    bool close() {
        if (!file_) return true;
        bool is_written = !is_wav_ || (std::fseek(file_, 0, SEEK_SET) == 0 && write_wav_header());
        is_written = std::fclose(file_) == 0 && is_written;
        file_ = nullptr;
        return is_written;
    }

  private:
    // 44-byte PCM header. The sizes are 32-bit: a longer recording keeps
    // them at their largest value, which players take as "to the end".
    bool write_wav_header() {
        constexpr int64_t kMaxSize = 0xffffffff;
        const uint32_t data = static_cast<uint32_t>(std::min(data_bytes_, kMaxSize - 36));
        uint8_t header[44];
        fill_wav_header(header, static_cast<uint32_t>(channels_), static_cast<uint32_t>(sample_rate_), data);
        return std::fwrite(header, 1, sizeof header, file_) == sizeof header;
    }

    std::string path_;
    bool is_wav_;
    std::FILE* file_ = nullptr;
    bool is_stopped_ = false;
    int32_t channels_ = 0;
    int32_t sample_rate_ = 0;
    int64_t data_bytes_ = 0;
};

struct PlayedStream {
    int index = -1;
    bool is_video = false;
    std::string codec;
    int64_t samples = 0;
    int64_t bytes = 0;
    int64_t first_ticks = 0;
    int64_t last_ticks = 0;
    std::vector<SampleFormat> formats;
    std::unique_ptr<StreamFile> file;

    void count(const vorn_sample& s) {
        if (samples == 0) first_ticks = s.pts_ticks;
        last_ticks = s.pts_ticks;
        ++samples;
        bytes += sample_bytes(s);
        const SampleFormat f = format_of(s, is_video);
        if (formats.empty() || !(formats.back() == f)) {
            if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
        }
    }
};

// "0,3" -> {0, 3}. Answers an empty text when the list reads, else why not.
std::string parse_stream_list(const char* text, std::vector<int>& indices) {
    const std::string_view list(text);
    size_t at = 0;
    while (true) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view item = list.substr(at, comma - at);
        if (item.empty() || item.size() > 6 || item.find_first_not_of("0123456789") != std::string_view::npos)
            return "bad stream index '" + std::string(item) + "' in --streams";
        const int index = std::stoi(std::string(item));
        if (std::find(indices.begin(), indices.end(), index) != indices.end())
            return "stream " + std::to_string(index) + " given twice in --streams";
        indices.push_back(index);
        if (comma == list.size()) return "";
        at = comma + 1;
    }
}

// The directory of --write, made when missing. Prints the error and answers
// false when it cannot be had.
bool ensure_directory(const char* dir) {
    struct stat info {};
    if (stat(dir, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        print_error("play: --write %s: not a directory", dir);
        return false;
    }
    if (mkdir(dir, 0777) == 0) return true;
    print_error("play: --write %s: %s", dir, std::strerror(errno));
    return false;
}

// One subtitle track of --subs and the cues it gave.
struct SubtitleTrack {
    int index = -1;
    bool is_external = false;
    std::string codec;
    int64_t cues = 0;
    int64_t first_ticks = 0;
    int64_t last_ticks = 0;
    // An external track whose next cue was not there: its file has ended,
    // or the end of the main input marked it ended too. Asked again only at
    // the end, after a flush.
    bool is_waiting = false;

    void count(const vorn_sub_cue& cue) {
        if (cues == 0) first_ticks = cue.start_ticks;
        last_ticks = cue.start_ticks;
        ++cues;
    }
};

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

// --select video=N,audio=M,subtitle=K,subtitle2=L: the selections to make,
// in the order given.
struct Selection {
    std::string kind;
    int index;
};

// Answers an empty text when the list reads, else why not.
std::string parse_select_list(const char* text, std::vector<Selection>& selections) {
    const std::string_view list(text);
    size_t at = 0;
    while (true) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string_view item = list.substr(at, comma - at);
        const size_t equals = item.find('=');
        const std::string_view kind = item.substr(0, equals);
        if (kind != "video" && kind != "audio" && kind != "subtitle" && kind != "subtitle2")
            return "unknown stream kind '" + std::string(kind) +
                   "' in --select (video, audio, subtitle or subtitle2)";
        const std::string_view number = equals == std::string_view::npos ? "" : item.substr(equals + 1);
        const bool is_negative = !number.empty() && number.front() == '-';
        const std::string_view digits = number.substr(is_negative ? 1 : 0);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return "bad index '" + std::string(number) + "' for " + std::string(kind) + " in --select";
        if (std::any_of(selections.begin(), selections.end(),
                        [&](const Selection& s) { return s.kind == kind; }))
            return std::string(kind) + " given twice in --select";
        const int index = std::stoi(std::string(digits));
        selections.push_back({std::string(kind), is_negative ? -index : index});
        if (comma == list.size()) return "";
        at = comma + 1;
    }
}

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

// The cues of a track of the main input whose packets are queued already.
// Asking for a track with nothing queued would make the engine demux ahead
// for it, and the video and audio packets read on the way would be dropped
// at full queues; so only what the queue holds is asked for.
int take_queued_cues(vorn_engine* e, SubtitleTrack& t) {
    vorn_sub_cue cue{};
    int32_t counts[2] = {0, 0};
    while (vorn_buffer_status(e, t.index, counts) == VORN_OK && counts[0] > 0) {
        const int rc = vorn_next_subtitle(e, t.index, &cue);
        if (rc != VORN_OK) return rc;
        t.count(cue);
    }
    return VORN_OK;
}

// An external track is read from its own file and has no queue to watch:
// it is kept one cue ahead of playback, the next cue fetched once the last
// one fetched is due.
int take_external_cues(vorn_engine* e, SubtitleTrack& t, int64_t now_ticks) {
    vorn_sub_cue cue{};
    while (!t.is_waiting && (t.cues == 0 || t.last_ticks <= now_ticks)) {
        const int rc = vorn_next_subtitle(e, t.index, &cue);
        if (rc < 0) return rc;
        if (rc == VORN_EOF) {
            t.is_waiting = true;
            break;
        }
        t.count(cue);
    }
    return VORN_OK;
}

// After the video and audio: whatever each track still has. The end of the
// main input marks every stream ended, external tracks included, so an
// external track is flushed first to read its own file to its end.
int drain_cues(vorn_engine* e, SubtitleTrack& t) {
    if (t.is_external) {
        if (const int rc = vorn_flush(e, t.index); rc < 0) return rc;
    }
    vorn_sub_cue cue{};
    while (true) {
        const int rc = vorn_next_subtitle(e, t.index, &cue);
        if (rc == VORN_EOF) return VORN_OK;
        if (rc < 0) return rc;
        t.count(cue);
    }
}

// What the command line asks of a run, read and checked before anything opens.
struct PlayOptions {
    const char* path = nullptr;
    const char* name = nullptr;  // how messages call the source
    bool is_stdin = false;       // FILE is "-"
    bool is_packet_mode = false;
    bool is_quiet = false;
    bool is_fast = false;
    bool is_subs = false;
    const char* write_dir = nullptr;
    const char* external = nullptr;
    const char* language = nullptr;
    const char* user_json = nullptr;
    const char* video_chain = nullptr;
    const char* audio_chain = nullptr;
    std::vector<int> indices;
    std::vector<Selection> selections;
    std::optional<int64_t> start_ticks;
};

// The engine and what is played from it.
struct Playback {
    EnginePtr engine;
    std::vector<PlayedStream> streams;
    std::vector<SubtitleTrack> tracks;
    int64_t position_ticks = 0;  // where the --start seek landed
    int64_t duration_ticks = 0;
    std::vector<const char*> unplayed_kinds;  // kinds --streams leaves out
};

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

// Opens the source, makes the selections and works out the streams and
// subtitle tracks to play. 0, or the exit status.
int open_playback(const Args& args, PlayOptions& o, Playback& p) {
    const std::string config = play_config(o.user_json, !o.is_packet_mode);
    p.engine = o.is_stdin ? open_stdin(config.c_str()) : open_media(o.path, config.c_str());
    if (!p.engine) return kExitFailure;
    vorn_engine* e = p.engine.get();
    if (!is_config_accepted(e, o.user_json)) return kExitUsage;
    // Before the selections: the engine makes a new track the primary
    // subtitle selection, which --select may then move back.
    int external_index = -1;
    if (o.external) {
        external_index = vorn_add_external_subtitle(e, o.external, o.language);
        if (external_index < 0) {
            print_error("play: --external %s: %s", o.external, pull_failure(e, external_index).c_str());
            return kExitFailure;
        }
    }
    if (!apply_selections(e, o.selections)) return kExitFailure;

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

    // The primary and secondary subtitle selections and the external track,
    // in stream order. The engine sets the secondary only when asked, so the
    // last subtitle2 of --select is what it holds.
    if (o.is_subs) {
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
    }
    return 0;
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
    if (!ensure_directory(o.write_dir)) return kExitFailure;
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

// Pulls every stream to its end, the one furthest behind first, taking the
// subtitle cues on the way and writing the --write files. 0, or the exit
// status.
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
        if (next->file) {
            switch (next->file->write(sample)) {
                case StreamFile::Result::kOk:
                    break;
                case StreamFile::Result::kStopped:
                    if (bar) bar->finish();
                    print_error(
                        "play: stream %d: %s stops here: the audio is not 16-bit interleaved or "
                        "changed layout at %.3f s",
                        next->index, next->file->path().c_str(), ticks_to_seconds(sample.pts_ticks));
                    break;
                case StreamFile::Result::kIoError:
                    if (bar) bar->finish();
                    print_error("play: cannot write %s: %s", next->file->path().c_str(),
                                std::strerror(errno));
                    return kExitFailure;
            }
        }
    }
    for (SubtitleTrack& t : p.tracks)
        if (const int rc = drain_cues(e, t); rc < 0) return fail_track(t, rc);
    if (bar) bar->finish();
    return 0;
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
