// Stream combining: the output's streams and their packets against the
// chosen input streams (the ffmpeg tool's framemd5 of a stream copy), codec
// tags across MP4 and Matroska, every failure of the result table, damaged
// inputs, and how the two inputs interleave in the output file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/av_ptr.h"
#include "test_support.h"

using vt::media;
using vt::quoted;

using vt::case_name;

namespace {

std::string container_name(const ::testing::TestParamInfo<const char*>& p) { return p.param; }

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(line);
    std::string part;
    while (std::getline(in, part, sep)) {
        const size_t from = part.find_first_not_of(' ');
        parts.push_back(from == std::string::npos ? std::string() : part.substr(from));
    }
    return parts;
}

// Size and MD5 of each packet of stream `index`, in order, from a stream
// copy to framemd5 (timestamps left out: the output's time base may differ).
std::vector<std::string> packet_hashes(const std::string& file, int index) {
    const std::string out = vt::run("ffmpeg -nostdin -v error -i " + quoted(file) + " -map 0:" + std::to_string(index) +
                                    " -c copy -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    for (const std::string& line : vt::lines_of(out)) {
        if (line[0] == '#') continue;
        const auto fields = split(line, ',');
        if (fields.size() >= 6) hashes.push_back(fields[4] + " " + fields[5]);
    }
    return hashes;
}

// The codec types of the file's streams, in stream order.
std::vector<std::string> stream_types(const std::string& file) {
    return vt::lines_of(vt::run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quoted(file)));
}

// The values ffprobe shows for `entries`, joined by commas.
std::string probe(const std::string& file, const std::string& entries) {
    std::string values;
    for (const std::string& line : vt::lines_of(
             vt::run("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " + quoted(file)))) {
        if (!values.empty()) values += ",";
        values += line;
    }
    return values;
}

// The stream av_find_best_stream picks, as the combiner is to pick it.
int best_stream(const std::string& file, AVMediaType type) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return -1;
    InputPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return -1;
    return av_find_best_stream(in.get(), type, -1, -1, nullptr, 0);
}

// Checks that the output holds exactly the video then the audio, each with
// the packets of the input stream it came from.
void expect_combined(const std::string& out, const std::string& audio_src, int audio_index,
                     const std::string& video_src, int video_index) {
    EXPECT_EQ(stream_types(out), (std::vector<std::string>{"video", "audio"}));
    const auto video_in = packet_hashes(video_src, video_index);
    const auto audio_in = packet_hashes(audio_src, audio_index);
    ASSERT_FALSE(video_in.empty());
    ASSERT_FALSE(audio_in.empty());
    EXPECT_EQ(packet_hashes(out, 0), video_in);
    EXPECT_EQ(packet_hashes(out, 1), audio_in);
}

// FFmpeg's warnings and errors while the guarded scope runs: the log
// callback is the process's, so the test puts it back.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> lock(mutex());
        text().clear();
        av_log_set_callback(capture);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return text();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
    static void capture(void*, int level, const char* format, va_list args) {
        if (level > AV_LOG_WARNING) return;
        std::string line(1024, '\0');
        const int n = vsnprintf(line.data(), line.size(), format, args);
        line.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), line.size() - 1));
        std::lock_guard<std::mutex> lock(mutex());
        text() += line;
    }
};

// ---- Combine -------------------------------------------------------------------

TEST(Combine, OutputHasTheVideoThenTheAudioWithTheirPackets) {
    NEED_CLIP("h264.mp4");
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(vorn_combine(media("av.mkv").c_str(), media("h264.mp4").c_str(), out.c_str(), nullptr), VORN_OK);
    EXPECT_EQ(probe(out, "format=format_name"), "matroska,webm");
    expect_combined(out, media("av.mkv"), 1, media("h264.mp4"), 0);
}

