// Samples as a host pulls them with vorn_next_sample: decoded pictures and
// audio against what FFmpeg's own tools make of the same clips, start-code
// packets that FFmpeg decodes back to the same pictures, sample times against
// ffprobe, the argument checks, the output format chosen for each decoded
// format, and damaged or stalling sources.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include "test_support.h"

using vt::Engine;
using vt::hex;
using vt::lines_of;
using vt::media;
using vt::quoted;

namespace {


// The hash column of a framemd5 report, one entry per frame.
std::vector<std::string> framemd5_hashes(const std::string& report) {
    // The report is text: header lines start with '#', and each remaining line holds
    // comma-separated columns with the hash last. A malformed report would show up as a list that
    // differs from the engine's, not as an error here.
    std::vector<std::string> hashes;
    for (const std::string& line : lines_of(report)) {
        if (line.empty() || line[0] == '#') continue;
        // Searching from the right finds the hash whatever the number of columns before it. The
        // columns are padded with blanks, so the leading ones are cut before the hash is compared
        // as a string.
        const auto comma = line.rfind(',');
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

// Passthrough timing: one hash per decoded picture, none duplicated or dropped
// to keep a constant rate.
std::vector<std::string> ffmpeg_framemd5(const std::string& input, const std::string& args) {
    // `input` carries its own -i, so that a caller can put demuxer options in front of it, as the
    // start-code test does with "-f h264 -i file". `args` are output options and stand after -map.
    return framemd5_hashes(vt::run("ffmpeg -nostdin -v error " + input + " -map 0:v " + args +
                                   " -fps_mode passthrough -f framemd5 -"));
}


// MD5 of a two-plane picture (NV12, P010), rows packed one after another as
// FFmpeg's framemd5 hashes them: `rows` luma rows, then half as many
// (rounded up) rows of the interleaved chroma plane, `row_bytes` each.
std::string picture_md5(const vorn_sample& s, int row_bytes, int rows) {
    // The context comes from FFmpeg's allocator and goes back through av_free once the digest has
    // been taken from it.
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    // Only `row_bytes` of each line enter the hash while the step between lines is linesize, so
    // alignment padding at the row ends has no effect. A 320x240 NV12 picture hashes 240 * 320
    // luma bytes and 120 * 320 chroma bytes, 115200 in all. The cast to ptrdiff_t makes the offset
    // a wide product.
    for (int y = 0; y < rows; ++y) av_md5_update(md5, s.plane[0] + static_cast<ptrdiff_t>(y) * s.linesize[0], row_bytes);
    for (int y = 0; y < (rows + 1) / 2; ++y)
        av_md5_update(md5, s.plane[1] + static_cast<ptrdiff_t>(y) * s.linesize[1], row_bytes);
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    return hex(digest);
}

// Pulls samples of one stream until the first result that is not VORN_OK and
// returns that result; `each` sees every sample.
int pull_all(vorn_engine* e, int stream, const std::function<void(const vorn_sample&)>& each) {
    // The bound turns an engine that never reports an end into a test failure instead of a hang.
    // VORN_OK after the loop is then a value no caller takes for an end, since they compare the
    // result with VORN_EOF or another code.
    for (int n = 0; n < 100000; ++n) {
        vorn_sample s;
        const int r = vorn_next_sample(e, stream, &s);
        if (r != VORN_OK) return r;
        // The record only points at memory the stream keeps for its latest sample. A callback must
        // copy or hash the bytes before it returns, because the next pull may replace the frame or
        // packet behind them.
        each(s);
    }
    ADD_FAILURE() << "stream " << stream << " never ended";
    return VORN_OK;
}

// One tick is 100 ns, 10000000 to the second. The sums in the tests are compared exactly, so the
// order of the floating-point steps and the final truncation towards zero matter: 1024 units of
// 1/48000 s are 213333.33 ticks and give 213333. Dividing last, or rounding, could move a result
// by one tick.
int64_t ticks_of(int64_t t, int num, int den) {
    return static_cast<int64_t>(static_cast<double>(num) / den * static_cast<double>(t) * 10000000.0);
}

// The fields are tested one by one instead of with memcmp, so padding bytes inside the record
// cannot decide the result. A field added to vorn_sample has to be added here as well, or its
// clearing goes unchecked.
bool all_fields_zero(const vorn_sample& s) {
    bool zero = s.stream_index == 0 && s.pts_ticks == 0 && s.duration_ticks == 0 && s.keyframe == 0 &&
                s.discard == 0 && s.data == nullptr && s.size == 0 && s.is_packet == 0 && s.width == 0 &&
                s.height == 0 && s.pix_fmt == 0 && s.planes == 0 && s.sample_rate == 0 && s.channels == 0 &&
                s.sample_fmt == 0 && s.nb_samples == 0;
    for (int i = 0; i < 4; ++i) zero = zero && s.linesize[i] == 0 && s.plane[i] == nullptr;
    return zero;
}

// Mode 0 asks for compressed packets and mode 1 for decoded frames. The call also flushes the
// stream, so tests make it before their first pull.
void use_packets(vorn_engine* e, int stream) { EXPECT_EQ(vorn_sample_mode(e, stream, 0), VORN_OK); }

// Names a table case after its own name field.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// A sample record full of a byte pattern, to see what the engine overwrote.
vorn_sample patterned() {
    vorn_sample s;
    // memset reaches the padding bytes too. Two patterned records are therefore equal under memcmp
    // over their whole size, which is how the index test proves that nothing was written.
    memset(&s, 0xAB, sizeof s);
    return s;
}

// ---- SampleDelivery: what a sample record holds, and the argument checks ----

TEST(SampleDelivery, VideoFrameSampleDescribesItsPlanesAndNothingElse) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_GE(v, 0);
    // Starting from the pattern means that each zero expected below must have been written by the
    // call and cannot be left over from an empty record.
    vorn_sample s = patterned();
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(s.stream_index, v);
    EXPECT_EQ(s.is_packet, 0);
    // A picture has no single byte count, so size stays 0 and the planes with their line sizes
    // describe it. data is merely a second name for the first plane.
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(s.data, s.plane[0]);
    EXPECT_EQ(s.planes, 2);
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
    // Both planes of NV12 need at least `width` bytes a row. The chroma plane has half as many
    // positions across, but two bytes for each, one of either colour component.
    EXPECT_GE(s.linesize[0], s.width);
    EXPECT_GE(s.linesize[1], s.width);
    EXPECT_NE(s.plane[1], nullptr);
    EXPECT_EQ(s.keyframe, 1) << "the first picture of the clip is a key frame";
    EXPECT_EQ(s.discard, 0);
    EXPECT_EQ(s.sample_rate, 0);
    EXPECT_EQ(s.channels, 0);
    EXPECT_EQ(s.sample_fmt, 0);
    EXPECT_EQ(s.nb_samples, 0);
    // The picture behind the record is the frame the stream keeps.
    const AVFrame* kept = e->streams[v]->last_frame;
    // The pointers in the record and in last_frame must be identical: the sample is a view of the
    // kept frame, not a copy, and lives only as long as the stream keeps that frame.
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(s.plane[0], kept->data[0]);
    EXPECT_EQ(s.linesize[1], kept->linesize[1]);
    // The position follows the picture just handed out. The audio test checks the opposite for
    // decoded audio.
    EXPECT_EQ(e->position_ticks, s.pts_ticks);
}

TEST(SampleDelivery, AudioFrameSampleHasNoPictureFields) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(a, 0);
    // Read before the pull, so that the last check can show that the value did not change.
    const int64_t position = e->position_ticks;
    vorn_sample s = patterned();
    ASSERT_EQ(vorn_next_sample(e.get(), a, &s), VORN_OK);
    EXPECT_EQ(s.stream_index, a);
    EXPECT_EQ(s.is_packet, 0);
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 0);
    EXPECT_EQ(s.pix_fmt, 0);
    EXPECT_EQ(s.planes, 0);
    // Audio is interleaved into one block that is reached through data and size, so all four plane
    // pointers stay null.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.plane[i], nullptr) << i;
    EXPECT_EQ(s.sample_rate, 48000);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.sample_fmt, AV_SAMPLE_FMT_S16);
    // Two channels of two bytes each: a frame of 1024 samples per channel is 4096 bytes.
    // nb_samples counts per channel, not in total.
    EXPECT_EQ(s.size, static_cast<int64_t>(s.nb_samples) * 2 * 2);
    EXPECT_EQ(e->position_ticks, position) << "audio does not move the position";
}

