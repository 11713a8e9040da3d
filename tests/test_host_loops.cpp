// Ordinary host loops lose nothing. With the default configuration, on two
// cores and on all of them, every video frame, every audio sample and every
// cue that ffprobe finds in a clip reaches a host that pulls video and audio
// furthest behind first and asks for cues either after each sample or only
// when one is queued, and no packet is counted as lost; so do music with a
// cover picture (the picture counted too) and containers that interleave
// coarsely (Ogg, AVI and MP4 in 2 s chunks). After an accurate seek into a
// long GOP, or into an MPEG-TS whose sound starts after its picture,
// everything from the target on arrives; so does every sample to a host that
// pulls in runs (many video samples, then many audio samples) across streams
// that start apart; and a host that pulls only video
// gets all of it while the audio it never takes stays within the queue
// budget. The loop is vorn_next_any, checked for its order on the way, and
// the call answers its end, its refusal and a fresh start after a seek.
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using vt::Engine;

namespace {

constexpr int64_t kTicksPerMs = 10000;

// ---- what ffprobe lists ------------------------------------------------------

// One clip as ffprobe sees it, with every time in ticks on the engine's
// timeline: every time less the picture's start (else the sound's; a cover
// picture has no timeline), the one zero of all streams of the input. A
// cover's one frame, which ffprobe gives no time, is expected at that zero.
struct Probe {
    std::map<int, std::vector<int64_t>> frame_ticks;  // video and audio frames, by stream index
    std::map<int, std::vector<int>> frame_samples;    // audio: samples of each frame
    std::map<int, std::vector<int64_t>> cue_ticks;    // subtitle packets that carry a cue
    std::map<int, int> packets;                       // packets of every stream
    int counted_video_frames = -1;                    // -count_frames of v:0
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    return fields;
}

// ffprobe prints seconds with six decimals: microseconds, exact in ticks.
bool parse_ticks(const std::string& seconds, int64_t* ticks) {
    if (seconds.empty() || seconds == "N/A") return false;
    *ticks = std::llround(std::stod(seconds) * 1e7);
    return true;
}

bool parse_int(const std::string& text, int* value) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The non-empty lines ffprobe prints for `args` on the clip.
std::vector<std::string> ffprobe(const std::string& args, const std::string& path) {
    return vt::lines_of(vt::run("ffprobe -v error " + args + " " + vt::quoted(path)));
}

Probe probe_clip(const std::string& path) {
    Probe p;
    std::map<int, std::string> codec, type;
    std::map<int, int64_t> start;
    std::map<int, bool> is_cover;
    for (const auto& line : ffprobe("-show_entries stream=index,codec_name,codec_type,start_time"
                                    ":stream_disposition=attached_pic -of csv=p=0",
                                    path)) {
        const auto f = split(line);
        int index = 0;
        if (f.size() < 5 || !parse_int(f[0], &index)) continue;
        codec[index] = f[1];
        type[index] = f[2];
        int64_t t = 0;
        start[index] = parse_ticks(f[3], &t) ? t : 0;
        is_cover[index] = f[4] == "1";
    }
    // The input's zero: the picture's start, else the sound's.
    const auto first_of = [&](const char* kind) {
        for (const auto& [index, t] : type)
            if (t == kind && !is_cover[index]) return index;
        return -1;
    };
    const int picture = first_of("video") >= 0 ? first_of("video") : first_of("audio");
    const int64_t zero = picture >= 0 ? start[picture] : 0;
    // Frames as the decoders give them: "frame,TYPE,INDEX,TIME[,SAMPLES]".
    const char* frames =
        "-show_entries frame=media_type,stream_index,best_effort_timestamp_time,nb_samples -of csv";
    for (const auto& line : ffprobe(frames, path)) {
        const auto f = split(line);
        int index = 0, samples = 0;
        int64_t t = 0;
        if (f.size() < 4 || f[0] != "frame" || !parse_int(f[2], &index)) continue;
        if (f[1] != "video" && f[1] != "audio") continue;
        if (!parse_ticks(f[3], &t)) {
            if (!is_cover[index]) continue;
            t = zero;
        }
        p.frame_ticks[index].push_back(t - zero);
        if (f[1] == "audio")
            p.frame_samples[index].push_back(f.size() > 4 && parse_int(f[4], &samples) ? samples : 0);
    }
    // Packets: "INDEX,TIME,SIZE". mov_text ends each cue with an empty
    // packet (two bytes of text length 0), which decodes to no cue.
    for (const auto& line : ffprobe("-show_entries packet=stream_index,pts_time,size -of csv=p=0", path)) {
        const auto f = split(line);
        int index = 0, size = 0;
        int64_t t = 0;
        if (f.size() < 3 || !parse_int(f[0], &index) || !parse_int(f[2], &size)) continue;
        ++p.packets[index];
        if (type[index] != "subtitle" || !parse_ticks(f[1], &t)) continue;
        const int empty = codec[index] == "mov_text" ? 2 : 0;
        if (size > empty) p.cue_ticks[index].push_back(t - zero);
    }
    const auto counted =
        ffprobe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0", path);
    if (counted.empty() || !parse_int(counted[0], &p.counted_video_frames)) p.counted_video_frames = -1;
    return p;
}

// ffprobe runs once per clip, however many cases play it.
const Probe& probed(const std::string& path) { return vt::once_per<Probe>(path, probe_clip); }

// ---- what the host gets ----------------------------------------------------------

struct Delivered {
    std::vector<int64_t> video_ticks;
    std::vector<int64_t> audio_ticks;
    int64_t audio_samples = 0;
    std::map<int, std::vector<int64_t>> cue_ticks;  // by stream index
    int32_t audio_queue_max = 0;                    // video-only host: the untaken audio's queue
    double audio_queue_max_seconds = 0.0;           // ... the most time it ever held
    int32_t audio_bound_max = 0;
};

void take_cue(Delivered& d, const vorn_sub_cue& cue) {
    d.cue_ticks[cue.stream_index].push_back(cue.start_ticks);
}

// Pulls the selected video and audio to their ends with vorn_next_any, the
// one whose last sample is furthest behind first; `after_pull` runs after
// every sample. Each sample must name its stream, one of the two selected.
template <typename AfterPull>
Delivered play_furthest_behind(vorn_engine* e, AfterPull after_pull) {
    Delivered d;
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    // The order the call must keep: the stream with the lower last time
    // (one not pulled yet lowest of all), the video on a tie; a stream
    // passed over for the other has ended and never comes again.
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {v < 0, a < 0};
    vorn_sample s;
    int index = -2;
    int rc = VORN_OK;
    while ((rc = vorn_next_any(e, &index, &s)) == VORN_OK) {
        EXPECT_EQ(index, s.stream_index);
        const int w = index == v ? 0 : 1;
        const int due = ended[0] ? 1 : ended[1] ? 0 : last[0] <= last[1] ? 0 : 1;
        EXPECT_FALSE(ended[w]) << "stream " << index << " came again after it ended";
        if (w != due) ended[due] = true;
        last[w] = s.pts_ticks;
        if (index == v) {
            d.video_ticks.push_back(s.pts_ticks);
        } else {
            EXPECT_EQ(index, a) << "a sample of a stream not selected";
            d.audio_ticks.push_back(s.pts_ticks);
            d.audio_samples += s.nb_samples;
        }
        after_pull(d);
    }
    EXPECT_EQ(rc, VORN_EOF);
    EXPECT_EQ(index, -1);
    return d;
}

// One call for any selected track after every sample, then what is left.
Delivered any_cue_after_each_sample(vorn_engine* e) {
    vorn_sub_cue cue;
    Delivered d = play_furthest_behind(e, [&](Delivered& got) {
        if (vorn_next_subtitle(e, -1, &cue) == VORN_OK) take_cue(got, cue);
    });
    while (vorn_next_subtitle(e, -1, &cue) == VORN_OK) take_cue(d, cue);
    return d;
}

// The README's loop: a container track is asked only while a packet is
// queued for it, and drained by index at the end of the input.
Delivered queued_cues_only(vorn_engine* e, const std::vector<int>& tracks) {
    vorn_sub_cue cue;
    Delivered d = play_furthest_behind(e, [&](Delivered& got) {
        for (const int k : tracks) {
            int32_t counts[2] = {0, 0};
            while (vorn_buffer_status(e, k, counts) == VORN_OK && counts[0] > 0 &&
                   vorn_next_subtitle(e, k, &cue) == VORN_OK)
                take_cue(got, cue);
        }
    });
    for (const int k : tracks) {
        while (vorn_next_subtitle(e, k, &cue) == VORN_OK) take_cue(d, cue);
    }
    return d;
}

// The time a queue holds, from its head to its newest packet by decoding
// time (as the engine measures its budget).
double queued_seconds(const vorn_stream& s) {
    if (s.packets.count < 2) return 0.0;
    const AVPacket* head = s.packets.at(0);
    const AVPacket* tail = s.packets.at(s.packets.count - 1);
    const int64_t from = head->dts != AV_NOPTS_VALUE ? head->dts : head->pts;
    const int64_t to = tail->dts != AV_NOPTS_VALUE ? tail->dts : tail->pts;
    return static_cast<double>(to - from) * av_q2d(s.st->time_base);
}

// A host that fills a picture queue, then a sound buffer: kVideoRun video
// samples, then kAudioRun audio samples, each run by vorn_next_sample on its
// own stream, over and over until both ended (a run of an ended stream is
// empty); any cue is asked for after each sample. Each run covers about
// 1.2 s, more than the distance between the streams' starts in the clips it
// plays, so one stream's packets queue up while the host is on the other.
constexpr int kVideoRun = 30;  // 1.2 s at 25 fps
constexpr int kAudioRun = 56;  // 1.19 s of AAC at 48 kHz, 1.3 s at 44.1 kHz

Delivered runs(vorn_engine* e) {
    Delivered d;
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    bool ended[2] = {v < 0, a < 0};
    vorn_sample s;
    vorn_sub_cue cue;
    for (int cycle = 0; cycle < 10000 && (!ended[0] || !ended[1]); ++cycle) {
        for (const int w : {0, 1}) {
            const int stream = w == 0 ? v : a;
            for (int i = 0; i < (w == 0 ? kVideoRun : kAudioRun) && !ended[w]; ++i) {
                const int rc = vorn_next_sample(e, stream, &s);
                if (rc != VORN_OK) {
                    EXPECT_EQ(rc, VORN_EOF) << "stream " << stream << ": " << vorn_last_error(e);
                    ended[w] = true;
                    break;
                }
                EXPECT_EQ(s.stream_index, stream);
                if (w == 0) {
                    d.video_ticks.push_back(s.pts_ticks);
                } else {
                    d.audio_ticks.push_back(s.pts_ticks);
                    d.audio_samples += s.nb_samples;
                }
                if (vorn_next_subtitle(e, -1, &cue) == VORN_OK) take_cue(d, cue);
            }
        }
    }
    while (vorn_next_subtitle(e, -1, &cue) == VORN_OK) take_cue(d, cue);
    return d;
}

// Only video is pulled; the selected audio is never taken, and its queue is
// watched after every frame against the bound the engine gives it then and
// the queue budget.
Delivered video_only(vorn_engine* e) {
    Delivered d;
    const int v = vorn_stream_selected(e, "video"), a = vorn_stream_selected(e, "audio");
    const vorn_stream* audio = vorn_stream_at(e, a);
    vorn_sample s;
    while (vorn_next_sample(e, v, &s) == VORN_OK) {
        d.video_ticks.push_back(s.pts_ticks);
        int32_t counts[2] = {0, 0};
        if (!audio || vorn_buffer_status(e, a, counts) != VORN_OK) continue;
        const int32_t bound = vorn_queue_bound(e, audio);
        d.audio_queue_max = std::max(d.audio_queue_max, counts[0]);
        d.audio_bound_max = std::max(d.audio_bound_max, bound);
        d.audio_queue_max_seconds = std::max(d.audio_queue_max_seconds, queued_seconds(*audio));
    }
    return d;
}

// ---- comparing -----------------------------------------------------------------------

struct Gap {
    size_t missing = 0;
    int64_t first_ms = 0;  // the earliest expected time nothing was delivered for
};

// Pairs the expected times with the delivered ones (both sorted, 1 ms apart
// at most: ffprobe prints microseconds, the engine truncates to ticks).
Gap missing_times(std::vector<int64_t> want, std::vector<int64_t> got) {
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    Gap g;
    size_t j = 0;
    for (const int64_t w : want) {
        while (j < got.size() && got[j] < w - kTicksPerMs) ++j;
        if (j < got.size() && got[j] <= w + kTicksPerMs) {
            ++j;
            continue;
        }
        if (g.missing++ == 0) g.first_ms = w / kTicksPerMs;
    }
    return g;
}

// Every expected time was delivered, and nothing else was.
void expect_every_time(const char* what, const std::vector<int64_t>& want, const std::vector<int64_t>& got) {
    const Gap g = missing_times(want, got);
    EXPECT_TRUE(g.missing == 0 && got.size() == want.size())
        << what << ": delivered " << got.size() << " of " << want.size() << "; " << g.missing
        << " missing, the first at " << g.first_ms << " ms";
}

template <typename Keep>
std::vector<int64_t> kept(const std::vector<int64_t>& ticks, Keep keep) {
    std::vector<int64_t> out;
    std::copy_if(ticks.begin(), ticks.end(), std::back_inserter(out), keep);
    return out;
}

// ---- cores -------------------------------------------------------------------------------

enum class Cores { Two, All };

// FFmpeg's automatic decoder thread count follows the calling thread's CPU
// affinity when a decoder opens (and its threads inherit it), so the mask is
// set before the engine opens and put back after it closed.
class CpuMask {
  public:
    explicit CpuMask(Cores cores) {
        CPU_ZERO(&saved_);
        is_saved_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        is_set_ = is_saved_;
        if (!is_saved_ || cores == Cores::All) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++n;
            }
        }
        is_set_ = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~CpuMask() {
        if (is_saved_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    CpuMask(const CpuMask&) = delete;
    CpuMask& operator=(const CpuMask&) = delete;
    bool is_set() const { return is_set_; }

  private:
    cpu_set_t saved_;
    bool is_saved_ = false;
    bool is_set_ = false;
};

// ---- the table -----------------------------------------------------------------------------

enum class Loop { AnyCueAfterEachSample, QueuedCuesOnly, SeekIntoGop, VideoOnly, Runs };

struct Clip {
    const char* name;
    const char* file;
    int second_track = -1;     // a subtitle stream to select as the secondary track, or -1
    int64_t seek_ticks = 0;    // where SeekIntoGop goes
};

// The seek lands in the middle of loops_gop10.mkv's second GOP (key frames
// at 0, 10 and 20 s).
const Clip kNoSubs{"NoSubs", "loops_nosubs.mp4"};
const Clip kSparse{"SparseMovText", "loops_sparse.mp4"};
const Clip kGop10{"Gop10", "loops_gop10.mkv", -1, 15 * 10000000LL};
const Clip kTwoTracks{"TwoTracks", "subs_host.mkv", 3};
const Clip kHevc1080{"Hevc1080p60Opus", "loops_hevc1080.mkv"};
// Music with a cover picture: the picture is the selected video stream.
const Clip kCoverPngMp3{"CoverPngMp3", "cover_png.mp3"};
const Clip kCoverJpgMp3{"CoverJpgMp3", "cover_jpg.mp3"};
const Clip kCoverPngFlac{"CoverPngFlac", "cover_png.flac"};
const Clip kCoverJpgFlac{"CoverJpgFlac", "cover_jpg.flac"};
const Clip kCoverJpgM4a{"CoverJpgM4a", "cover_jpg.m4a"};
const Clip kCoverPngM4a{"CoverPngM4a", "cover_png.m4a"};
// Coarse interleaving: Ogg pages, 2 s chunks of AVI and MP4.
const Clip kOgg{"OggVp8Vorbis", "small.ogg"};
const Clip kChunkedAvi{"ChunkedAvi", "chunks.avi"};
const Clip kChunkedMp4{"ChunkedMp4", "chunks.mp4"};
// Audio 1 s after the picture, one GOP: a seek to 1.5 s decodes the
// picture from 0 while the sound from 1 s on is read.
const Clip kLateAudioTs{"LateAudioTs", "late_audio.ts", -1, 15 * 1000000LL};
// Streams that start apart: the sound 1 s after the picture in Matroska,
// the picture 0.5 s after the sound in MP4 (an empty edit).
const Clip kLateAudioMkv{"LateAudioMkv", "clock_late_audio.mkv"};
const Clip kLateVideoMp4{"LateVideoMp4", "clock_late_video.mp4"};

struct Case {
    Loop loop;
    Clip clip;
    Cores cores;
    std::string name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* loop_name(Loop l) {
    switch (l) {
        case Loop::AnyCueAfterEachSample:
            return "AnyCueAfterEachSample";
        case Loop::QueuedCuesOnly:
            return "QueuedCuesOnly";
        case Loop::SeekIntoGop:
            return "SeekIntoGop";
        case Loop::VideoOnly:
            return "VideoOnly";
        case Loop::Runs:
            return "Runs";
    }
    return "";
}

std::vector<Case> all_cases() {
    const std::vector<Clip> every = {kNoSubs, kSparse, kGop10, kTwoTracks, kHevc1080};
    std::vector<Clip> users = every;  // and media as users have it
    for (const Clip& c : {kCoverPngMp3, kCoverJpgMp3, kCoverPngFlac, kCoverJpgFlac, kCoverJpgM4a, kCoverPngM4a, kOgg,
                          kChunkedAvi, kChunkedMp4, kLateAudioTs})
        users.push_back(c);
    const std::vector<std::pair<Loop, std::vector<Clip>>> plays = {
        {Loop::AnyCueAfterEachSample, users},
        {Loop::QueuedCuesOnly, users},
        {Loop::SeekIntoGop, {kGop10, kLateAudioTs}},
        {Loop::VideoOnly, every},
        {Loop::Runs, {kLateAudioTs, kLateAudioMkv, kLateVideoMp4, kTwoTracks, kChunkedAvi}},
    };
    std::vector<Case> cases;
    for (const auto& [loop, clips] : plays) {
        for (const Clip& clip : clips) {
            for (const Cores cores : {Cores::Two, Cores::All}) {
                cases.push_back({loop, clip, cores,
                                 std::string(loop_name(loop)) + "_" + clip.name +
                                     (cores == Cores::Two ? "_2cores" : "_allcores")});
            }
        }
    }
    return cases;
}

class HostLoops : public ::testing::TestWithParam<Case> {};

TEST_P(HostLoops, EverySampleArrives) {
    const Case& c = GetParam();
    NEED_CLIP(c.clip.file);
    const std::string path = vt::media(c.clip.file);
    const Probe& want = probed(path);  // before the mask changes: ffprobe inherits it

    const CpuMask mask(c.cores);
    ASSERT_TRUE(mask.is_set());
    Engine e(vorn_open_path(path.c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    std::vector<int> tracks;
    if (const int primary = vorn_stream_selected(e.get(), "subtitle"); primary >= 0)
        tracks.push_back(primary);
    if (c.clip.second_track >= 0) {
        ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, c.clip.second_track), c.clip.second_track);
        tracks.push_back(c.clip.second_track);
    }

    const auto& video_want = want.frame_ticks.at(v);
    const auto& audio_want = want.frame_ticks.at(a);
    const auto& samples_want = want.frame_samples.at(a);
    ASSERT_EQ(static_cast<int>(video_want.size()), want.counted_video_frames);
    ASSERT_EQ(audio_want.size(), samples_want.size());

    // From the target on: the engine drops a decoded frame while the
    // target lies after its start, so frames starting at the target stay.
    int64_t from = INT64_MIN;
    int64_t position = 0;
    if (c.loop == Loop::SeekIntoGop) {
        from = c.clip.seek_ticks;
        ASSERT_EQ(vorn_seek(e.get(), from, &position), VORN_OK);
    }
    Delivered d;
    switch (c.loop) {
        case Loop::AnyCueAfterEachSample:
        case Loop::SeekIntoGop:
            d = any_cue_after_each_sample(e.get());
            break;
        case Loop::QueuedCuesOnly:
            d = queued_cues_only(e.get(), tracks);
            break;
        case Loop::VideoOnly:
            d = video_only(e.get());
            break;
        case Loop::Runs:
            d = runs(e.get());
            break;
    }
    const auto at_or_after = [from](int64_t t) { return t >= from; };

    const std::vector<int64_t> video = kept(video_want, at_or_after);
    expect_every_time("video frames", video, d.video_ticks);
    if (c.loop == Loop::SeekIntoGop && !video.empty()) {
        EXPECT_NEAR(position, video.front(), kTicksPerMs) << "the seek reports its first frame's time";
    }

    if (c.loop == Loop::VideoOnly) {
        const int total = want.packets.at(a);
        const std::string dropped = vorn_stream_field(e.get(), "audio", 0, "dropped_packets");
        printf("%s: video %zu of %zu; audio queue at most %d packets, %.3f s (bound %d) of %d\n",
               c.name.c_str(), d.video_ticks.size(), video.size(), d.audio_queue_max, d.audio_queue_max_seconds,
               d.audio_bound_max, total);
        // Until the host has made a window of calls without it, a selected
        // stream is taken to be played: its queue passes its bound within
        // the budget, and no further.
        EXPECT_LE(d.audio_queue_max_seconds, kQueueBudgetSeconds) << "the untaken audio's queue passed the budget";
        EXPECT_LE(d.audio_queue_max, kQueueBudgetPackets);
        EXPECT_GE(d.audio_bound_max, e->cfg.queue_max_packets);
        // Nothing is ever taken from the queue: what the demuxer read is
        // either still queued or was counted as dropped.
        int32_t counts[2] = {0, 0};
        ASSERT_EQ(vorn_buffer_status(e.get(), a, counts), VORN_OK);
        int dropped_count = -1;
        ASSERT_TRUE(parse_int(dropped, &dropped_count))
            << "dropped_packets is not a count: \"" << dropped << "\"";
        EXPECT_EQ(dropped_count, total - counts[0])
            << counts[0] << " of " << total << " audio packets still queued";
        return;
    }

    std::vector<int64_t> audio;
    int64_t samples = 0;
    for (size_t i = 0; i < audio_want.size(); ++i) {
        if (!at_or_after(audio_want[i])) continue;
        audio.push_back(audio_want[i]);
        samples += samples_want[i];
    }
    size_t cues = 0, cues_want = 0;
    for (const int k : tracks) {
        cues += kept(d.cue_ticks[k], at_or_after).size();
        cues_want += want.cue_ticks.count(k) ? kept(want.cue_ticks.at(k), at_or_after).size() : 0;
    }
    printf("%s: video %zu of %zu, audio samples %lld of %lld (frames %zu of %zu), cues %zu of %zu\n",
           c.name.c_str(), d.video_ticks.size(), video.size(), static_cast<long long>(d.audio_samples),
           static_cast<long long>(samples), d.audio_ticks.size(), audio.size(), cues, cues_want);
    EXPECT_EQ(d.audio_samples, samples) << "audio samples; the first missing frame at "
                                        << missing_times(audio, d.audio_ticks).first_ms << " ms";
    expect_every_time("audio frames", audio, d.audio_ticks);
    // The host played everything: what the engine let go on purpose (before
    // the seek's target, the copies an abandoned landing read) is no loss.
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", v, "dropped_packets"), "0");
    EXPECT_STREQ(vorn_stream_field(e.get(), "all", a, "dropped_packets"), "0");

    // After the seek, cues between the key frame the demuxer lands on and
    // the target may come too; from the target on, every cue must.
    for (const int k : tracks) {
        SCOPED_TRACE("subtitle stream " + std::to_string(k));
        const std::vector<int64_t> cue_want =
            want.cue_ticks.count(k) ? kept(want.cue_ticks.at(k), at_or_after) : std::vector<int64_t>{};
        expect_every_time("cues", cue_want, kept(d.cue_ticks[k], at_or_after));
    }
    // Any cue not asked for would be a track the host did not select.
    for (const auto& [k, starts] : d.cue_ticks) {
        EXPECT_TRUE(std::find(tracks.begin(), tracks.end(), k) != tracks.end())
            << starts.size() << " cues of unselected stream " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, HostLoops, ::testing::ValuesIn(all_cases()), vt::case_name<Case>);

// ---- the loop call on its own -----------------------------------------------------------

// One pass of vorn_next_any to its end: samples per stream, and the stream
// of the first one.
struct Pass {
    std::map<int, int64_t> samples;
    int first = -1;
    int rc = VORN_OK;
};

Pass play_pass(vorn_engine* e) {
    Pass p;
    vorn_sample s;
    int index = -1;
    while ((p.rc = vorn_next_any(e, &index, &s)) == VORN_OK) {
        if (p.first < 0) p.first = index;
        ++p.samples[index];
    }
    return p;
}

TEST(NextAny, EndsOnceEveryStreamEndedAndStartsOverAfterASeek) {
    NEED_CLIP("loops_nosubs.mp4");
    Engine e(vorn_open_path(vt::media("loops_nosubs.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    const Probe& want = probed(vt::media("loops_nosubs.mp4"));
    const Pass first = play_pass(e.get());
    EXPECT_EQ(first.rc, VORN_EOF);
    EXPECT_EQ(first.first, v) << "neither pulled yet: the video goes first";
    EXPECT_EQ(first.samples.at(v), static_cast<int64_t>(want.frame_ticks.at(v).size()));
    EXPECT_EQ(first.samples.at(a), static_cast<int64_t>(want.frame_ticks.at(a).size()));

    // Past the end it stays there.
    vorn_sample s;
    int index = 5;
    EXPECT_EQ(vorn_next_any(e.get(), &index, &s), VORN_EOF);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(vorn_next_any(e.get(), nullptr, &s), VORN_EOF);

    // A seek back to the start forgets the ends: the same pass again.
    int64_t position = -1;
    ASSERT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    const Pass again = play_pass(e.get());
    EXPECT_EQ(again.rc, VORN_EOF);
    EXPECT_EQ(again.first, v);
    EXPECT_EQ(again.samples, first.samples);

    // So does a flush of every stream (the demuxer stays at the end).
    ASSERT_EQ(vorn_flush(e.get(), -1), VORN_OK);
    EXPECT_EQ(vorn_next_any(e.get(), &index, &s), VORN_EOF);
    EXPECT_EQ(index, -1);
}

TEST(NextAny, PlaysTheSelectionAndRefusesNone) {
    NEED_CLIP("loops_nosubs.mp4");
    Engine e(vorn_open_path(vt::media("loops_nosubs.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video"), a = vorn_stream_selected(e.get(), "audio");
    vorn_sample s;
    int index = 5;
    EXPECT_EQ(vorn_next_any(nullptr, &index, &s), VORN_E_INVALID);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(vorn_next_any(e.get(), &index, nullptr), VORN_E_INVALID);

    // The audio alone: only its samples come, all of them.
    ASSERT_EQ(vorn_select_stream(e.get(), "video", -1), -1);
    const Pass audio = play_pass(e.get());
    EXPECT_EQ(audio.rc, VORN_EOF);
    ASSERT_EQ(audio.samples.size(), 1u);
    EXPECT_EQ(audio.samples.begin()->first, a);
    EXPECT_EQ(audio.samples.at(a), static_cast<int64_t>(probed(vt::media("loops_nosubs.mp4")).frame_ticks.at(a).size()));

    ASSERT_EQ(vorn_select_stream(e.get(), "audio", -1), -1);
    index = 5;
    EXPECT_EQ(vorn_next_any(e.get(), &index, &s), VORN_E_STATE);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_STATE);
    EXPECT_STREQ(vorn_last_error(e.get()), "no selected stream");

    // The video selected again starts as not pulled, though the audio had
    // ended before: after a seek both play again, the video first.
    ASSERT_EQ(vorn_select_stream(e.get(), "video", v), v);
    ASSERT_EQ(vorn_select_stream(e.get(), "audio", a), a);
    int64_t position = -1;
    ASSERT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK);
    ASSERT_EQ(vorn_next_any(e.get(), &index, &s), VORN_OK);
    EXPECT_EQ(index, v);

    vorn_close(e.get());
    EXPECT_EQ(vorn_next_any(e.get(), &index, &s), VORN_E_CLOSED);
}

}  // namespace