TEST(Combine, VideoKeepsItsAspectRatioAndFrameRate) {
    NEED_CLIP("h264.mp4");
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mp4");
    ASSERT_EQ(vorn_combine(media("audio.m4a").c_str(), media("h264.mp4").c_str(), out.c_str(), nullptr), VORN_OK);
    EXPECT_EQ(probe(out, "stream=width,height,avg_frame_rate -select_streams v"), "320,240,25/1");
}

TEST(Combine, SameFileAsBothSources) {
    NEED_CLIP("h264.mp4");
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(vorn_combine(media("h264.mp4").c_str(), media("h264.mp4").c_str(), out.c_str(), nullptr), VORN_OK);
    expect_combined(out, media("h264.mp4"), 1, media("h264.mp4"), 0);
}

TEST(Combine, NamedMuxerOverridesTheOutputName) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.bin");
    ASSERT_EQ(vorn_combine(media("av.mkv").c_str(), media("av.mkv").c_str(), out.c_str(), "matroska"), VORN_OK);
    EXPECT_EQ(probe(out, "format=format_name"), "matroska,webm");
    expect_combined(out, media("av.mkv"), 1, media("av.mkv"), 0);
}

// The best video stream is the default-marked second one; the first is
// read and dropped.
TEST(Combine, VideoSourceWithTwoVideoStreamsGivesOnlyTheBest) {
    NEED_CLIP("video_pair.mkv");
    ASSERT_EQ(best_stream(media("video_pair.mkv"), AVMEDIA_TYPE_VIDEO), 1);
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(vorn_combine(media("audio.m4a").c_str(), media("video_pair.mkv").c_str(), out.c_str(), nullptr),
              VORN_OK);
    expect_combined(out, media("audio.m4a"), 0, media("video_pair.mkv"), 1);
    EXPECT_NE(packet_hashes(out, 0), packet_hashes(media("video_pair.mkv"), 0));
    EXPECT_EQ(probe(out, "stream=width,height -select_streams v"), "320,240");
}

// ---- CombineFormats: codec tags across containers --------------------------------

struct FormatCase {
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* audio;
    int audio_index;
    const char* video;
    const char* output;
};

class CombineFormats : public ::testing::TestWithParam<FormatCase> {};

// An MP4's tags ("avc1", "mp4a") are no Matroska tags: the muxer is left to
// choose its own where the output does not know the input's.
TEST_P(CombineFormats, PacketsArriveUnchanged) {
    const FormatCase& c = GetParam();
    NEED_CLIP(c.audio);
    NEED_CLIP(c.video);
    vt::ScratchDir dir("combine");
    const std::string out = dir.file(c.output);
    ASSERT_EQ(vorn_combine(media(c.audio).c_str(), media(c.video).c_str(), out.c_str(), nullptr), VORN_OK);
    expect_combined(out, media(c.audio), c.audio_index, media(c.video), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, CombineFormats,
    ::testing::Values(FormatCase{"M4aIntoMkv", "audio.m4a", 0, "h264.mp4", "out.mkv"},
                      FormatCase{"M4aIntoMp4", "audio.m4a", 0, "h264.mp4", "out.mp4"},
                      FormatCase{"Mp4IntoMkv", "h264.mp4", 1, "h264.mp4", "out.mkv"},
                      FormatCase{"Mp4IntoMp4", "h264.mp4", 1, "h264.mp4", "out.mp4"},
                      FormatCase{"MkvIntoMp4", "av.mkv", 1, "av.mkv", "out.mp4"},
                      FormatCase{"MkvAudioMp4VideoIntoMov", "av.mkv", 1, "h264.mp4", "out.mov"}),
    case_name<FormatCase>);

// ---- CombineFailures -------------------------------------------------------------------

TEST(CombineFailures, NullPathsAreInvalid) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    const std::string av = media("av.mkv");
    EXPECT_EQ(vorn_combine(nullptr, av.c_str(), out.c_str(), nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_combine(av.c_str(), nullptr, out.c_str(), nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_combine(av.c_str(), av.c_str(), nullptr, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_combine(nullptr, nullptr, nullptr, "matroska"), VORN_E_INVALID);
    EXPECT_FALSE(exists(out));
}

TEST(CombineFailures, AudioSourceWithOnlyVideoIsNotFoundAndWritesNothing) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    EXPECT_EQ(vorn_combine(media("big.mkv").c_str(), media("av.mkv").c_str(), out.c_str(), nullptr),
              VORN_E_NOT_FOUND);
    EXPECT_FALSE(exists(out));
}

TEST(CombineFailures, VideoSourceWithOnlyAudioIsNotFoundAndWritesNothing) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), media("audio.m4a").c_str(), out.c_str(), nullptr),
              VORN_E_NOT_FOUND);
    EXPECT_FALSE(exists(out));
}

