// Duration extension of a source that is still being written while it plays:
// an MPEG-TS file written out in two steps, by path and through host
// callbacks, against FFmpeg's own packet count of the whole file; cut
// Matroska and MP4 files; and the argument and configuration checks.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

constexpr int64_t kSecond = 10000000;
// Deep queues: pulling one stream to its end must not drop the other's packets.
constexpr const char* kDeepQueues = R"({"general":{"queue_max_packets":4096}})";
constexpr size_t kTsPacket = 188;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

void write_bytes(const std::string& path, const uint8_t* data, size_t n, bool append) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Packets per stream index of the whole file as FFmpeg's prober reads them
// (MPEG-TS lists its streams twice, once more under their program).
std::vector<int> ref_packet_counts(const std::string& clip) {
    std::vector<int> counts;
    std::istringstream in(vt::run("ffprobe -v error -count_packets -show_entries stream=index,nb_read_packets -of csv=p=0 " +
                                  quoted(clip)));
    for (std::string line; std::getline(in, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const size_t index = std::stoul(line.substr(0, comma));
        if (counts.size() <= index) counts.resize(index + 1);
        counts[index] = std::stoi(line.substr(comma + 1));
    }
    return counts;
}

// Packets per stream index of the whole file that FFmpeg reads out of
// transport packets at or after byte `cut`. A unit whose PES packet began
// before the cut was already handed out (short) at the first end, and the
// rest of that PES packet is skipped; every unit parsed out of a PES packet
// carries the PES packet's position or none, so units without one belong
// to the PES packet before them.
std::vector<int> ref_packet_counts_after(const std::string& clip, int64_t cut) {
    std::vector<int> counts;
    std::vector<int64_t> pes_pos;
    std::istringstream in(vt::run("ffprobe -v error -show_entries packet=stream_index,pos -of csv=p=0 " + quoted(clip)));
    for (std::string line; std::getline(in, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || comma == 0) continue;
        const size_t index = std::stoul(line.substr(0, comma));
        if (counts.size() <= index) {
            counts.resize(index + 1);
            pes_pos.resize(index + 1, -1);
        }
        const std::string pos = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
        if (!pos.empty() && pos != "N/A") pes_pos[index] = std::stoll(pos);
        if (pes_pos[index] >= cut) ++counts[index];
    }
    return counts;
}

// What FFmpeg reads of grow.ts written in two steps, cut at `cut`: all of the
// first part, then the packets that begin after the cut.
std::vector<int> ref_two_step_counts(const std::string& first_part, int64_t cut) {
    std::vector<int> counts = ref_packet_counts(first_part);
    const std::vector<int> rest = ref_packet_counts_after(media("grow.ts"), cut);
    counts.resize(std::max(counts.size(), rest.size()));
    for (size_t i = 0; i < rest.size(); ++i) counts[i] += rest[i];
    return counts;
}

int64_t ref_duration_ticks(const std::string& clip) {
    const std::string text = vt::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(clip));
    return static_cast<int64_t>(std::stod(text) * kSecond);
}

// The video and audio streams, in packet mode.
void packet_mode(vorn_engine* e) {
    for (const int s : {e->sel_video, e->sel_audio}) {
        if (s >= 0) {
            EXPECT_EQ(vorn_sample_mode(e, s, 0), VORN_OK);
        }
    }
}