TEST(SampleDelivery, NullEngineOrSampleIsInvalidAndRecordsNothing) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_sample s{};
    EXPECT_EQ(vorn_next_sample(nullptr, 0, &s), VORN_E_INVALID);
    EXPECT_EQ(vorn_next_sample(e.get(), 0, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_next_sample(e.get(), 99, nullptr), VORN_E_INVALID) << "the null check comes first";
    // A bad pointer is answered by the return code alone; the engine's error record keeps the code
    // 0 it had after opening.
    EXPECT_EQ(vorn_last_error_code(e.get()), 0);
}

TEST(SampleDelivery, ClosedEngineIsClosedEvenForAnIndexThatWasValid) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // The handle is used again after this call, so closing has to leave the engine object itself
    // readable. Later calls then find the closed state in it.
    vorn_close(e.get());
    vorn_sample s = patterned();
    EXPECT_EQ(vorn_next_sample(e.get(), 0, &s), VORN_E_CLOSED);
    EXPECT_EQ(vorn_next_sample(e.get(), 99, &s), VORN_E_CLOSED) << "closed is answered before the index";
    // With the two checks above this fixes the order of the tests in the engine: null arguments
    // first, then closed, then the index.
    EXPECT_EQ(vorn_next_sample(e.get(), 0, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_last_error_code(e.get()), 0);
    EXPECT_EQ(s.stream_index, patterned().stream_index) << "the record is not touched";
}

TEST(SampleDelivery, IndexOutsideTheTableIsNotFoundWithTheIndexRecorded) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // One index below the table, the first one past it, and one far past it. av.mkv has five
    // streams, 0 to 4, the last being the attachment.
    for (const int index : {-1, 5, 99}) {
        vorn_sample s = patterned();
        EXPECT_EQ(vorn_next_sample(e.get(), index, &s), VORN_E_NOT_FOUND) << index;
        EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_NOT_FOUND);
        EXPECT_EQ(std::string(vorn_last_error(e.get())), "stream " + std::to_string(index));
        // The whole record is compared, so the engine must check the index before it clears
        // anything. An unselected stream, by contrast, is refused only after the clearing.
        const vorn_sample untouched = patterned();
        EXPECT_EQ(memcmp(&s, &untouched, sizeof s), 0) << "the record is left as it was";
    }
}

TEST(SampleDelivery, UnselectedStreamIsStateAfterTheRecordIsCleared) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // The container has two subtitle tracks. Making sure that one of them is selected means the
    // loop below meets the other one as an unselected subtitle stream.
    const int sub = vorn_stream_selected(e.get(), "subtitle");
    ASSERT_GE(sub, 0);
    for (int i = 0; i < e->nb_streams; ++i) {
        if (e->streams[i]->selected) continue;
        // The attachment is never selected; the other subtitle track is not
        // either, and answers "not selected" before "subtitle".
        vorn_sample s = patterned();
        EXPECT_EQ(vorn_next_sample(e.get(), i, &s), VORN_E_STATE) << i;
        EXPECT_EQ(std::string(vorn_last_error(e.get())), "stream " + std::to_string(i) + " not selected");
        // The pattern is gone although the call failed, so a host never sees fields from an
        // earlier sample beside this error.
        EXPECT_TRUE(all_fields_zero(s)) << i;
    }
    EXPECT_FALSE(e->streams[4]->selected) << "av.mkv's attachment";
}

TEST(SampleDelivery, SelectedSubtitleStreamIsUnsupportedWithTheRecordCleared) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int sub = vorn_stream_selected(e.get(), "subtitle");
    ASSERT_GE(sub, 0);
    // The stream is selected and has a valid index, so the refusal can only come from its kind.
    ASSERT_EQ(e->streams[sub]->kind, VORN_KIND_SUBTITLE);
    vorn_sample s = patterned();
    EXPECT_EQ(vorn_next_sample(e.get(), sub, &s), VORN_E_UNSUPPORTED);
    EXPECT_TRUE(all_fields_zero(s));
    EXPECT_EQ(vorn_last_error_code(e.get()), 0) << "nothing is recorded";
}

TEST(SampleDelivery, EndedStreamKeepsAnsweringEofAndKeepsTheLastSample) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    const uint8_t* last = nullptr;
    // `last` ends up holding the data pointer of the final picture. It is compared as an address
    // later and never read through.
    ASSERT_EQ(pull_all(e.get(), v, [&](const vorn_sample& s) { last = s.data; }), VORN_EOF);
    vorn_sample s;
    // A second call after the end must give the same answer again instead of restarting or
    // reporting an error.
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_EOF);
    ASSERT_NE(e->streams[v]->last_frame, nullptr);
    EXPECT_EQ(e->streams[v]->last_frame->data[0], last) << "a failing call leaves the last sample alive";
    EXPECT_EQ(vorn_last_error_code(e.get()), 0);
}

TEST(SampleDelivery, PacketSampleReleasesTheFrameKeptBeforeAndFramesLeaveThePacket) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    // Bound by reference, so the kept pointers read below are those after each pull and not a
    // snapshot.
    const vorn_stream& video = *e->streams[v];
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_NE(video.last_frame, nullptr);
    EXPECT_EQ(video.last_pkt, nullptr);
    // Switched on the record: the flow-control call flushes, which would
    // release the kept frame by itself.
    e->streams[v]->sample_mode = 0;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_EQ(video.last_frame, nullptr) << "a packet sample releases both kept objects";
    ASSERT_NE(video.last_pkt, nullptr);
    // Remembered by address, to show after the next frame sample that the same packet object is
    // still kept and was not replaced by a new one.
    const AVPacket* packet = video.last_pkt;
    e->streams[v]->sample_mode = 1;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_NE(video.last_frame, nullptr);
    EXPECT_EQ(video.last_pkt, packet) << "a frame sample replaces only the kept frame";
}

// ---- FrameOutput: converted pictures against FFmpeg's conversion ------------

struct PictureCase {
    // The name becomes the last part of the test's name through case_name, so it must be unique in
    // its table and hold only letters, digits and underscores.
    const char* name;
    const char* clip;
    int pix_fmt;
    int width, height;  // the sample's size (scaled up to a multiple of 4)
    // One for 8-bit and two for P010, whose samples fill 16-bit words. Multiplied by the width it
    // gives the row length of both planes, as the chroma plane is interleaved.
    int bytes_per_sample;
    // What the padding added, kept in the frame for whoever needs the true size: a width of 1368
    // with 2 to crop stands for a source 1366 wide, a height of 768 with 2 for 766.
    int crop_right, crop_bottom;
    const char* ffmpeg_args;  // makes FFmpeg convert as the engine does
    // GoogleTest finds this by argument lookup and prints the name. Without it a failing case
    // would be shown as raw bytes of the structure.
    friend void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }
};

class FrameOutput : public ::testing::TestWithParam<PictureCase> {};

