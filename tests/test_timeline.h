// A clip's timeline as FFmpeg's own tools give it (ffprobe's frames and
// cues, ffmpeg's framemd5) with every time in ticks on the engine's
// timeline, and as a host pulls it; for the tests of the one clock of an
// input, of where seeks land, and of the cues around a seek.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "test_support.h"

namespace vt::timeline {

constexpr int64_t kSecond = 10000000;

// ---- what FFmpeg's tools say ----------------------------------------------------------

// A time in stream units on the engine's timeline, with the engine's
// arithmetic (the quotient first, then the products, truncated toward zero,
// the stream time and the zero each on their own): so the reference is
// exact to the tick, with no rounding allowance.
inline int64_t ticks_of(int64_t t, AVRational tb) {
    return static_cast<int64_t>(static_cast<double>(tb.num) / static_cast<double>(tb.den) * static_cast<double>(t) *
                                10000000.0);
}

inline AVRational rational(const std::string& text) {
    AVRational r{0, 1};
    if (sscanf(text.c_str(), "%d/%d", &r.num, &r.den) != 2 || r.den == 0) r = AVRational{0, 1};
    return r;
}

using Entry = ProbeEntry;

inline bool integer(const Entry& e, const char* key, int64_t* value) {
    const auto it = e.find(key);
    if (it == e.end() || it->second.empty() || it->second == "N/A") return false;
    *value = std::stoll(it->second);
    return true;
}

struct Frame {
    int64_t ticks;
    bool key;
};

struct Cue {
    int64_t start, end;
};

// A clip as ffprobe sees it, every time in ticks on the engine's timeline:
// less the start of the first video stream that is not a cover picture,
// else of the first audio stream.
struct Probe {
    std::map<int, std::string> type;
    std::map<int, AVRational> time_base;
    int picture = -1;  // the video stream that sets the zero
    int sound = -1;
    int64_t zero = 0;
    std::map<int, std::vector<Frame>> frames;  // video and audio, output order
    std::map<int, std::vector<Cue>> cues;      // subtitle packets that carry text
};

inline Probe probe_clip(const std::string& path) {
    Probe p;
    std::map<int, int64_t> start;
    std::set<int> covers;
    // Streams are listed twice for an input with programs (MPEG-TS, HLS).
    for (const Entry& s : ffprobe_compact("-show_entries stream=index,codec_type,time_base,start_pts:stream_disposition="
                                  "attached_pic",
                                  path)) {
        int64_t index = 0, t = 0, cover = 0;
        if (!integer(s, "index", &index) || !s.count("codec_type")) continue;
        const int i = static_cast<int>(index);
        p.type[i] = s.at("codec_type");
        p.time_base[i] = s.count("time_base") ? rational(s.at("time_base")) : AVRational{0, 1};
        if (integer(s, "start_pts", &t)) start[i] = t;
        if (integer(s, "disposition:attached_pic", &cover) && cover) covers.insert(i);
    }
    for (const auto& [i, kind] : p.type) {
        if (kind == "video" && !covers.count(i) && p.picture < 0) p.picture = i;
        if (kind == "audio" && p.sound < 0) p.sound = i;
    }
    const int zero_stream = p.picture >= 0 ? p.picture : p.sound;
    if (zero_stream >= 0 && start.count(zero_stream)) p.zero = ticks_of(start[zero_stream], p.time_base[zero_stream]);

    // The pictures a decoder gives out when it is drained at the end come
    // without a time: each follows the one before by that one's duration, as
    // FFmpeg's own tool times them. (The field is pkt_duration in FFmpeg 5.1,
    // duration from 6.0 on.)
    std::map<int, std::pair<int64_t, int64_t>> last;  // time and duration of the frame before
    for (const Entry& f : ffprobe_compact("-show_entries frame=media_type,stream_index,key_frame,best_effort_timestamp,"
                                  "pkt_duration,duration",
                                  path)) {
        int64_t index = 0, t = 0, key = 0, d = 0;
        if (!integer(f, "stream_index", &index)) continue;
        const int i = static_cast<int>(index);
        if (p.type[i] != "video" && p.type[i] != "audio") continue;
        if (!integer(f, "best_effort_timestamp", &t)) {
            if (!last.count(i)) continue;
            t = last[i].first + last[i].second;
        }
        if (!integer(f, "pkt_duration", &d)) integer(f, "duration", &d);
        last[i] = {t, d};
        integer(f, "key_frame", &key);
        p.frames[i].push_back({ticks_of(t, p.time_base[i]) - p.zero, key != 0});
    }
    // mov_text ends each cue with an empty sample (two bytes: text length 0).
    for (const Entry& k : ffprobe_compact("-show_entries packet=stream_index,pts,duration,size", path)) {
        int64_t index = 0, t = 0, d = 0, size = 0;
        if (!integer(k, "stream_index", &index) || !integer(k, "pts", &t) || !integer(k, "size", &size)) continue;
        const int i = static_cast<int>(index);
        if (p.type[i] != "subtitle" || size <= 2) continue;
        integer(k, "duration", &d);
        p.cues[i].push_back({ticks_of(t, p.time_base[i]) - p.zero, ticks_of(t + d, p.time_base[i]) - p.zero});
    }
    return p;
}

// ffprobe runs once per clip, however many cases read it.
inline const Probe& probed(const std::string& path) { return once_per<Probe>(path, probe_clip); }

inline std::vector<int64_t> times(const std::vector<Frame>& frames) {
    std::vector<int64_t> t;
    for (const Frame& f : frames) t.push_back(f.ticks);
    return t;
}

// The first frame an accurate seek to `target` hands out: the earliest at or
// after it; -1 when none is.
inline int first_at_or_after(const std::vector<Frame>& frames, int64_t target) {
    int best = -1;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].ticks >= target && (best < 0 || frames[i].ticks < frames[static_cast<size_t>(best)].ticks))
            best = static_cast<int>(i);
    return best;
}