// Pulls the selected video and audio streams in turn until both answer
// VORN_EOF, adding what each handed out to counts[stream index].
void pull_to_end(vorn_engine* e, std::vector<int>& counts) {
    std::vector<int> live;
    for (const int s : {e->sel_video, e->sel_audio})
        if (s >= 0) live.push_back(s);
    counts.resize(static_cast<size_t>(e->nb_streams));
    for (int guard = 0; !live.empty(); ++guard) {
        ASSERT_LT(guard, 100000);
        for (size_t i = 0; i < live.size();) {
            vorn_sample sample;
            const int rc = vorn_next_sample(e, live[i], &sample);
            if (rc == VORN_OK) {
                ++counts[static_cast<size_t>(live[i])];
                ++i;
                continue;
            }
            ASSERT_EQ(rc, VORN_EOF) << "stream " << live[i];
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// The first half of grow.ts, cut on a packet boundary, and the rest.
struct Halves {
    std::vector<uint8_t> all;
    size_t cut = 0;
};

Halves grow_ts() {
    Halves h;
    h.all = vt::read_file(media("grow.ts"));
    h.cut = h.all.size() / 2 / kTsPacket * kTsPacket;
    return h;
}

// ---- a TS file that grows --------------------------------------------------------------

TEST(AutoExtend, GrownFileByPathRaisesTheDurationAndPlaysOn) {
    NEED_CLIP("grow.ts");
    const Halves h = grow_ts();
    vt::ScratchDir dir("extend");
    const std::string path = dir.file("live.ts");
    write_bytes(path, h.all.data(), h.cut, false);
    const std::vector<int> want = ref_two_step_counts(path, static_cast<int64_t>(h.cut));
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(want[0], ref_packet_counts(media("grow.ts"))[0]) << "one video frame per PES packet: none lost";

    Engine e(vorn_open_path(path.c_str(), kDeepQueues));
    ASSERT_TRUE(e);
    packet_mode(e.get());
    vorn_sample sample;
    ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &sample), VORN_OK);
    EXPECT_EQ(vorn_auto_extend(e.get()), 0) << "not at the end yet";
    std::vector<int> got{1, 0};
    pull_to_end(e.get(), got);
    ASSERT_EQ(vorn_is_eof(e.get()), 1);
    const int64_t first_duration = vorn_duration_ticks(e.get());
    EXPECT_EQ(vorn_auto_extend(e.get()), 0) << "at the end, nothing new";
    EXPECT_EQ(vorn_is_eof(e.get()), 1) << "the end marks stay";
    EXPECT_EQ(vorn_duration_ticks(e.get()), first_duration);

    write_bytes(path, h.all.data() + h.cut, h.all.size() - h.cut, true);
    ASSERT_EQ(vorn_auto_extend(e.get()), 1);
    EXPECT_GT(vorn_duration_ticks(e.get()), first_duration + kSecond);
    EXPECT_NEAR(vorn_duration_ticks(e.get()), ref_duration_ticks(media("grow.ts")), kSecond / 10);
    EXPECT_EQ(vorn_is_eof(e.get()), 0);
    for (int i = 0; i < e->nb_streams; ++i) EXPECT_EQ(e->streams[i]->eof, 0) << i;

    pull_to_end(e.get(), got);
    // The unit cut in two is handed out once, short, at the first end; the
    // rest of its PES packet after the cut is skipped by the demuxer.
    EXPECT_EQ(got[0], want[0]) << "video packets";
    EXPECT_EQ(got[1], want[1]) << "audio packets";
    EXPECT_EQ(vorn_auto_extend(e.get()), 0) << "no new data";
    EXPECT_EQ(vorn_is_eof(e.get()), 1);
}

TEST(AutoExtend, GrownCallbackSourceRaisesTheDurationAndPlaysOn) {
    NEED_CLIP("grow.ts");
    const Halves h = grow_ts();
    vt::ScratchDir dir("extend");
    const std::string first_part = dir.file("first.ts");
    write_bytes(first_part, h.all.data(), h.cut, false);
    const std::vector<int> want = ref_two_step_counts(first_part, static_cast<int64_t>(h.cut));
    ASSERT_EQ(want.size(), 2u);
    vt::MemSource m;
    m.bytes.assign(h.all.begin(), h.all.begin() + static_cast<std::ptrdiff_t>(h.cut));
    const vorn_io io = m.table();
    Engine e(vorn_open_io(&io, kDeepQueues));
    ASSERT_TRUE(e);
    packet_mode(e.get());
    std::vector<int> got;
    pull_to_end(e.get(), got);
    const int64_t first_duration = vorn_duration_ticks(e.get());
    EXPECT_EQ(vorn_auto_extend(e.get()), 0);

    m.bytes = h.all;  // the size callback answers the new size from now on
    ASSERT_EQ(vorn_auto_extend(e.get()), 1);
    EXPECT_GT(vorn_duration_ticks(e.get()), first_duration + kSecond);
    EXPECT_EQ(vorn_is_eof(e.get()), 0);
    pull_to_end(e.get(), got);
    EXPECT_EQ(got[0], want[0]) << "video packets";
    EXPECT_EQ(got[1], want[1]) << "audio packets";
    EXPECT_EQ(vorn_auto_extend(e.get()), 0);
}

TEST(AutoExtend, BeforeTheEndItAnswersZeroEvenWhenTheFileGrew) {
    NEED_CLIP("grow.ts");
    const Halves h = grow_ts();
    const std::vector<int> want = ref_packet_counts(media("grow.ts"));
    ASSERT_EQ(want.size(), 2u);
    vt::ScratchDir dir("extend");
    const std::string path = dir.file("live.ts");
    write_bytes(path, h.all.data(), h.cut, false);
    Engine e(vorn_open_path(path.c_str(), kDeepQueues));
    ASSERT_TRUE(e);
    packet_mode(e.get());
    const int64_t duration = vorn_duration_ticks(e.get());
    vorn_sample sample;
    ASSERT_EQ(vorn_next_sample(e.get(), e->sel_video, &sample), VORN_OK);
    write_bytes(path, h.all.data() + h.cut, h.all.size() - h.cut, true);
    EXPECT_EQ(vorn_auto_extend(e.get()), 0);
    EXPECT_EQ(vorn_duration_ticks(e.get()), duration) << "nothing changes";
    // The demuxer had not met the end: it reads on into the new bytes.
    std::vector<int> got{1, 0};
    pull_to_end(e.get(), got);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
}

// A decoder drained at the first end is not reset by the extension: packets
// sent to it give no frames, so the first pull reads the new data to its end
// for nothing. A stream flush right after the extension resets the decoder
// and the new frames come out.
TEST(AutoExtend, FrameModeNeedsAFlushAfterTheExtension) {
    NEED_CLIP("grow.ts");
    const Halves h = grow_ts();
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flushed" : "not flushed");
        vt::ScratchDir dir("extend");
        const std::string path = dir.file("live.ts");
        write_bytes(path, h.all.data(), h.cut, false);
        Engine e(vorn_open_path(path.c_str(), kDeepQueues));
        ASSERT_TRUE(e);
        const int v = e->sel_video;
        vorn_sample sample;
        int rc, frames = 0;
        while ((rc = vorn_next_sample(e.get(), v, &sample)) == VORN_OK) ++frames;
        ASSERT_EQ(rc, VORN_EOF);
        ASSERT_GT(frames, 20);
        const int64_t last = sample.pts_ticks;
        write_bytes(path, h.all.data() + h.cut, h.all.size() - h.cut, true);
        ASSERT_EQ(vorn_auto_extend(e.get()), 1);
        if (!flush) {
            EXPECT_EQ(vorn_next_sample(e.get(), v, &sample), VORN_EOF) << "the drained decoder gives nothing";
            continue;
        }
        ASSERT_EQ(vorn_flush(e.get(), v), VORN_OK);
        frames = 0;
        int64_t first = INT64_MIN;
        while ((rc = vorn_next_sample(e.get(), v, &sample)) == VORN_OK) {
            if (!frames++) first = sample.pts_ticks;
        }
        EXPECT_EQ(rc, VORN_EOF);
        EXPECT_GT(frames, 20) << "the frames of the second half";
        EXPECT_GT(first, last) << "from after the cut";
    }
}