TEST_P(FrameOutput, EveryPictureMatchesFfmpegsConversion) {
    const PictureCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    ASSERT_GE(v, 0);
    std::vector<std::string> got;
    const int last = pull_all(e.get(), v, [&](const vorn_sample& s) {
        EXPECT_EQ(s.pix_fmt, c.pix_fmt);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        EXPECT_EQ(s.planes, 2);
        // The sample record carries no crop, so it is read from the kept frame, which at this
        // moment is the picture being delivered.
        const AVFrame* kept = e->streams[v]->last_frame;
        EXPECT_EQ(static_cast<int>(kept->crop_right), c.crop_right);
        EXPECT_EQ(static_cast<int>(kept->crop_bottom), c.crop_bottom);
        // Hashing goes ahead only when the record has the expected shape, since picture_md5 would
        // otherwise read rows or columns the planes may not have. A skipped picture leaves `got`
        // shorter than `want`, so the final comparison still fails.
        if (s.pix_fmt == c.pix_fmt && s.width == c.width && s.height == c.height) {
            got.push_back(picture_md5(s, c.width * c.bytes_per_sample, c.height));
        }
    });
    EXPECT_EQ(last, VORN_EOF);
    const auto want = ffmpeg_framemd5("-i " + quoted(media(c.clip)), c.ffmpeg_args);
    // Two empty lists would compare equal, so a reference run that produced nothing has to stop
    // the test here.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

// The engine scales a picture whose size is not a multiple of 4 up to the
// padded size (it does not add empty columns), so the reference scales too.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameOutput,
    ::testing::Values(
        PictureCase{"H264ToNv12", "h264.mp4", AV_PIX_FMT_NV12, 320, 240, 1, 0, 0, "-pix_fmt nv12 -sws_flags bilinear"},
        PictureCase{"Hevc8BitToNv12", "hevc.mkv", AV_PIX_FMT_NV12, 320, 240, 1, 0, 0,
                    "-pix_fmt nv12 -sws_flags bilinear"},
        PictureCase{"Hevc10BitToP010", "hevc10.mkv", AV_PIX_FMT_P010LE, 320, 240, 2, 0, 0,
                    "-pix_fmt p010le -sws_flags bilinear"},
        PictureCase{"OddSizeScaledToPaddedNv12", "odd.mkv", AV_PIX_FMT_NV12, 1368, 768, 1, 2, 2,
                    "-vf scale=1368:768:flags=bilinear -pix_fmt nv12"}), case_name<PictureCase>);

// ---- FrameOutputTarget: the output format chosen for each decoded format ----

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Makes a frame in system memory that the caller owns, or returns null when the allocation fails.
// Format and size must be set before av_frame_get_buffer, which derives the planes and line sizes
// from them.
Frame picture(int format, int width, int height) {
    Frame f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 32) < 0) return nullptr;
    // Each buffer is filled over its full size, padding included, so a conversion that reads past
    // the visible width still reads defined bytes.
    for (int i = 0; i < 4 && f->buf[i]; ++i) memset(f->buf[i]->data, 0x80, f->buf[i]->size);
    return f;
}

// Allowed outputs as flags: N nv12, I iyuv, T 10-bit, B bgra8.
enum : unsigned { N = 1, I = 2, T = 4, B = 8 };

struct TargetCase {
    const char* name;
    unsigned allowed;
    int format, width, height;
    // Written into the codec context before the conversion, for cases where the choice depends on
    // the decoder's format and not only on the frame's.
    int decoder_pix_fmt;  // AV_PIX_FMT_NONE: leave the decoder's
    bool d3d11_path;
    // For cases that expect the same frame back the two sizes are 0 and are not looked at, because
    // the test returns before it compares them.
    int want_format, want_width, want_height;  // want_format -1: the frame itself comes back
    friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

class FrameOutputTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(FrameOutputTarget, ConvertsToTheFirstAllowedFormatAtThePaddedSize) {
    const TargetCase& c = GetParam();
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_stream* s = e->streams[vorn_stream_selected(e.get(), "video")];
    ASSERT_NE(s->dec, nullptr);
    // The flags replace whatever the default configuration allowed, so a case with 0 really allows
    // no output format.
    e->cfg.output_allow_nv12 = (c.allowed & N) != 0;
    e->cfg.output_allow_iyuv = (c.allowed & I) != 0;
    e->cfg.output_allow_10bit = (c.allowed & T) != 0;
    e->cfg.output_allow_bgra8 = (c.allowed & B) != 0;
    const AVPixelFormat decoder_fmt = s->dec->pix_fmt;
    if (c.decoder_pix_fmt != AV_PIX_FMT_NONE) s->dec->pix_fmt = static_cast<AVPixelFormat>(c.decoder_pix_fmt);
    // Only the path noted on the stream changes; the input frame stays in system memory. The case
    // therefore tests the choice of format on the hardware path without needing such a device.
    if (c.d3d11_path) s->decoder_path = VORN_DECODER_D3D11;

    Frame in = picture(c.format, c.width, c.height);
    ASSERT_TRUE(in);
    // The three times differ from one another, so a converter that copied one of them into the
    // wrong field would be caught.
    in->pts = 1234;
    in->best_effort_timestamp = 1230;
    in->pkt_dts = 1200;
    in->flags = AV_FRAME_FLAG_CORRUPT;
    in->sample_aspect_ratio = AVRational{4, 3};
    // The decoder's own format goes back whatever happens below.
    struct Restore {
        AVCodecContext* dec;
        AVPixelFormat fmt;
        ~Restore() { dec->pix_fmt = fmt; }
    } restore{s->dec, decoder_fmt};
    // The result is either the input frame itself or a new frame that belongs to the caller. The
    // two have to be told apart by address before anyone takes ownership.
    AVFrame* out = conv_video(e.get(), s, in.get());
    ASSERT_NE(out, nullptr);
    if (c.want_format < 0) {
        EXPECT_EQ(out, in.get()) << "handed on untouched";
        return;
    }
    ASSERT_NE(out, in.get());
    // Ownership is taken only now, after the check that this is not the input frame; two owners of
    // one frame would free it twice.
    Frame converted(out);
    EXPECT_EQ(converted->format, c.want_format) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(converted->format));
    EXPECT_EQ(converted->width, c.want_width);
    EXPECT_EQ(converted->height, c.want_height);
    // The crop is the padding the conversion added: 1368 - 1366 = 2 across and 768 - 766 = 2 down.
    // It is 0 where the size was kept, as in the cases that end in BGRA.
    EXPECT_EQ(static_cast<int>(converted->crop_right), c.want_width - c.width);
    EXPECT_EQ(static_cast<int>(converted->crop_bottom), c.want_height - c.height);
    EXPECT_EQ(converted->pts, 1234);
    EXPECT_EQ(converted->best_effort_timestamp, 1230);
    EXPECT_EQ(converted->pkt_dts, 1200);
    EXPECT_EQ(converted->flags, AV_FRAME_FLAG_CORRUPT);
    EXPECT_EQ(converted->sample_aspect_ratio.num, 4);
    EXPECT_EQ(converted->sample_aspect_ratio.den, 3);
    // The same input again reuses the scaler.
    const SwsContext* scaler = s->conv.sws;
    EXPECT_NE(scaler, nullptr);
    Frame again(conv_video(e.get(), s, in.get()));
    EXPECT_EQ(s->conv.sws, scaler);
    // If the second call handed the input back, `in` already owns that frame, and `again` has to
    // let go of it before both are destroyed.
    if (again.get() == in.get()) again.release();
}

// Used in the decoder column: the format the opened decoder reports stays in place.
constexpr int kNone = AV_PIX_FMT_NONE;
// Used in the column of the expected format, where a negative value means that the input frame
// comes back.
constexpr int kSame = -1;

