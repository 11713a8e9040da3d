// Cues around an accurate seek, against ffprobe's cue times: those a seek
// has left behind do not come, those still to end at the target do, and a
// cue seen before a seek does not come twice.
#include "test_timeline.h"

using vt::Engine;
using vt::media;
using namespace vt::timeline;

namespace {

using vt::timeline::PrintTo;

// The cues of the clip's one subtitle track, as ffprobe gives them (none,
// and the test failed, when the clip has another number of tracks).
std::vector<Cue> track_cues(const char* clip) {
    const Probe& p = probed(media(clip));
    EXPECT_EQ(p.cues.size(), 1u) << clip << ": subtitle tracks with cues";
    return p.cues.size() == 1 ? p.cues.begin()->second : std::vector<Cue>{};
}

// ---- cues after a seek --------------------------------------------------------------------

class CuesAfterSeek : public ::testing::TestWithParam<ClipCase> {};

// A seek to 15 s decodes from the key frame at 10 s, past the packets of the
// cues at 11 s and 13 s: those are over at the target and do not come; the
// ones at 16 s and 18 s do.
TEST_P(CuesAfterSeek, OnlyCuesStillToEndAtTheTargetCome) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::vector<Cue> cues = track_cues(c.clip);
    ASSERT_EQ(cues.size(), 4u);
    constexpr int64_t kTarget = 15 * kSecond;
    std::vector<int64_t> want;
    for (const Cue& cue : cues)
        if (cue.end > kTarget) want.push_back(cue.start);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(vorn_seek(e.get(), kTarget, nullptr), VORN_OK) << vorn_last_error(e.get());
    EXPECT_TRUE(same_times(play_to_end(e.get()).cue_starts, want));
}

const ClipCase kFarCueClips[] = {
    {"MatroskaSrt", "clock_cues_far.mkv"},
    {"Mp4MovText", "clock_cues_far.mp4"},
};

INSTANTIATE_TEST_SUITE_P(, CuesAfterSeek, ::testing::ValuesIn(kFarCueClips), vt::case_name<ClipCase>);

class CueSeenBeforeASeek : public ::testing::TestWithParam<ClipCase> {};

// The cue at 1 s came; a seek to 1.6 s lands on the key frame at 1 s and
// reads its packet again, but it ended at 1.5 s and does not come twice.
TEST_P(CueSeenBeforeASeek, DoesNotComeAgainAfterASeekPastItsEnd) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
    ASSERT_TRUE(e);
    const std::vector<Cue> cues = track_cues(c.clip);
    ASSERT_EQ(cues.size(), 3u);
    const Played before = play(e.get(), [](const std::vector<int64_t>& seen) { return !seen.empty(); });
    ASSERT_EQ(before.cue_starts.size(), 1u);
    EXPECT_EQ(before.cue_starts[0], cues[0].start);
    const int64_t target = cues[0].end + kSecond / 10;
    ASSERT_EQ(vorn_seek(e.get(), target, nullptr), VORN_OK) << vorn_last_error(e.get());
    EXPECT_TRUE(same_times(play_to_end(e.get()).cue_starts, {cues[1].start, cues[2].start}));
}

const ClipCase kNearCueClips[] = {
    {"MatroskaSrt", "clock_cues_near.mkv"},
    {"Mp4MovText", "clock_cues_near.mp4"},
};

INSTANTIATE_TEST_SUITE_P(, CueSeenBeforeASeek, ::testing::ValuesIn(kNearCueClips), vt::case_name<ClipCase>);

class CueEndingAtTheTarget : public ::testing::TestWithParam<ClipCase> {};

// A cue whose end is exactly an accurate seek's target is over there: it is
// not shown, as a frame that ends at the target is not; the next cue is the
// first to come. The target is the cue's end as ffprobe gives it (its start
// plus its duration), to the tick; one tick earlier the cue is still on
// screen and comes. From a fresh open and after playing past the cue once.
TEST_P(CueEndingAtTheTarget, IsOverAndOneTickEarlierItComes) {
    const ClipCase& c = GetParam();
    NEED_CLIP(c.clip);
    const std::vector<Cue> cues = track_cues(c.clip);
    ASSERT_GE(cues.size(), 3u);
    const Cue& cue = cues[1];
    ASSERT_GT(cue.end, cue.start);
    std::vector<int64_t> later;
    for (size_t i = 2; i < cues.size(); ++i) later.push_back(cues[i].start);
    std::vector<int64_t> with_it = later;
    with_it.insert(with_it.begin(), cue.start);

    for (const bool played_first : {false, true}) {
        for (const int64_t early : {int64_t{0}, int64_t{1}}) {
            SCOPED_TRACE(std::string(played_first ? "after playing past the cue" : "from a fresh open") +
                         (early ? ", one tick before its end" : ", at its end"));
            Engine e(vorn_open_path(media(c.clip).c_str(), nullptr));
            ASSERT_TRUE(e);
            if (played_first) {
                const Played before = play(e.get(), [](const std::vector<int64_t>&) { return false; }, cue.end + kSecond);
                ASSERT_FALSE(before.video.empty());
            }
            ASSERT_EQ(vorn_seek(e.get(), cue.end - early, nullptr), VORN_OK) << vorn_last_error(e.get());
            EXPECT_TRUE(same_times(play_to_end(e.get()).cue_starts, early ? with_it : later));
        }
    }
}

const ClipCase kCueEndClips[] = {
    {"MatroskaSrtLongGop", "clock_cues_far.mkv"},
    {"Mp4MovTextLongGop", "clock_cues_far.mp4"},
    {"MatroskaSrtShortGop", "clock_cues_near.mkv"},
    {"Mp4MovTextShortGop", "clock_cues_near.mp4"},
};

INSTANTIATE_TEST_SUITE_P(, CueEndingAtTheTarget, ::testing::ValuesIn(kCueEndClips), vt::case_name<ClipCase>);

}  // namespace