// ---- containers that do not grow that way --------------------------------------------------

struct CutCase {
    const char* name;
    const char* clip;
    bool callbacks;
    int answer;  // vorn_auto_extend() once the file is complete
};

class AutoExtendCut : public ::testing::TestWithParam<CutCase> {};

// Matroska and MP4 cut in the middle and completed later. Both clips state
// their whole duration ahead of the media (Matroska's segment info, the MP4
// index up front), so the first half already reports the duration ffprobe
// gives the complete clip: the completed file measures the same, nothing
// grew, and the answer is 0 with the end marks kept. A second call finds
// nothing new either. Playing on after it is safe; the sanitizer build checks
// for leaks.
TEST_P(AutoExtendCut, CutFileCompletedLaterAnswersWithoutHarm) {
    const CutCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::vector<uint8_t> all = vt::read_file(media(c.clip));
    const size_t cut = all.size() / 2;
    vt::ScratchDir dir("extend");
    const std::string path = dir.file(c.clip);
    vt::MemSource m;
    Engine e;
    if (c.callbacks) {
        m.bytes.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
        const vorn_io io = m.table();
        e.reset(vorn_open_io(&io, kDeepQueues));
    } else {
        write_bytes(path, all.data(), cut, false);
        e.reset(vorn_open_path(path.c_str(), kDeepQueues));
    }
    ASSERT_TRUE(e);
    std::vector<int> got;
    pull_to_end(e.get(), got);
    EXPECT_EQ(vorn_auto_extend(e.get()), 0) << "nothing new yet";
    if (c.callbacks) {
        m.bytes = all;
    } else {
        write_bytes(path, all.data() + cut, all.size() - cut, true);
    }
    const int64_t duration = vorn_duration_ticks(e.get());
    EXPECT_NEAR(duration, ref_duration_ticks(media(c.clip)), 10) << "the whole duration, to the microsecond";
    const int r = vorn_auto_extend(e.get());
    EXPECT_EQ(r, c.answer);
    if (r == 1) {
        EXPECT_GT(vorn_duration_ticks(e.get()), duration);
        pull_to_end(e.get(), got);
    } else {
        EXPECT_EQ(vorn_duration_ticks(e.get()), duration);
        EXPECT_EQ(vorn_is_eof(e.get()), 1);
    }
    EXPECT_EQ(vorn_auto_extend(e.get()), 0) << "nothing grew since";
}