// The rows pin down an order of preference for each kind of input. 10-bit pictures try P010, NV12,
// IYUV, then BGRA. Planar 4:2:0 takes IYUV first, but NV12 first on the hardware path. Other
// formats take NV12 before IYUV. With nothing allowed, the result is NV12. YUV outputs are rounded
// up to a multiple of 4, so 322x242 becomes 324x244 and 1278 becomes 1280, while BGRA keeps
// 1366x766. A frame already in the chosen format and size passes through.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameOutputTarget,
    ::testing::Values(
        TargetCase{"JpegRangeKeptWithIyuv", N | I, AV_PIX_FMT_YUVJ420P, 1366, 766, AV_PIX_FMT_YUVJ420P, false,
                   AV_PIX_FMT_YUVJ420P, 1368, 768},
        TargetCase{"JpegRangeOnHardwarePathGoesNv12", N | I, AV_PIX_FMT_YUVJ420P, 1366, 766, AV_PIX_FMT_YUVJ420P, true,
                   AV_PIX_FMT_NV12, 1368, 768},
        TargetCase{"TenBitPrefersP010", N | I | T | B, AV_PIX_FMT_YUV420P10LE, 1366, 766, kNone, false,
                   AV_PIX_FMT_P010LE, 1368, 768},
        TargetCase{"TenBitWithout10BitGoesNv12", N | I | B, AV_PIX_FMT_YUV420P10LE, 320, 240, kNone, false,
                   AV_PIX_FMT_NV12, 320, 240},
        TargetCase{"TenBitIyuvOnly", I, AV_PIX_FMT_YUV420P10LE, 322, 242, kNone, false, AV_PIX_FMT_YUV420P, 324, 244},
        TargetCase{"TenBitBgraOnlyKeepsItsSize", B, AV_PIX_FMT_YUV420P10LE, 1366, 766, kNone, false,
                   AV_PIX_FMT_BGRA, 1366, 766},
        TargetCase{"TenBitNothingAllowedGoesNv12", 0, AV_PIX_FMT_YUV420P10LE, 320, 240, kNone, false,
                   AV_PIX_FMT_NV12, 320, 240},
        TargetCase{"PlanarPrefersIyuv", N | I, AV_PIX_FMT_YUV420P, 1366, 766, kNone, false, AV_PIX_FMT_YUV420P, 1368,
                   768},
        TargetCase{"PlanarAlreadyPaddedIsUntouched", N | I, AV_PIX_FMT_YUV420P, 320, 240, kNone, false, kSame, 0, 0},
        TargetCase{"PlanarOnHardwarePathPrefersNv12", N | I, AV_PIX_FMT_YUV420P, 1366, 766, kNone, true,
                   AV_PIX_FMT_NV12, 1368, 768},
        TargetCase{"PlanarOnHardwarePathIyuvOnly", I, AV_PIX_FMT_YUV420P, 1366, 766, kNone, true, AV_PIX_FMT_YUV420P,
                   1368, 768},
        TargetCase{"PlanarDefaultsToNv12", N | T, AV_PIX_FMT_YUV420P, 1920, 1080, kNone, false, AV_PIX_FMT_NV12, 1920,
                   1080},
        TargetCase{"PlanarBgraOnly", B, AV_PIX_FMT_YUV420P, 1366, 766, kNone, false, AV_PIX_FMT_BGRA, 1366, 766},
        TargetCase{"PlanarNothingAllowedGoesNv12", 0, AV_PIX_FMT_YUV420P, 1366, 766, kNone, false, AV_PIX_FMT_NV12,
                   1368, 768},
        TargetCase{"Nv12AtPaddedSizeIsUntouched", N, AV_PIX_FMT_NV12, 1280, 720, kNone, false, kSame, 0, 0},
        TargetCase{"Nv12OffSizeIsCopiedToPaddedSize", N, AV_PIX_FMT_NV12, 1278, 720, kNone, false, AV_PIX_FMT_NV12,
                   1280, 720},
        TargetCase{"OtherPrefersNv12OverIyuv", N | I, AV_PIX_FMT_YUV422P, 640, 360, kNone, false, AV_PIX_FMT_NV12, 640,
                   360},
        TargetCase{"OtherIyuvOnly", I, AV_PIX_FMT_YUV422P, 640, 360, kNone, false, AV_PIX_FMT_YUV420P, 640, 360},
        TargetCase{"BgraWithBgraIsUntouched", B, AV_PIX_FMT_BGRA, 1366, 766, kNone, false, kSame, 0, 0},
        TargetCase{"OtherNothingAllowedGoesNv12", 0, AV_PIX_FMT_BGRA, 1366, 766, kNone, false, AV_PIX_FMT_NV12, 1368,
                   768}),
    case_name<TargetCase>);

// ---- SlicedBgra: BGRA converted in slices is the one-pass conversion ----

struct SliceCase {
    const char* name;
    // max_threads goes into the configuration's decoder thread limit, which also bounds the
    // slicing: the table expects slices with 0 and a single pass with 1 for the same 1920x1080
    // picture.
    int format, width, height, max_threads;
    bool sliced;  // whether the engine cuts this conversion into slices
    friend void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }
};

class SlicedBgra : public ::testing::TestWithParam<SliceCase> {};

// Busy pictures, so that a row converted from the wrong source rows or with
// the wrong filter phase shows.
void scramble(AVFrame* f) {
    // A fixed start value gives the same bytes on each run, so a failing row can be reproduced. It
    // must not be 0, because the shifts and XORs below would then yield 0 for ever.
    uint32_t x = 2463534242u;
    for (int i = 0; i < 4 && f->buf[i]; ++i)
        for (size_t k = 0; k < f->buf[i]->size; ++k) {
            // A xorshift step: each shift is folded back into x, and the low byte of the result is
            // stored.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            f->buf[i]->data[k] = static_cast<uint8_t>(x);
        }
}