TEST(CombineFailures, UnknownMuxerNameIsContainerError) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), media("av.mkv").c_str(), out.c_str(), "no_such_muxer"),
              VORN_E_CONTAINER);
    EXPECT_FALSE(exists(out));
}

TEST(CombineFailures, OutputNameWithoutMuxerIsContainerError) {
    vt::ScratchDir dir("combine");
    for (const char* name : {"out.no_such_extension", "out"}) {
        const std::string out = dir.file(name);
        EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), media("av.mkv").c_str(), out.c_str(), nullptr),
                  VORN_E_CONTAINER)
            << name;
        EXPECT_FALSE(exists(out)) << name;
    }
}

// A muxer that cannot carry the codecs fails at the header.
TEST(CombineFailures, MuxerRefusingTheCodecsIsContainerError) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.wav");
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), media("av.mkv").c_str(), out.c_str(), nullptr),
              VORN_E_CONTAINER);
}

TEST(CombineFailures, OutputInMissingDirectoryIsIoError) {
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("missing/out.mkv");
    EXPECT_EQ(vorn_combine(media("av.mkv").c_str(), media("av.mkv").c_str(), out.c_str(), nullptr), VORN_E_IO);
    EXPECT_FALSE(exists(dir.file("missing")));
}

TEST(CombineFailures, InputsThatAreNotMediaAreContainerErrors) {
    vt::ScratchDir dir("combine");
    const std::string junk = dir.file("junk.dat");
    vt::write_file(junk, std::string(4096, '\xA5'));
    const std::string empty = dir.file("empty.dat");
    vt::write_file(empty, "");
    const std::string missing = dir.file("no_such_file.mkv");
    const std::string av = media("av.mkv");
    const std::string out = dir.file("out.mkv");
    for (const std::string& bad : {junk, empty, missing}) {
        EXPECT_EQ(vorn_combine(bad.c_str(), av.c_str(), out.c_str(), nullptr), VORN_E_CONTAINER) << bad;
        EXPECT_EQ(vorn_combine(av.c_str(), bad.c_str(), out.c_str(), nullptr), VORN_E_CONTAINER) << bad;
        EXPECT_FALSE(exists(out)) << bad;
    }
}

// Reading stops at the cut: the output holds the packets before it, in
// order, and the call succeeds. The demuxer hands over the packet the cut
// runs through as it could read it (marked corrupt), so that one may be
// shorter.
TEST(CombineFailures, CutInputGivesTheLeadingPackets) {
    NEED_CLIP("h264_cut.mp4");
    vt::ScratchDir dir("combine");
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(vorn_combine(media("h264_cut.mp4").c_str(), media("h264_cut.mp4").c_str(), out.c_str(), nullptr),
              VORN_OK);
    for (const int index : {0, 1}) {
        const auto full = packet_hashes(media("h264.mp4"), index);
        const auto got = packet_hashes(out, index);
        EXPECT_GT(got.size(), 0u) << index;
        EXPECT_LT(got.size(), full.size()) << index;
        if (got.empty() || got.size() >= full.size()) continue;
        EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, full.begin())) << index;
    }
}