// One line of a framemd5 report: the time in its time base and the hash.
struct Md5Line {
    int64_t pts;
    std::string hash;
};

struct Md5Report {
    AVRational tb{0, 1};
    std::vector<Md5Line> lines;
};

// FFmpeg's own decode of the first video stream, one line per picture
// (with passthrough timing in `output_args`, nothing is duplicated or
// dropped to keep a rate).
inline Md5Report ffmpeg_framemd5(const std::string& path, const std::string& output_args) {
    Md5Report r;
    const std::string text = run("ffmpeg -nostdin -v error -i " + quoted(path) + " -map 0:v:0 " + output_args +
                                     " -f framemd5 -");
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("#tb 0:", 0) == 0) r.tb = rational(line.substr(6));
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) {
            field.erase(0, field.find_first_not_of(' '));
            f.push_back(field);
        }
        if (f.size() == 6) r.lines.push_back({std::stoll(f[2]), f[5]});
    }
    return r;
}

inline const Md5Report& framemd5_cached(const std::string& path, const std::string& output_args) {
    static std::map<std::string, Md5Report> cache;
    const std::string key = path + "\n" + output_args;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, ffmpeg_framemd5(path, output_args)).first;
    return it->second;
}

// The engine converts to NV12 with the bilinear scaler, and grabs to BGRA.
inline constexpr const char* kAsPlayed = "-fps_mode passthrough -pix_fmt nv12 -sws_flags bilinear";
inline constexpr const char* kAsGrabbed = "-fps_mode passthrough -pix_fmt bgra -sws_flags bilinear";

inline std::string md5_of_rows(const uint8_t* const* planes, const int* strides, const int* rows, int nb_planes,
                        int row_bytes) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int p = 0; p < nb_planes; ++p)
        for (int y = 0; y < rows[p]; ++y)
            av_md5_update(md5, planes[p] + static_cast<ptrdiff_t>(y) * strides[p], row_bytes);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    return hex(digest);
}

// An NV12 sample packed as framemd5 hashes it: the luma rows, then half as
// many rows of interleaved chroma.
inline std::string nv12_md5(const vorn_sample& s) {
    const int rows[2] = {s.height, (s.height + 1) / 2};
    const int strides[2] = {s.linesize[0], s.linesize[1]};
    return md5_of_rows(s.plane, strides, rows, 2, s.width);
}

// ---- what the host gets ---------------------------------------------------------------

struct Played {
    std::vector<int64_t> video, audio;
    std::vector<int64_t> cue_starts;
};

// Pulls the selected video and audio to their ends, the one furthest behind
// first, and asks for a cue after every sample (then for what is left).
// `stop` ends the loop early once it answers true for the cues seen, as
// does reaching `until` on the stream furthest behind.
template <typename Stop>
Played play(vorn_engine* e, Stop stop, int64_t until = INT64_MAX) {
    Played p;
    const int streams[2] = {vorn_stream_selected(e, "video"), vorn_stream_selected(e, "audio")};
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    bool ended[2] = {streams[0] < 0, streams[1] < 0};
    vorn_sub_cue cue;
    for (int guard = 0; guard < 100000 && (!ended[0] || !ended[1]); ++guard) {
        const int w = ended[0] ? 1 : ended[1] ? 0 : last[0] <= last[1] ? 0 : 1;
        if (last[w] != INT64_MIN && last[w] >= until) return p;
        vorn_sample s;
        const int rc = vorn_next_sample(e, streams[w], &s);
        if (rc != VORN_OK) {
            EXPECT_EQ(rc, VORN_EOF) << "stream " << streams[w];
            ended[w] = true;
            continue;
        }
        last[w] = s.pts_ticks;
        (w == 0 ? p.video : p.audio).push_back(s.pts_ticks);
        if (vorn_next_subtitle(e, -1, &cue) == VORN_OK) p.cue_starts.push_back(cue.start_ticks);
        if (stop(p.cue_starts)) return p;
    }
    while (vorn_next_subtitle(e, -1, &cue) == VORN_OK) p.cue_starts.push_back(cue.start_ticks);
    return p;
}

inline Played play_to_end(vorn_engine* e) {
    return play(e, [](const std::vector<int64_t>&) { return false; });
}

// Equal lists, or where they part and how long each is.
inline ::testing::AssertionResult same_times(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "at " << i << " the engine has " << got[i] << ", ffprobe "
                                                 << want[i] << " (" << got.size() << " vs " << want.size() << ")";
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "the engine has " << got.size() << " times, ffprobe " << want.size()
                                             << (got.size() < want.size() ? "; first missing " + std::to_string(want[got.size()])
                                                                          : "; first extra " + std::to_string(got[want.size()]));
    return ::testing::AssertionSuccess();
}

// Every time of `got` is one of `want`'s, in the same order (what a loss
// leaves: the clock is right for what came).
inline ::testing::AssertionResult times_among(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        while (at < want.size() && want[at] != got[i]) ++at;
        if (at == want.size())
            return ::testing::AssertionFailure() << "the engine's time " << got[i] << " (at " << i
                                                 << ") is none of ffprobe's, less the zero";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// A case prints as its name in GoogleTest's messages, not as its bytes
// (a test file's cases find this through `using vt::timeline::PrintTo`).
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A case that is a clip and nothing else.
struct ClipCase {
    const char* name;
    const char* clip;
};

}  // namespace vt::timeline