TEST_P(SlicedBgra, GivesTheBytesOfOnePass) {
    const SliceCase& c = GetParam();
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_stream* s = e->streams[vorn_stream_selected(e.get(), "video")];
    // With BGRA the only format allowed, conv_video has to convert, and the picture keeps its
    // size, so both sides of the comparison below have equal dimensions.
    e->cfg.output_allow_nv12 = e->cfg.output_allow_iyuv = e->cfg.output_allow_10bit = false;
    e->cfg.output_allow_bgra8 = true;
    e->cfg.video_max_decoder_threads = c.max_threads;
    Frame in = picture(c.format, c.width, c.height);
    ASSERT_TRUE(in);
    scramble(in.get());
    // The random bytes fill all 16 bits of each word, but this format uses the low ten. Masking
    // with 0x3ff turns 0xABCD into 0x3CD; larger values would lie outside what the format allows.
    if (c.format == AV_PIX_FMT_YUV420P10LE)  // samples within 10 bits
        for (int i = 0; i < 4 && in->buf[i]; ++i) {
            auto* words = reinterpret_cast<uint16_t*>(in->buf[i]->data);
            for (size_t k = 0; k < in->buf[i]->size / 2; ++k) words[k] &= 0x3ff;
        }

    Frame out(conv_video(e.get(), s, in.get()));
    ASSERT_NE(out.get(), in.get());
    ASSERT_EQ(out->format, AV_PIX_FMT_BGRA);
    // Equal bytes alone would not show which way was taken, so the thread count noted by the
    // converter is checked as well. Without this, a case meant for slices could pass after a
    // single pass.
    EXPECT_EQ(s->conv.sws_threads > 1, c.sliced) << s->conv.sws_threads << " threads";

    // The reference uses the same bilinear filter on one context without threads. It converts all
    // rows in a single call, so no slice boundary exists in it.
    SwsContext* one = sws_getContext(c.width, c.height, static_cast<AVPixelFormat>(c.format), c.width, c.height,
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_NE(one, nullptr);
    Frame want = picture(AV_PIX_FMT_BGRA, c.width, c.height);
    sws_scale(one, in->data, in->linesize, 0, c.height, want->data, want->linesize);
    sws_freeContext(one);
    // Rows are compared one at a time because the two frames may have different line sizes. Only
    // width * 4 bytes count, four for each BGRA pixel; what lies behind them is padding.
    for (int y = 0; y < c.height; ++y)
        ASSERT_EQ(memcmp(out->data[0] + y * out->linesize[0], want->data[0] + y * want->linesize[0], c.width * 4), 0)
            << "row " << y;
}

// The last three rows each break one condition. 1928 leaves 8 when divided by 16, 640x360 has a
// fitting width but too few rows, and one thread leaves nothing to share out. 577 rows are enough
// and check that an odd height still ends on the right source lines.
INSTANTIATE_TEST_SUITE_P(
    Table, SlicedBgra,
    ::testing::Values(SliceCase{"FullHd", AV_PIX_FMT_YUV420P, 1920, 1080, 0, true},
                      SliceCase{"FullHdTenBit", AV_PIX_FMT_YUV420P10LE, 1920, 1080, 0, true},
                      SliceCase{"Hd", AV_PIX_FMT_YUV420P, 1280, 720, 0, true},
                      SliceCase{"OddRows", AV_PIX_FMT_YUV420P, 1024, 577, 0, true},
                      SliceCase{"WidthOffSixteenIsOnePass", AV_PIX_FMT_YUV420P, 1928, 1080, 0, false},
                      SliceCase{"FewRowsIsOnePass", AV_PIX_FMT_YUV420P, 640, 360, 0, false},
                      SliceCase{"OneDecoderThreadIsOnePass", AV_PIX_FMT_YUV420P, 1920, 1080, 1, false}),
    case_name<SliceCase>);

// ---- AudioOutputTarget: interleaved 16-bit audio from any decoded layout ----

Frame audio_frame(int format, int channels, int samples) {
    // The caller owns the frame and gets null if the allocation fails. Format, layout and sample
    // count are set first because av_frame_get_buffer sizes the buffers from them.
    Frame f(av_frame_alloc());
    f->format = format;
    av_channel_layout_default(&f->ch_layout, channels);
    f->sample_rate = 48000;
    f->nb_samples = samples;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    // extended_data covers planar formats as well, where each channel has its own plane: six for
    // FLTP surround, a single one for S16.
    av_samples_set_silence(f->extended_data, 0, samples, channels, static_cast<AVSampleFormat>(format));
    return f;
}

struct AudioTargetCase {
    const char* name;
    bool downmix;
    int format, channels;
    // With the downmix switched on the expected count is 2, for mono input too, so the switch can
    // also add a channel.
    int want_channels;  // 0: the frame itself comes back
    friend void PrintTo(const AudioTargetCase& c, std::ostream* os) { *os << c.name; }
};

class AudioOutputTarget : public ::testing::TestWithParam<AudioTargetCase> {};

TEST_P(AudioOutputTarget, BecomesInterleavedS16WithTheTargetChannelCount) {
    const AudioTargetCase& c = GetParam();
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_stream* s = e->streams[vorn_stream_selected(e.get(), "audio")];
    e->cfg.downmix_to_stereo = c.downmix;
    Frame in = audio_frame(c.format, c.channels, 1024);
    ASSERT_TRUE(in);
    // Two different values, so a mix-up of the two time fields would show.
    in->pts = 4096;
    in->best_effort_timestamp = 4000;
    AVFrame* out = conv_audio(e.get(), s, in.get());
    ASSERT_NE(out, nullptr);
    // As with pictures, the address decides who owns the result: the same frame stays with `in`, a
    // new one is taken over below.
    if (c.want_channels == 0) {
        EXPECT_EQ(out, in.get()) << "handed on untouched";
        return;
    }
    ASSERT_NE(out, in.get());
    Frame converted(out);
    EXPECT_EQ(converted->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(converted->ch_layout.nb_channels, c.want_channels);
    // Comparing whole layouts is stricter than comparing counts: six channels in another
    // arrangement would have the right number and still fail.
    AVChannelLayout want_layout;
    av_channel_layout_default(&want_layout, c.want_channels);
    EXPECT_EQ(av_channel_layout_compare(&converted->ch_layout, &want_layout), 0);
    EXPECT_EQ(converted->sample_rate, 48000);
    // The rate does not change, so the resampler has to return as many samples as it was given,
    // with none held back for a later call.
    EXPECT_EQ(converted->nb_samples, 1024);
    EXPECT_EQ(converted->pts, 4096);
    EXPECT_EQ(converted->best_effort_timestamp, 4000);
    const SwrContext* resampler = s->conv.swr;
    EXPECT_NE(resampler, nullptr);
    EXPECT_EQ(s->conv.swr_ready, 1);
    Frame again(conv_audio(e.get(), s, in.get()));
    EXPECT_EQ(s->conv.swr, resampler) << "the same input reuses the resampler";
    if (again.get() == in.get()) again.release();
}

// A frame passes untouched only if it is interleaved S16 and already has the target channel count.
// The planar S16 stereo row has the right count and sample size but is still converted, because
// its channels lie in separate planes.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioOutputTarget,
    ::testing::Values(AudioTargetCase{"S16StereoDownmixUntouched", true, AV_SAMPLE_FMT_S16, 2, 0},
                      AudioTargetCase{"S16MonoDownmixBecomesStereo", true, AV_SAMPLE_FMT_S16, 1, 2},
                      AudioTargetCase{"S16MonoUntouched", false, AV_SAMPLE_FMT_S16, 1, 0},
                      AudioTargetCase{"S16SurroundUntouched", false, AV_SAMPLE_FMT_S16, 6, 0},
                      AudioTargetCase{"S16SurroundDownmixBecomesStereo", true, AV_SAMPLE_FMT_S16, 6, 2},
                      AudioTargetCase{"PlanarFloatSurroundKeepsSixChannels", false, AV_SAMPLE_FMT_FLTP, 6, 6},
                      AudioTargetCase{"PlanarFloatSurroundDownmixed", true, AV_SAMPLE_FMT_FLTP, 6, 2},
                      AudioTargetCase{"PlanarS16StereoInterleaved", false, AV_SAMPLE_FMT_S16P, 2, 2}),
    case_name<AudioTargetCase>);

TEST(AudioOutputTargetReuse, ResamplerIsRebuiltWhenTheChannelCountChanges) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_stream* s = e->streams[vorn_stream_selected(e.get(), "audio")];
    Frame surround = audio_frame(AV_SAMPLE_FMT_FLTP, 6, 1024), stereo = audio_frame(AV_SAMPLE_FMT_FLTP, 2, 1024);
    // The first call sets the resampler up for six channels. The stereo frame that follows has the
    // same sample format and rate, so the channel count is the only reason to rebuild.
    Frame a(conv_audio(e.get(), s, surround.get()));
    ASSERT_NE(a.get(), surround.get());
    EXPECT_EQ(s->conv.swr_in_layout.nb_channels, 6);
    Frame b(conv_audio(e.get(), s, stereo.get()));
    ASSERT_NE(b.get(), stereo.get());
    EXPECT_EQ(b->ch_layout.nb_channels, 2);
    EXPECT_EQ(s->conv.swr_in_layout.nb_channels, 2);
    // The output layout has to follow the input. If it stayed at six channels, the stereo frame
    // would come out with the wrong number.
    EXPECT_EQ(s->conv.swr_out_layout.nb_channels, 2);
}

// ---- AudioOutput: interleaved 16-bit audio against FFmpeg's ---------------