const CutCase kCuts[] = {
    {"MatroskaByPath", "av.mkv", false, 0},
    {"MatroskaThroughCallbacks", "av.mkv", true, 0},
    {"Mp4ByPath", "h264.mp4", false, 0},
    {"Mp4ThroughCallbacks", "h264.mp4", true, 0},
};

std::string cut_name(const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(, AutoExtendCut, ::testing::ValuesIn(kCuts), cut_name);

// ---- checks --------------------------------------------------------------------------------

TEST(AutoExtend, NullOrClosedEngineIsInvalid) {
    EXPECT_EQ(vorn_auto_extend(nullptr), VORN_E_INVALID);
    NEED_CLIP("grow.ts");
    Engine e(vorn_open_path(media("grow.ts").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_close(e.get());
    EXPECT_EQ(vorn_auto_extend(e.get()), VORN_E_INVALID) << "no demuxer after close";
    EXPECT_EQ(vorn_last_error_code(e.get()), 0) << "nothing recorded";
}

TEST(AutoExtend, SwitchedOffInTheConfigurationItAnswersZero) {
    NEED_CLIP("grow.ts");
    const Halves h = grow_ts();
    vt::ScratchDir dir("extend");
    const std::string path = dir.file("live.ts");
    write_bytes(path, h.all.data(), h.cut, false);
    Engine e(vorn_open_path(path.c_str(), R"({"general":{"auto_extend_duration":false,"queue_max_packets":4096}})"));
    ASSERT_TRUE(e);
    packet_mode(e.get());
    std::vector<int> got;
    pull_to_end(e.get(), got);
    const int64_t duration = vorn_duration_ticks(e.get());
    write_bytes(path, h.all.data() + h.cut, h.all.size() - h.cut, true);
    EXPECT_EQ(vorn_auto_extend(e.get()), 0);
    EXPECT_EQ(vorn_duration_ticks(e.get()), duration);
    EXPECT_EQ(vorn_is_eof(e.get()), 1);
    vorn_sample sample;
    EXPECT_EQ(vorn_next_sample(e.get(), e->sel_video, &sample), VORN_EOF) << "still at the end";
    // Switched back on, the same growth is found.
    ASSERT_EQ(vorn_set_config(e.get(), R"({"general":{"auto_extend_duration":true}})"), VORN_OK);
    EXPECT_EQ(vorn_auto_extend(e.get()), 1);
}

}  // namespace
