// A host's video chain reads the times of the pictures of the stream they
// come from: a frame that carries no time base of its own (decoded frames
// do not) is given its own stream's, also when another video stream is the
// selection. The clip holds two video tracks whose MP4 time bases differ
// (1/12800 at 25 fps, 1/15360 at 30 fps).
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace {

struct TwoTracks {
    vt::ScratchDir dir{"filter-tb"};
    std::string path = dir.file("two_video_tracks.mp4");
    TwoTracks() {
        vt::run(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=25:duration=1"
            " -f lavfi -i testsrc2=size=96x64:rate=30:duration=1 -map 0:v -map 1:v"
            " -c:v libx264 -preset ultrafast -g 5 -bf 0 " +
            vt::quoted(path));
    }
};

// The times of stream `index`'s pictures, with stream `selection` chosen as
// the video selection and `chain` (null: none) on the video.
std::vector<int64_t> times_of(const std::string& path, int index, int selection, const char* chain) {
    std::vector<int64_t> times;
    vt::Engine e(vorn_open_path(path.c_str(), nullptr));
    EXPECT_TRUE(e);
    if (!e) return times;
    EXPECT_EQ(vorn_select_stream(e.get(), "video", selection), selection);
    if (chain) {
        EXPECT_EQ(vorn_set_video_filter(e.get(), chain), VORN_OK);
    }
    vorn_sample sample{};
    for (int n = 0; n < 100 && vorn_next_sample(e.get(), index, &sample) == VORN_OK; ++n)
        times.push_back(sample.pts_ticks);
    return times;
}

TEST(FilterChainTiming, PicturesOfAStreamThatIsNotTheSelectionUseTheirOwnTimeBase) {
    const TwoTracks clip;
    ASSERT_FALSE(vt::read_file(clip.path).empty()) << "the clip was not made";
    // setpts=PTS+1/TB moves each picture by one second of the time base the
    // chain was given.
    for (const int selection : {0, 1}) {
        const std::vector<int64_t> plain = times_of(clip.path, 0, selection, nullptr);
        const std::vector<int64_t> moved = times_of(clip.path, 0, selection, "setpts=PTS+1/TB");
        ASSERT_EQ(plain.size(), 25u) << "selection " << selection;
        ASSERT_EQ(moved.size(), plain.size()) << "selection " << selection;
        for (size_t i = 0; i < plain.size(); ++i)
            EXPECT_NEAR(moved[i] - plain[i], 10000000, 1) << "picture " << i << ", selection " << selection;
    }
}

}  // namespace