struct AudioCase {
    const char* name;
    const char* clip;
    // Engine configuration as JSON, passed on at opening; null opens with the defaults, which do
    // not downmix: the 5.1 clip keeps its six channels.
    const char* config;
    int channels;
    const char* ffmpeg_args;
    // Set for cases where the stream must never have created a resampler, which the test reads
    // from conv.swr after the last sample.
    bool untouched;  // decoded S16 frames that need no conversion
    friend void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }
};

class AudioOutput : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioOutput, StreamBytesEqualFfmpegsS16Output) {
    const AudioCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), c.config));
    ASSERT_TRUE(e);
    const int a = vorn_stream_selected(e.get(), "audio");
    ASSERT_GE(a, 0);
    // The rate is taken from the clip itself, so the table need not repeat it. std::stoi stops at
    // the line end that follows the number.
    const int rate = std::stoi(vt::run("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate "
                                       "-of csv=p=0 " + quoted(media(c.clip))));
    std::string got;
    const int last = pull_all(e.get(), a, [&](const vorn_sample& s) {
        EXPECT_EQ(s.sample_fmt, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_EQ(s.sample_rate, rate);
        EXPECT_EQ(s.size, static_cast<int64_t>(s.nb_samples) * c.channels * 2);
        EXPECT_GT(s.duration_ticks, 0);
        // All samples are joined before the comparison, because FFmpeg's output is one run of
        // bytes without frame borders. The test is thus about the samples and their number, not
        // about how they were cut into frames.
        got.append(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size));
    });
    EXPECT_EQ(last, VORN_EOF);
    if (c.untouched) {
        EXPECT_EQ(e->streams[a]->conv.swr, nullptr) << "no resampler for frames already in S16";
    }
    const std::string want = vt::run("ffmpeg -nostdin -v error -i " + quoted(media(c.clip)) + " -map 0:a " +
                                     c.ffmpeg_args + " -f s16le -");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints a short message and not both byte
    // strings. The sizes are checked separately just above.
    EXPECT_TRUE(got == want) << "the samples differ";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioOutput,
    ::testing::Values(AudioCase{"AacStereo", "h264.mp4", nullptr, 2, "", false},
                      AudioCase{"Aac51KeepsSixChannels", "surround.mkv", nullptr, 6, "-ac 6", false},
                      AudioCase{"Aac51DownmixedToStereo", "surround.mkv", R"({"audio":{"downmix_to_stereo":true}})",
                                2, "-ac 2", false},
                      AudioCase{"S16StereoPassesThrough", "stereo16.wav", nullptr, 2, "", true},
                      AudioCase{"S16StereoPassesThroughDownmix", "stereo16.wav",
                                R"({"audio":{"downmix_to_stereo":true}})", 2, "", true},
                      AudioCase{"S16MonoPassesThrough", "mono16.wav", nullptr, 1, "", true},
                      AudioCase{"S16MonoDownmixBecomesStereo", "mono16.wav", R"({"audio":{"downmix_to_stereo":true}})",
                                2, "-ac 2", false}), case_name<AudioCase>);

TEST(AudioOutputDuration, ConvertedFramesTakeTheirDurationFromTheSampleCount) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int a = vorn_stream_selected(e.get(), "audio");
    int frames = 0;
    // The converter copies only the times of a frame, so every converted
    // frame arrives without a duration of its own.
    EXPECT_EQ(pull_all(e.get(), a, [&](const vorn_sample& s) {
                  ++frames;
                  // The same expression, with its truncation, as the duration expected from the
                  // engine: 1024 * 10000000 / 48000 = 213333.33, cut to 213333. The literal below
                  // guards against both sides changing together.
                  EXPECT_EQ(s.duration_ticks, static_cast<int64_t>(s.nb_samples * 10000000.0 / s.sample_rate));
                  if (s.nb_samples == 1024) {
                      EXPECT_EQ(s.duration_ticks, 213333);
                  }
              }),
              VORN_EOF);
    // Without a single frame the checks in the callback would never have run, and the test would
    // pass on nothing.
    EXPECT_GT(frames, 0);
}

// ---- PacketOutput: compressed samples ------------------------------------


// NAL unit types of a start-code stream, in order.
std::vector<int> nal_types(const uint8_t* p, int64_t size, bool hevc) {
    std::vector<int> types;
    // Stopping at i + 3 < size keeps the header byte behind the start code inside the buffer. A
    // four-byte start code is found through its last three bytes, as its extra zero is simply
    // passed over.
    for (int64_t i = 0; i + 3 < size; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const uint8_t header = p[i + 3];
            // H.264 keeps the type in the low five bits, so 0x67 gives 7, an SPS. HEVC keeps it in
            // the six bits above the lowest one, so 0x40 gives 32, a VPS.
            types.push_back(hevc ? (header >> 1) & 0x3F : header & 0x1F);
            // Moves on to the header byte; the loop's own step then goes past it.
            i += 3;
        }
    }
    return types;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

struct StartCodeCase {
    const char* name;
    const char* clip;
    // The name of FFmpeg's demuxer for the raw stream. The temporary file has no extension that
    // could hint at its format.
    const char* raw_format;
    bool hevc;
    friend void PrintTo(const StartCodeCase& c, std::ostream* os) { *os << c.name; }
};

class PacketOutput : public ::testing::TestWithParam<StartCodeCase> {};

TEST_P(PacketOutput, StartCodePacketsDecodeToTheSourcePictures) {
    const StartCodeCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    use_packets(e.get(), v);
    std::string bytes;
    int count = 0;
    const int last = pull_all(e.get(), v, [&](const vorn_sample& s) {
        EXPECT_EQ(s.is_packet, 1);
        EXPECT_EQ(s.width, 0);
        EXPECT_EQ(s.pix_fmt, 0);
        EXPECT_EQ(s.plane[0], nullptr);
        // At least five bytes are needed below, four for the start code and one for the NAL
        // header. A failed assertion leaves only this callback, so the pull goes on and the test
        // is still marked as failed.
        ASSERT_GT(s.size, 4);
        EXPECT_EQ(memcmp(s.data, "\0\0\0\1", 4), 0) << "packet " << count;
        // Only the first packet is searched for parameter sets; that they come once per flush is
        // checked by a test of its own.
        if (count == 0) {
            const auto types = nal_types(s.data, s.size, c.hevc);
            if (c.hevc) {
                EXPECT_TRUE(contains(types, 32) && contains(types, 33) && contains(types, 34))
                    << "VPS, SPS and PPS lead the first packet";
            } else {
                EXPECT_TRUE(contains(types, 7) && contains(types, 8)) << "SPS and PPS lead the first packet";
                // Byte 4 is the header right after the four-byte start code, so the SPS has to be
                // the very first unit and not just be present somewhere.
                EXPECT_EQ(s.data[4] & 0x1F, 7);
            }
        }
        ++count;
        // Start-code packets need no framing of their own, so joining them gives a stream that a
        // raw demuxer can read.
        bytes.append(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size));
    });
    EXPECT_EQ(last, VORN_EOF);
    // mkstemp replaces the X characters in place and creates the file, so tests running side by
    // side do not share one. The descriptor is not needed, as write_file goes by the path.
    char path[] = "/tmp/vorn-startcode-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    vt::write_file(path, bytes);
    const auto got = ffmpeg_framemd5(std::string("-f ") + c.raw_format + " -i " + quoted(path), "");
    // ffmpeg has read the file to its end when ffmpeg_framemd5 returns. Removing it before the
    // assertions means that a failure leaves nothing behind.
    unlink(path);
    // Neither run converts the pictures, so the hashes are over the decoder's own format and a
    // difference must come from the packets.
    const auto want = ffmpeg_framemd5("-i " + quoted(media(c.clip)), "");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Table, PacketOutput,
                         ::testing::Values(StartCodeCase{"H264FromMp4", "h264.mp4", "h264", false},
                                           StartCodeCase{"HevcFromMatroska", "hevc.mkv", "hevc", true}), case_name<StartCodeCase>);