TEST(CombineFailures, DamagedInputGivesShorterOutput) {
    vt::ScratchDir dir("combine");
    const std::string whole = dir.file("whole.mkv"), damaged = dir.file("damaged.mkv");
    ASSERT_EQ(vorn_combine(media("av.mkv").c_str(), media("av.mkv").c_str(), whole.c_str(), nullptr), VORN_OK);
    ASSERT_EQ(vorn_combine(media("av_damaged.mkv").c_str(), media("av_damaged.mkv").c_str(), damaged.c_str(), nullptr),
              VORN_OK);
    EXPECT_EQ(stream_types(damaged), (std::vector<std::string>{"video", "audio"}));
    const size_t whole_packets = packet_hashes(whole, 0).size() + packet_hashes(whole, 1).size();
    const size_t damaged_packets = packet_hashes(damaged, 0).size() + packet_hashes(damaged, 1).size();
    EXPECT_GT(damaged_packets, 0u);
    EXPECT_LT(damaged_packets, whole_packets);
}

// ---- CombineInterleaving -------------------------------------------------------------

struct FilePacket {
    int64_t pos;
    int stream;
    double dts_s;
};

// The output's packets in file order, as ffprobe reads them.
std::vector<FilePacket> packets_in_file_order(const std::string& file) {
    std::vector<FilePacket> packets;
    const std::string out =
        vt::run("ffprobe -v error -show_entries packet=stream_index,dts_time,pos -of csv=p=0 " + quoted(file));
    for (const std::string& line : vt::lines_of(out)) {
        const auto f = split(line, ',');
        if (f.size() < 3) continue;
        packets.push_back({std::stoll(f[2]), std::stoi(f[0]), f[1] == "N/A" ? NAN : std::stod(f[1])});
    }
    std::sort(packets.begin(), packets.end(), [](const FilePacket& a, const FilePacket& b) { return a.pos < b.pos; });
    return packets;
}

class CombineInterleaving : public ::testing::TestWithParam<const char*> {};

// A minute of video and audio: in file order the audio keeps within a
// fraction of a second of the video throughout, every packet has its
// timestamp and the muxer has nothing to warn about. Written one input after
// the other, the first audio packet sat behind 50 s of video and the
// Matroska muxer could no longer shift the audio's negative start.
TEST_P(CombineInterleaving, AudioIsSpreadThroughTheFile) {
    NEED_CLIP("long60.mp4");
    vt::ScratchDir dir("combine");
    const std::string out = dir.file(std::string("out.") + GetParam());
    const std::string src = media("long60.mp4");
    std::string warnings;
    {
        const LogCapture log;
        ASSERT_EQ(vorn_combine(src.c_str(), src.c_str(), out.c_str(), nullptr), VORN_OK);
        warnings = log.lines();
    }
    EXPECT_EQ(warnings, "");

    const auto packets = packets_in_file_order(out);
    ASSERT_GT(packets.size(), 1000u);
    double video_s = NAN, audio_s = NAN, widest_gap_s = 0;
    int64_t first_audio_pos = -1;
    for (const FilePacket& p : packets) {
        ASSERT_FALSE(std::isnan(p.dts_s)) << "packet at byte " << p.pos << " has no timestamp";
        (p.stream == 0 ? video_s : audio_s) = p.dts_s;
        if (p.stream == 1 && first_audio_pos < 0) first_audio_pos = p.pos;
        if (!std::isnan(video_s) && !std::isnan(audio_s)) widest_gap_s = std::max(widest_gap_s, std::fabs(video_s - audio_s));
    }
    EXPECT_LT(widest_gap_s, 1.0);
    EXPECT_GE(first_audio_pos, 0);
    EXPECT_LT(first_audio_pos, static_cast<int64_t>(std::filesystem::file_size(out) / 50));
    expect_combined(out, src, 1, src, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, CombineInterleaving, ::testing::Values("mkv", "mp4"),
                         container_name);

}  // namespace