TEST(PacketOutputParameterSets, ComeAgainInFrontOfTheFirstPacketAfterAFlush) {
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    use_packets(e.get(), v);
    vorn_sample s;
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_TRUE(contains(nal_types(s.data, s.size, false), 7));
    EXPECT_EQ(e->streams[v]->annexb.ps_sent, 1);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    EXPECT_FALSE(contains(nal_types(s.data, s.size, false), 7)) << "once per flush";
    ASSERT_EQ(vorn_flush(e.get(), v), VORN_OK);
    // The flush itself clears the mark, before another packet is asked for; the next packet sample
    // then puts the parameter sets in front again and sets it once more.
    EXPECT_EQ(e->streams[v]->annexb.ps_sent, 0);
    ASSERT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK);
    // Checked before the bytes are read: the start code takes positions 0 to 3 and the header
    // position 4.
    ASSERT_GT(s.size, 5);
    EXPECT_EQ(memcmp(s.data, "\0\0\0\1", 4), 0);
    EXPECT_EQ(s.data[4] & 0x1F, 7);
    EXPECT_TRUE(contains(nal_types(s.data, s.size, false), 8));
}

struct StoredCase {
    const char* name;
    // The stream kind as the engine names it. Its first letter also serves as FFmpeg's stream
    // specifier: "audio" gives a:0 for ffprobe and 0:a for ffmpeg.
    const char* kind;
    bool without_decoder;
    friend void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }
};

class PacketOutputAsStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(PacketOutputAsStored, BytesEqualTheContainersPackets) {
    const StoredCase& c = GetParam();
    NEED_CLIP("h264.mp4");
    Engine e(vorn_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    const int index = vorn_stream_selected(e.get(), c.kind);
    vorn_stream* s = e->streams[index];
    use_packets(e.get(), index);
    // A stream whose decoder is missing is handed out as the container holds
    // it, length prefixes and all; the decoder goes back before teardown.
    AVCodecContext* decoder = s->dec;
    if (c.without_decoder) s->dec = nullptr;
    std::string got;
    // The sizes are kept beside the joined bytes, because the bytes alone would look the same if
    // packets had been merged or split.
    std::vector<int64_t> sizes;
    const int last = pull_all(e.get(), index, [&](const vorn_sample& x) {
        EXPECT_EQ(x.is_packet, 1);
        EXPECT_EQ(x.channels, 0);
        EXPECT_EQ(x.sample_fmt, 0);
        EXPECT_EQ(e->position_ticks, x.pts_ticks) << "every packet moves the position, audio too";
        sizes.push_back(x.size);
        got.append(reinterpret_cast<const char*>(x.data), static_cast<size_t>(x.size));
    });
    // Put back straight after the pull, before any assertion that could leave the test while the
    // stream still lacks the decoder it owns.
    s->dec = decoder;
    EXPECT_EQ(last, VORN_EOF);
    const std::string select = std::string("-select_streams ") + c.kind[0] + ":0";
    std::vector<int64_t> want_sizes;
    for (const std::string& line : lines_of(vt::run("ffprobe -v error " + select + " -show_entries packet=size "
                                                    "-of csv=p=0 " + quoted(media("h264.mp4"))))) {
        want_sizes.push_back(std::stoll(line));
    }
    EXPECT_EQ(sizes, want_sizes);
    // Stream copy into the data muxer writes the packet contents one after another with nothing
    // added, which makes it the reference for the joined bytes.
    const std::string want = vt::run("ffmpeg -nostdin -v error -i " + quoted(media("h264.mp4")) + " -map 0:" +
                                     c.kind[0] + " -c copy -f data -");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(got == want) << "the packet bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Table, PacketOutputAsStored,
                         ::testing::Values(StoredCase{"Aac", "audio", false},
                                           StoredCase{"H264WithoutDecoder", "video", true}),
                         case_name<StoredCase>);

// ---- SampleTimes: ticks against ffprobe ------------------------------------

struct TimesCase {
    const char* name;
    const char* clip;
    const char* kind;  // "video" or "audio"
    bool packets;
    friend void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.name; }
};

class SampleTimes : public ::testing::TestWithParam<TimesCase> {};

// What ffprobe reports of one packet or frame, in the stream's time base.
struct Probed {
    int64_t t = 0;
    // Tells a missing time from a time of 0, since t is 0 in both cases.
    bool has_t = false;
    int64_t duration = 0;
    bool has_duration = false;
    int key = 0, discard = 0;
};

int64_t number_or_zero(const std::string& text, bool* known) {
    *known = !text.empty() && text != "N/A";
    // ffprobe prints N/A for a value it does not know, which std::stoll would reject with an
    // exception.
    return *known ? std::stoll(text) : 0;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> parts;
    // Splits at commas only. When a whole ffprobe output is passed instead of a single line, the
    // line end stays in the last part, and the caller has to cut it off.
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    while (parts.size() < 4) parts.emplace_back();
    return parts;
}

// ffprobe prints the entries in its own order: pts, dts, duration, flags for
// packets; key_frame, best_effort_timestamp, pkt_duration for frames.
std::vector<Probed> probe_times(const std::string& path, const std::string& select, bool packets) {
    // One entry for each line, in the order ffprobe prints them, which the test compares with the
    // order in which the engine delivers samples.
    std::vector<Probed> out;
    const std::string entries = packets ? "packet=pts,dts,duration,flags"
                                        : "frame=key_frame,best_effort_timestamp,pkt_duration";
    for (const std::string& line :
         lines_of(vt::run("ffprobe -v error " + select + " -show_entries " + entries + " -of csv=p=0 " + path))) {
        const auto f = split(line);
        Probed p;
        if (packets) {
            bool has_pts = false, has_dts = false;
            const int64_t pts = number_or_zero(f[0], &has_pts), dts = number_or_zero(f[1], &has_dts);
            p.has_t = has_pts || has_dts;
            // A packet without a pts is placed by its dts. If both are missing, t stays 0 and
            // has_t is false.
            p.t = has_pts ? pts : dts;
            p.duration = number_or_zero(f[2], &p.has_duration);
            // The flags are letters at fixed places, K first for a key packet and D second for one
            // to be discarded, with an underscore where a flag is not set. "KD_" therefore sets
            // both.
            p.key = f[3].size() > 0 && f[3][0] == 'K';
            p.discard = f[3].size() > 1 && f[3][1] == 'D';
        } else {
            p.key = f[0] == "1";
            p.t = number_or_zero(f[1], &p.has_t);
            p.duration = number_or_zero(f[2], &p.has_duration);
        }
        out.push_back(p);
    }
    return out;
}

TEST_P(SampleTimes, TicksAreTheStreamTimesLessTheInputStartOffset) {
    const TimesCase& c = GetParam();
    NEED_CLIP(c.clip);
    const bool video = std::string(c.kind) == "video";
    const std::string path = quoted(media(c.clip));
    const std::string select = std::string("-select_streams ") + c.kind[0] + ":0";
    const auto stream = split(vt::run("ffprobe -v error " + select +
                                      " -show_entries stream=time_base,start_pts -of csv=p=0 " + path));
    int num = 0, den = 0;
    // A time base is printed as a fraction such as 1/90000; both parts are needed for the
    // conversion to ticks.
    ASSERT_EQ(sscanf(stream[0].c_str(), "%d/%d", &num, &den), 2);
    // Every stream of the input counts from the picture's start.
    const auto picture = split(vt::run("ffprobe -v error -select_streams v:0"
                                       " -show_entries stream=time_base,start_pts -of csv=p=0 " + path));
    int picture_num = 0, picture_den = 0;
    ASSERT_EQ(sscanf(picture[0].c_str(), "%d/%d", &picture_num, &picture_den), 2);
    bool has_start = false;
    // The value is the last part of an unsplit output, so it is cut at the line end. Without the
    // cut, "N/A" with a line end behind it would not be recognised and std::stoll would throw.
    const int64_t start = number_or_zero(picture[1].substr(0, picture[1].find_first_of("\n ")), &has_start);
    // Converted with the picture stream's time base, while the sample times further down use that
    // of the stream under test. In an audio case the two can differ.
    const int64_t start_ticks = has_start ? ticks_of(start, picture_num, picture_den) : 0;
    const auto probed = probe_times(path, select, c.packets);
    ASSERT_FALSE(probed.empty());

    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const int index = vorn_stream_selected(e.get(), c.kind);
    ASSERT_GE(index, 0);
    EXPECT_EQ(e->streams[index]->start_ticks, start_ticks);
    if (c.packets) use_packets(e.get(), index);

    // Compared as whole lists, so a missing or extra sample shows at once.
    std::vector<int64_t> times, durations, want_times, want_durations;
    std::vector<int> keys, discards, want_keys, want_discards;
    EXPECT_EQ(pull_all(e.get(), index, [&](const vorn_sample& s) {
                  times.push_back(s.pts_ticks);
                  durations.push_back(s.duration_ticks);
                  keys.push_back(s.keyframe);
                  discards.push_back(s.discard);
              }),
              VORN_EOF);
    for (const Probed& p : probed) {
        // Both times are cut to whole ticks before the subtraction, so the rounding matches only
        // if the engine works in that order too. A stream that begins 21 ms before the picture
        // gets a first time of about -210000. An unknown time counts as 0 before the offset is
        // taken off.
        want_times.push_back((p.has_t ? ticks_of(p.t, num, den) : 0) - start_ticks);
        want_durations.push_back(p.has_duration ? ticks_of(p.duration, num, den) : 0);
        want_keys.push_back(p.key);
        // Decoded frames are expected to carry no discard mark, so the list for them is all zeros.
        want_discards.push_back(c.packets ? p.discard : 0);
    }
    EXPECT_EQ(times, want_times);
    EXPECT_EQ(keys, want_keys);
    EXPECT_EQ(discards, want_discards);
    // Converted audio frames carry the sample-count duration instead (see
    // AudioOutputDuration).
    if (c.packets || video) {
        EXPECT_EQ(durations, want_durations);
    }
}

// h264.ts starts 1.4 s (plus the reordering delay) into its timeline, so its
// start offset is not 0; its audio starts 21 ms before the picture and keeps
// that lead. The first audio packet of h264.mp4 lies before the
// start and is flagged to be discarded.
INSTANTIATE_TEST_SUITE_P(Table, SampleTimes,
                         ::testing::Values(TimesCase{"Mp4VideoFrames", "h264.mp4", "video", false},
                                           TimesCase{"Mp4AudioPackets", "h264.mp4", "audio", true},
                                           TimesCase{"Mp4VideoPackets", "h264.mp4", "video", true},
                                           TimesCase{"TsVideoFrames", "h264.ts", "video", false},
                                           TimesCase{"TsVideoPackets", "h264.ts", "video", true},
                                           TimesCase{"TsAudioFrames", "h264.ts", "audio", false},
                                           TimesCase{"TsAudioPackets", "h264.ts", "audio", true}), case_name<TimesCase>);

// ---- BadMedia: damaged and stalling sources --------------------------------

// Pulls one stream to its end; returns the number of samples.
int count_to_end(vorn_engine* e, int stream, int* last) {
    int n = 0;
    *last = pull_all(e, stream, [&](const vorn_sample&) { ++n; });
    return n;
}

TEST(BadMedia, TruncatedMp4PlaysUpToTheCutThenEnds) {
    NEED_CLIP("h264_cut.mp4");
    Engine e(vorn_open_path(media("h264_cut.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    int last = 0;
    const int video = count_to_end(e.get(), vorn_stream_selected(e.get(), "video"), &last);
    EXPECT_EQ(last, VORN_EOF);
    EXPECT_GT(video, 0);
    EXPECT_LT(video, 50) << "the whole clip has 50 pictures";
    // The video has already been pulled to its end, so the audio of the same file must still be
    // available afterwards, whichever stream a host drains first.
    const int audio = count_to_end(e.get(), vorn_stream_selected(e.get(), "audio"), &last);
    EXPECT_EQ(last, VORN_EOF);
    EXPECT_GT(audio, 0);
    // A source that breaks off counts as an ordinary end: neither stream leaves an error code
    // behind.
    EXPECT_EQ(vorn_last_error_code(e.get()), 0);
}

TEST(BadMedia, DamagedMatroskaPlaysThrough) {
    NEED_CLIP("av_damaged.mkv");
    Engine e(vorn_open_path(media("av_damaged.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    int last = 0;
    // Damage costs no more than some samples here: each stream has to deliver at least one and
    // then reach its end, not stop with an error.
    EXPECT_GT(count_to_end(e.get(), vorn_stream_selected(e.get(), "video"), &last), 0);
    EXPECT_EQ(last, VORN_EOF);
    EXPECT_GT(count_to_end(e.get(), vorn_stream_selected(e.get(), "audio"), &last), 0);
    EXPECT_EQ(last, VORN_EOF);
}

TEST(BadMedia, ReadStalledPastTheDeadlineFailsThePullAndPlayResumes) {
    // Probing reads a small clip whole, leaving nothing to stall on later;
    // big.mkv lasts longer than what probing reads.
    vt::MemSource src;
    src.bytes = vt::read_file(media("big.mkv"));
    ASSERT_FALSE(src.bytes.empty());
    // The source is declared before the engine and therefore outlives it, so reads made while the
    // engine shuts down still find it.
    const vorn_io io = src.table();
    // A fixed thread count, whatever the machine's cores: frame threads make
    // the decoder take that many packets before its first picture, so the
    // first pull needs more demux steps than the stalled read serves. With
    // FFmpeg's automatic count a 2-core machine decodes from one read.
    Engine e(vorn_open_io(&io, R"({"video":{"max_decoder_threads":16}})"));
    ASSERT_TRUE(e);
    const int v = vorn_stream_selected(e.get(), "video");
    // Set after opening, so the opening itself does not run under this short limit. One read that
    // sleeps 150 ms is enough to overrun the 100 ms a pull may take.
    ASSERT_EQ(vorn_set_timeout_ms(e.get(), 100), VORN_OK);
    src.sleep_ms = 150;
    int frames = 0, r = VORN_OK;
    // A pull whose stalled read brought its packet finishes in time; the next
    // read that stalls is armed again until a pull runs out of time.
    for (int attempt = 0; attempt < 40 && r == VORN_OK; ++attempt) {
        // Arms the read that comes next, counted from those made so far. It is renewed before each
        // pull, because a pull served from data already read makes no read at all.
        src.sleep_on_read = src.reads;
        vorn_sample s;
        r = vorn_next_sample(e.get(), v, &s);
        if (r == VORN_OK) ++frames;
    }
    // Switches the stall off, so the pull after the failure runs at full speed.
    src.sleep_on_read = -1;
    ASSERT_EQ(r, VORN_E_TRANSPORT) << "after " << frames << " pictures and " << src.reads << " reads";
    EXPECT_EQ(vorn_last_error_code(e.get()), VORN_E_TRANSPORT);
    EXPECT_STREQ(vorn_last_error(e.get()), "operation deadline exceeded");
    vorn_sample s;
    // The timeout must not stick to the stream: neither the expired deadline nor the recorded
    // error may keep the next pull from delivering a picture.
    EXPECT_EQ(vorn_next_sample(e.get(), v, &s), VORN_OK) << "each pull has a deadline of its own";
    EXPECT_EQ(s.stream_index, v);
}

}  // namespace
