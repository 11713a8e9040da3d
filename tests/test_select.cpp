// Stream selection and per-stream settings: return values, the rule that
// selecting never deselects, what a selection made after open does to the
// packet queues, the subtitle delay and the reported frame-rate override.
//
// av.mkv: 0 video, 1 audio, 2 subtitle (eng, default), 3 subtitle (fre,
// forced), 4 attachment. With auto_select_forced on (the default) open
// chooses 0, 1 and 3, so stream 2 starts unselected.
#include <climits>
#include <cmath>
#include <limits>

#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

// Positions in the stream table, used both as arguments and as expected return values. A clip
// whose streams came in another order would break the cases that pass them.
constexpr int kVideo = 0, kAudio = 1, kSubEng = 2, kSubForced = 3, kAttachment = 4;
// One past the last valid index, so it also serves as the smallest index that must be refused.
constexpr int kStreams = 5;

// The result can be empty when the open fails, so callers check it with ASSERT_TRUE before they
// dereference it. A null config keeps the default settings, on which the starting selection of 0,
// 1 and 3 rests.
Engine open_av(const char* config = nullptr) {
    return Engine(vorn_open_path(media("av.mkv").c_str(), config));
}

// Pulls video samples until the end of the input, or until one reaches
// `until_ticks`; returns how many were delivered.
int pull_video(vorn_engine* e, int64_t until_ticks = std::numeric_limits<int64_t>::max()) {
    vorn_sample sample;
    int count = 0;
    // Nothing but video is pulled here. Packets of the other selected streams that the demuxer
    // meets on the way stay in their queues, and the packet tests below count them there.
    while (vorn_next_sample(e, kVideo, &sample) == VORN_OK) {
        ++count;
        // The sample that reaches the limit is already counted. With pictures 400000 ticks apart
        // from 0, a limit of 5000000 stops at the one at 5200000 and returns 14.
        if (sample.pts_ticks >= until_ticks) break;
    }
    return count;
}

// The two marks a selection has to keep in step: the engine's own flag and the discard setting
// that FFmpeg's demuxer looks at. After open a chosen stream has 1 with AVDISCARD_DEFAULT, another
// 0 with AVDISCARD_ALL.
struct StreamFlags {
    int32_t selected;
    int discard;
};

// Copies the values out, indexed by stream number, so a snapshot taken before a call can still be
// compared after the call has changed the engine.
std::vector<StreamFlags> flags_of(const vorn_engine* e) {
    std::vector<StreamFlags> flags;
    for (int i = 0; i < e->nb_streams; ++i)
        flags.push_back({e->streams[i]->selected, static_cast<int>(e->streams[i]->st->discard)});
    return flags;
}

// Takes a snapshot made earlier with flags_of and compares it with the engine as it is now. Tests
// use it to show that a refused call, or one with a negative index, left the streams alone.
void expect_same_flags(const std::vector<StreamFlags>& before, const vorn_engine* e) {
    const std::vector<StreamFlags> after = flags_of(e);
    // The loop indexes `after` by the length of `before`, so the sizes must agree first. A failure
    // here leaves just this helper, not the test that called it.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].selected, after[i].selected) << "stream " << i;
        EXPECT_EQ(before[i].discard, after[i].discard) << "stream " << i;
    }
}

// ---- return values -------------------------------------------------------------

// One call on a freshly opened av.mkv, with the value it must return. `e` is
// the engine; a case about the null engine passes nullptr itself.
struct ReturnCase {
    // Becomes part of the test's name, so within one table it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing. The calls
    // can still use the constants above because those live at namespace scope.
    int64_t (*call)(vorn_engine* e);
    // Holds a status code, a stream index or a delay, depending on the call. It is 64 bits wide
    // because a delay can be as small as INT64_MIN.
    int64_t expected;
};

// Turns an expression into a captureless lambda with the engine as `e`. The cast to void avoids an
// unused-parameter warning in cases that pass nullptr themselves. A case that sets and then reads
// needs a second pair of parentheses, as in CALL((set, get)), or the preprocessor would take the
// comma between the two calls as separating macro arguments.
#define CALL(expr)                  \
    [](vorn_engine* e) -> int64_t { \
        (void)e;                    \
        return (expr);              \
    }

// Each row runs on an engine of its own, so rows may be added or moved freely. A negative index
// means no stream and comes back unchanged: the -6 expected for audio is the index that went in,
// not a status. Rows that combine two bad arguments fix which check comes first, for example a
// null engine with index -1 gives VORN_E_INVALID and not -1.
const ReturnCase kReturns[] = {
    // vorn_select_stream: the engine and the kind text are checked before the index
    {"SelectWithNullEngineIsInvalid", CALL(vorn_select_stream(nullptr, "video", 0)), VORN_E_INVALID},
    {"SelectWithNullEngineAndNegativeIndexIsInvalid", CALL(vorn_select_stream(nullptr, "video", -1)),
     VORN_E_INVALID},
    {"SelectWithNullKindIsInvalid", CALL(vorn_select_stream(e, nullptr, 0)), VORN_E_INVALID},
    {"SelectWithNullKindAndNegativeIndexIsInvalid", CALL(vorn_select_stream(e, nullptr, -1)), VORN_E_INVALID},
    {"SelectCapitalisedVideoIsInvalid", CALL(vorn_select_stream(e, "Video", 0)), VORN_E_INVALID},
    {"SelectUpperCaseAudioIsInvalid", CALL(vorn_select_stream(e, "AUDIO", 1)), VORN_E_INVALID},
    {"SelectCapitalisedSubtitleIsInvalid", CALL(vorn_select_stream(e, "Subtitle", 2)), VORN_E_INVALID},
    {"SelectPluralSubtitlesIsInvalid", CALL(vorn_select_stream(e, "subtitles", 2)), VORN_E_INVALID},
    {"SelectKindWithTrailingSpaceIsInvalid", CALL(vorn_select_stream(e, "video ", 0)), VORN_E_INVALID},
    {"SelectEmptyKindIsInvalid", CALL(vorn_select_stream(e, "", 0)), VORN_E_INVALID},
    {"SelectAllKindIsInvalid", CALL(vorn_select_stream(e, "all", 0)), VORN_E_INVALID},
    {"SelectAttachmentKindIsInvalid", CALL(vorn_select_stream(e, "attachment", kAttachment)), VORN_E_INVALID},
    {"SelectSecondarySubtitleKindIsInvalid", CALL(vorn_select_stream(e, "subtitle_secondary", 2)),
     VORN_E_INVALID},
    {"SelectVideoStreamReturnsItsIndex", CALL(vorn_select_stream(e, "video", kVideo)), kVideo},
    {"SelectAudioStreamReturnsItsIndex", CALL(vorn_select_stream(e, "audio", kAudio)), kAudio},
    {"SelectOtherSubtitleStreamReturnsItsIndex", CALL(vorn_select_stream(e, "subtitle", kSubEng)), kSubEng},
    {"SelectChosenSubtitleStreamAgainReturnsItsIndex", CALL(vorn_select_stream(e, "subtitle", kSubForced)),
     kSubForced},
    {"SelectAudioStreamAsVideoIsNotFound", CALL(vorn_select_stream(e, "video", kAudio)), VORN_E_NOT_FOUND},
    {"SelectVideoStreamAsAudioIsNotFound", CALL(vorn_select_stream(e, "audio", kVideo)), VORN_E_NOT_FOUND},
    {"SelectAudioStreamAsSubtitleIsNotFound", CALL(vorn_select_stream(e, "subtitle", kAudio)),
     VORN_E_NOT_FOUND},
    {"SelectSubtitleStreamAsVideoIsNotFound", CALL(vorn_select_stream(e, "video", kSubEng)),
     VORN_E_NOT_FOUND},
    {"SelectAttachmentAsSubtitleIsNotFound", CALL(vorn_select_stream(e, "subtitle", kAttachment)),
     VORN_E_NOT_FOUND},
    {"SelectIndexEqualToStreamCountIsNotFound", CALL(vorn_select_stream(e, "video", kStreams)),
     VORN_E_NOT_FOUND},
    {"SelectHugeIndexIsNotFound", CALL(vorn_select_stream(e, "audio", INT_MAX)), VORN_E_NOT_FOUND},
    {"SelectVideoMinusOneReturnsMinusOne", CALL(vorn_select_stream(e, "video", -1)), -1},
    {"SelectAudioMinusSixReturnsMinusSixNotAnError", CALL(vorn_select_stream(e, "audio", -6)), -6},
    {"SelectSubtitleMinusFourReturnsMinusFourNotAnError", CALL(vorn_select_stream(e, "subtitle", -4)), -4},
    {"SelectMostNegativeIndexReturnsIt", CALL(vorn_select_stream(e, "video", INT_MIN)), INT_MIN},
    // vorn_stream_selected
    {"SelectedWithNullEngineIsInvalid", CALL(vorn_stream_selected(nullptr, "video")), VORN_E_INVALID},
    {"SelectedWithNullKindIsInvalid", CALL(vorn_stream_selected(e, nullptr)), VORN_E_INVALID},
    {"SelectedWithCapitalisedKindIsInvalid", CALL(vorn_stream_selected(e, "Audio")), VORN_E_INVALID},
    {"SelectedSecondarySubtitleIsNotAvailable", CALL(vorn_stream_selected(e, "subtitle_secondary")),
     VORN_E_INVALID},
    {"SelectedAllIsInvalid", CALL(vorn_stream_selected(e, "all")), VORN_E_INVALID},
    {"SelectedVideoIsTheDefaultVideoStream", CALL(vorn_stream_selected(e, "video")), kVideo},
    {"SelectedAudioIsTheDefaultAudioStream", CALL(vorn_stream_selected(e, "audio")), kAudio},
    {"SelectedSubtitleIsTheForcedStream", CALL(vorn_stream_selected(e, "subtitle")), kSubForced},
    // vorn_set_subtitle_index
    {"SubtitleIndexWithNullEngineIsInvalid", CALL(vorn_set_subtitle_index(nullptr, 1, kSubEng)),
     VORN_E_INVALID},
    {"SubtitleIndexWithNullEngineAndNegativeIndexIsInvalid", CALL(vorn_set_subtitle_index(nullptr, 0, -1)),
     VORN_E_INVALID},
    {"SecondarySubtitleIndexReturnsItsIndex", CALL(vorn_set_subtitle_index(e, 1, kSubEng)), kSubEng},
    {"SecondarySubtitleIndexWithAnyNonZeroWhichReturnsItsIndex",
     CALL(vorn_set_subtitle_index(e, -3, kSubEng)), kSubEng},
    {"PrimarySubtitleIndexReturnsItsIndex", CALL(vorn_set_subtitle_index(e, 0, kSubEng)), kSubEng},
    {"SubtitleIndexOfVideoStreamIsNotFound", CALL(vorn_set_subtitle_index(e, 1, kVideo)), VORN_E_NOT_FOUND},
    {"SubtitleIndexOfAttachmentIsNotFound", CALL(vorn_set_subtitle_index(e, 0, kAttachment)),
     VORN_E_NOT_FOUND},
    {"SubtitleIndexEqualToStreamCountIsNotFound", CALL(vorn_set_subtitle_index(e, 1, kStreams)),
     VORN_E_NOT_FOUND},
    {"SubtitleIndexHugeIsNotFound", CALL(vorn_set_subtitle_index(e, 0, INT_MAX)), VORN_E_NOT_FOUND},
    {"SecondarySubtitleIndexMinusOneReturnsMinusOne", CALL(vorn_set_subtitle_index(e, 1, -1)), -1},
    {"PrimarySubtitleIndexMostNegativeReturnsIt", CALL(vorn_set_subtitle_index(e, 0, INT_MIN)), INT_MIN},
    // subtitle delay
    {"SetDelayWithNullEngineIsInvalid", CALL(vorn_set_subtitle_delay(nullptr, 10)), VORN_E_INVALID},
    {"SetNegativeDelayIsOk", CALL(vorn_set_subtitle_delay(e, -5000000)), VORN_OK},
    {"SetLargestDelayIsOk", CALL(vorn_set_subtitle_delay(e, INT64_MAX)), VORN_OK},
    {"DelayOfNullEngineIsZero", CALL(vorn_subtitle_delay(nullptr)), 0},
    {"DelayOfFreshEngineIsTheConfiguredDefault", CALL(vorn_subtitle_delay(e)), 0},
    {"DelayReadsBackTheSmallestValue", CALL((vorn_set_subtitle_delay(e, INT64_MIN), vorn_subtitle_delay(e))),
     INT64_MIN},
    // vorn_set_fps_override: an index into the stream table, any kind, any value
    {"FpsOverrideWithNullEngineIsInvalid", CALL(vorn_set_fps_override(nullptr, 0, 24.0)), VORN_E_INVALID},
    {"FpsOverrideWithNullEngineAndBadIndexIsInvalid", CALL(vorn_set_fps_override(nullptr, -1, 24.0)),
     VORN_E_INVALID},
    {"FpsOverrideOnVideoIsOk", CALL(vorn_set_fps_override(e, kVideo, 23.976)), VORN_OK},
    {"FpsOverrideOnAudioIsOk", CALL(vorn_set_fps_override(e, kAudio, 23.976)), VORN_OK},
    {"FpsOverrideOnSubtitleIsOk", CALL(vorn_set_fps_override(e, kSubEng, 10.0)), VORN_OK},
    {"FpsOverrideOnAttachmentIsOk", CALL(vorn_set_fps_override(e, kAttachment, 10.0)), VORN_OK},
    {"FpsOverrideOfZeroIsOk", CALL(vorn_set_fps_override(e, kVideo, 0.0)), VORN_OK},
    {"FpsOverrideNegativeIsOk", CALL(vorn_set_fps_override(e, kVideo, -30.0)), VORN_OK},
    {"FpsOverrideNotANumberIsOk", CALL(vorn_set_fps_override(e, kVideo, std::nan(""))), VORN_OK},
    {"FpsOverrideIndexEqualToStreamCountIsNotFound", CALL(vorn_set_fps_override(e, kStreams, 24.0)),
     VORN_E_NOT_FOUND},
    {"FpsOverrideNegativeIndexIsNotFound", CALL(vorn_set_fps_override(e, -1, 24.0)), VORN_E_NOT_FOUND},
    {"FpsOverrideHugeIndexIsNotFound", CALL(vorn_set_fps_override(e, INT_MAX, 24.0)), VORN_E_NOT_FOUND},
    {"FpsOverrideMostNegativeIndexIsNotFound", CALL(vorn_set_fps_override(e, INT_MIN, 24.0)),
     VORN_E_NOT_FOUND},
};

// The same engine closed first: the stream table is empty, so every
// non-negative index is unknown, while negative indexes, the delay and the
// queries still work on the stored values.
const ReturnCase kReturnsAfterClose[] = {
    {"SelectOfFormerVideoStreamIsNotFound", CALL(vorn_select_stream(e, "video", kVideo)), VORN_E_NOT_FOUND},
    {"SelectNegativeReturnsIt", CALL(vorn_select_stream(e, "audio", -1)), -1},
    {"SelectOtherKindTextIsInvalid", CALL(vorn_select_stream(e, "Video", -1)), VORN_E_INVALID},
    {"SelectedKeepsTheStoredVideo", CALL(vorn_stream_selected(e, "video")), kVideo},
    {"SelectedKeepsTheStoredSubtitle", CALL(vorn_stream_selected(e, "subtitle")), kSubForced},
    {"SelectedWithNullKindIsInvalid", CALL(vorn_stream_selected(e, nullptr)), VORN_E_INVALID},
    {"SubtitleIndexOfFormerStreamIsNotFound", CALL(vorn_set_subtitle_index(e, 1, kSubEng)), VORN_E_NOT_FOUND},
    {"SubtitleIndexNegativeReturnsIt", CALL(vorn_set_subtitle_index(e, 1, -2)), -2},
    {"SetDelayIsOk", CALL(vorn_set_subtitle_delay(e, 42)), VORN_OK},
    {"DelayReadsBackWhatWasSet", CALL((vorn_set_subtitle_delay(e, -7), vorn_subtitle_delay(e))), -7},
    {"FpsOverrideOfFormerStreamIsNotFound", CALL(vorn_set_fps_override(e, kVideo, 24.0)), VORN_E_NOT_FOUND},
    {"FpsOverrideWithNullEngineIsInvalid", CALL(vorn_set_fps_override(nullptr, kVideo, 24.0)),
     VORN_E_INVALID},
};

#undef CALL

// Without this, GoogleTest would number the cases, and a failure would have to be counted out in
// the table.
std::string case_name(const ::testing::TestParamInfo<ReturnCase>& param_info) {
    return param_info.param.name;
}

// Failures are reported by the return value only: nothing is recorded.
void expect_return_and_no_message(vorn_engine* e, const ReturnCase& c) {
    // The state before the call is the baseline, not an empty message, so the check also holds for
    // an engine that already carries something from its opening or closing.
    const int code_before = vorn_last_error_code(e);
    // Kept as a copy. If the call rewrote the engine's text in place, a saved pointer would
    // compare the new text with itself.
    const std::string message_before = vorn_last_error(e);
    EXPECT_EQ(c.call(e), c.expected);
    EXPECT_EQ(vorn_last_error_code(e), code_before);
    EXPECT_EQ(vorn_last_error(e), message_before);
}

// Carries nothing but the table row. The engine is opened in the test body, so no state passes
// from one row to the next.
class SelectionReturns : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(SelectionReturns, CallReturnsTheDocumentedValueAndRecordsNoMessage) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    expect_return_and_no_message(e.get(), GetParam());
}

// The empty first argument leaves out the instantiation prefix, so the test name starts with the
// suite's own name.
INSTANTIATE_TEST_SUITE_P(, SelectionReturns, ::testing::ValuesIn(kReturns), case_name);

// A suite of its own because its rows expect different values from the same calls: index 0 as
// video is a stream on the open engine and unknown on the closed one.
class SelectionReturnsAfterClose : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(SelectionReturnsAfterClose, CallReturnsTheDocumentedValueAndRecordsNoMessage) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // Closing empties the stream table but the handle stays usable until the wrapper lets go of
    // it, which is what allows the calls that follow.
    vorn_close(e.get());
    // The rows about former streams depend on this: with a count of 0, even index 0 lies past the
    // end of the table.
    ASSERT_EQ(e->nb_streams, 0);
    expect_return_and_no_message(e.get(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(, SelectionReturnsAfterClose, ::testing::ValuesIn(kReturnsAfterClose), case_name);

// ---- selection state -------------------------------------------------------------

TEST(SelectionState, OpenSelectsTheDefaultsAndLeavesTheOthersDiscarded) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->nb_streams, kStreams);
    // Open fills in no secondary subtitle by itself; -1 stands for none.
    EXPECT_EQ(e->sel_sub2, -1);
    for (int i : {kVideo, kAudio, kSubForced}) {
        EXPECT_EQ(e->streams[i]->selected, 1) << "stream " << i;
        EXPECT_EQ(e->streams[i]->st->discard, AVDISCARD_DEFAULT) << "stream " << i;
    }
    // The English track is marked default in the file and still loses to the forced one, so it
    // starts out discarded just like the attachment.
    for (int i : {kSubEng, kAttachment}) {
        EXPECT_EQ(e->streams[i]->selected, 0) << "stream " << i;
        EXPECT_EQ(e->streams[i]->st->discard, AVDISCARD_ALL) << "stream " << i;
    }
}

TEST(SelectionState, SelectingMarksTheStreamAndStopsItBeingDiscarded) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubEng), kSubEng);
    // A selection shows in the stored index, in the public query and in the stream's two flags.
    // All are checked, since a call that updated the index alone would leave the demuxer
    // discarding the stream.
    EXPECT_EQ(e->sel_sub, kSubEng);
    EXPECT_EQ(vorn_stream_selected(e.get(), "subtitle"), kSubEng);
    EXPECT_EQ(e->streams[kSubEng]->selected, 1);
    EXPECT_EQ(e->streams[kSubEng]->st->discard, AVDISCARD_DEFAULT);
}

TEST(SelectionState, SelectingAnotherSubtitleLeavesThePreviousOneSelected) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubEng), kSubEng);
    // Both subtitle streams now have their flag set, so the flags no longer tell which is the
    // current one; sel_sub does.
    EXPECT_EQ(e->streams[kSubForced]->selected, 1);
    EXPECT_EQ(e->streams[kSubForced]->st->discard, AVDISCARD_DEFAULT);
    // and back again: the first one is not deselected either
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubForced), kSubForced);
    EXPECT_EQ(e->streams[kSubEng]->selected, 1);
    EXPECT_EQ(e->streams[kSubEng]->st->discard, AVDISCARD_DEFAULT);
}

TEST(SelectionState, VideoMinusOneClearsTheSelectionButNotTheStreamFlag) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // Taken before the call, because clearing the selection must leave these values exactly as
    // open set them.
    const auto before = flags_of(e.get());
    EXPECT_EQ(vorn_select_stream(e.get(), "video", -1), -1);
    EXPECT_EQ(e->sel_video, -1);
    EXPECT_EQ(vorn_stream_selected(e.get(), "video"), -1);
    expect_same_flags(before, e.get());
    vorn_sample sample;
    // Reading goes by the flag on the stream and not by sel_video, so stream 0 still delivers
    // although no video is selected any more.
    EXPECT_EQ(vorn_next_sample(e.get(), kVideo, &sample), VORN_OK) << "the former stream can still be read";
}

TEST(SelectionState, NegativeSelectionsAreStoredAsGiven) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    const auto before = flags_of(e.get());
    // The three calls use three different negative values, so a value stored in the wrong field
    // would show up below. None of them is normalised to -1.
    EXPECT_EQ(vorn_select_stream(e.get(), "audio", -6), -6);
    EXPECT_EQ(vorn_select_stream(e.get(), "subtitle", INT_MIN), INT_MIN);
    EXPECT_EQ(vorn_set_subtitle_index(e.get(), 1, -9), -9);
    EXPECT_EQ(e->sel_audio, -6);
    EXPECT_EQ(e->sel_sub, INT_MIN);
    EXPECT_EQ(e->sel_sub2, -9);
    EXPECT_EQ(vorn_stream_selected(e.get(), "audio"), -6);
    EXPECT_EQ(vorn_stream_selected(e.get(), "subtitle"), INT_MIN);
    expect_same_flags(before, e.get());
}

TEST(SelectionState, WithNoVideoAndNoAudioSelectionSeekingFails) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_select_stream(e.get(), "video", -1), -1);
    int64_t position = -1;
    // With video at -1 the seek falls back to audio, which is still stream 1.
    EXPECT_EQ(vorn_seek(e.get(), 0, &position), VORN_OK) << "the selected audio stream is the reference";
    ASSERT_EQ(vorn_select_stream(e.get(), "audio", -1), -1);
    // sel_sub is still 3 at this point, so the failure also shows that a subtitle selection does
    // not serve as the reference for a seek.
    EXPECT_EQ(vorn_seek(e.get(), 0, &position), VORN_E_STATE);
    EXPECT_EQ(e->streams[kVideo]->selected, 1) << "the seek does not look at the stream flags";
    EXPECT_EQ(e->streams[kAudio]->selected, 1);
}

TEST(SelectionState, StreamOfAnotherKindIsNotFoundAndChangesNothing) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    const auto before = flags_of(e.get());
    EXPECT_EQ(vorn_select_stream(e.get(), "video", kAudio), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_select_stream(e.get(), "audio", kSubEng), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_select_stream(e.get(), "subtitle", kAttachment), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_set_subtitle_index(e.get(), 1, kVideo), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_set_subtitle_index(e.get(), 0, kAttachment), VORN_E_NOT_FOUND);
    // A refused index must not be stored even for a moment that outlasts the call: the four fields
    // still hold what open put there, 0, 1, 3 and -1.
    EXPECT_EQ(e->sel_video, kVideo);
    EXPECT_EQ(e->sel_audio, kAudio);
    EXPECT_EQ(e->sel_sub, kSubForced);
    EXPECT_EQ(e->sel_sub2, -1);
    expect_same_flags(before, e.get());
}

TEST(SelectionState, IndexOutsideTheTableIsNotFoundAndChangesNothing) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    const auto before = flags_of(e.get());
    for (const char* kind : {"video", "audio", "subtitle"}) {
        // Valid indexes run from 0 to 4, so 5 tests the boundary itself and INT_MAX the far end of
        // the range.
        EXPECT_EQ(vorn_select_stream(e.get(), kind, kStreams), VORN_E_NOT_FOUND) << kind;
        EXPECT_EQ(vorn_select_stream(e.get(), kind, INT_MAX), VORN_E_NOT_FOUND) << kind;
    }
    EXPECT_EQ(vorn_set_subtitle_index(e.get(), 1, kStreams), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_set_subtitle_index(e.get(), 0, INT_MAX), VORN_E_NOT_FOUND);
    EXPECT_EQ(e->sel_video, kVideo);
    EXPECT_EQ(e->sel_audio, kAudio);
    EXPECT_EQ(e->sel_sub, kSubForced);
    EXPECT_EQ(e->sel_sub2, -1);
    expect_same_flags(before, e.get());
}

TEST(SelectionState, KindTextsInAnotherCaseChangeNothing) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    const auto before = flags_of(e.get());
    EXPECT_EQ(vorn_select_stream(e.get(), "Subtitle", kSubEng), VORN_E_INVALID);
    // If the kind were matched without regard to case, this call would return -1 and clear the
    // video selection. The check of sel_video below would catch that as well as the return value.
    EXPECT_EQ(vorn_select_stream(e.get(), "VIDEO", -1), VORN_E_INVALID);
    EXPECT_EQ(e->sel_sub, kSubForced);
    EXPECT_EQ(e->sel_video, kVideo);
    expect_same_flags(before, e.get());
}

TEST(SelectionState, SecondarySubtitleIndexSetsOnlyTheSecondarySelection) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // A first argument of 1 means the secondary subtitle. The table above shows that other
    // non-zero values, such as -3, mean the same, and that 0 means the primary.
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, kSubEng), kSubEng);
    EXPECT_EQ(e->sel_sub2, kSubEng);
    EXPECT_EQ(e->sel_sub, kSubForced);
    EXPECT_EQ(vorn_stream_selected(e.get(), "subtitle"), kSubForced) << "the secondary is not reported here";
    // The secondary selection uses the same flags on the stream as the primary one, so the demuxer
    // feeds the stream in the same way.
    EXPECT_EQ(e->streams[kSubEng]->selected, 1);
    EXPECT_EQ(e->streams[kSubEng]->st->discard, AVDISCARD_DEFAULT);
    EXPECT_EQ(e->streams[kSubForced]->selected, 1);

    EXPECT_EQ(vorn_set_subtitle_index(e.get(), 1, -1), -1);
    EXPECT_EQ(e->sel_sub2, -1);
    EXPECT_EQ(e->streams[kSubEng]->selected, 1) << "clearing the selection deselects nothing";
}

TEST(SelectionState, PrimarySubtitleIndexSetsThePrimarySelection) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // With 0 as its first argument the call has the same effect as vorn_select_stream with
    // "subtitle", so the checks below match those made for that call.
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 0, kSubEng), kSubEng);
    EXPECT_EQ(e->sel_sub, kSubEng);
    EXPECT_EQ(e->sel_sub2, -1);
    EXPECT_EQ(vorn_stream_selected(e.get(), "subtitle"), kSubEng);
    EXPECT_EQ(e->streams[kSubEng]->selected, 1);
    EXPECT_EQ(e->streams[kSubEng]->st->discard, AVDISCARD_DEFAULT);
    EXPECT_EQ(e->streams[kSubForced]->selected, 1);
}

TEST(SelectionState, SelectingTouchesNoDecoderQueueOrPosition) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // Playing half a second first puts the engine in mid-play, so the queue counts and the
    // position compared below are not simply those of a fresh open.
    ASSERT_GT(pull_video(e.get(), 5000000), 0);
    const int32_t video_frames = e->streams[kVideo]->frames.count;
    const int32_t audio_packets = e->streams[kAudio]->packets.count;
    // Compared as a pointer alone: whether or not a decoder exists at this point, the selection
    // must neither create nor replace it.
    const AVCodecContext* sub_decoder = e->streams[kSubEng]->dec;
    const int64_t position = e->position_ticks;
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubEng), kSubEng);
    // Choosing the stream that is already chosen must be harmless too, and not flush frames
    // waiting to be pulled.
    ASSERT_EQ(vorn_select_stream(e.get(), "video", kVideo), kVideo);
    EXPECT_EQ(e->streams[kVideo]->frames.count, video_frames);
    EXPECT_EQ(e->streams[kAudio]->packets.count, audio_packets);
    EXPECT_EQ(e->streams[kSubEng]->dec, sub_decoder);
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 0);
    EXPECT_EQ(e->position_ticks, position);
}

// ---- packets after a selection --------------------------------------------------

TEST(SelectionPackets, StreamNeverSelectedReceivesNoPackets) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // Reads to the end of the input, so each cue in the file has passed through the demuxer by the
    // time the queues are counted.
    ASSERT_GT(pull_video(e.get()), 0);
    // No seek has taken place, so packets may come from FFmpeg's probing buffer, which takes no
    // notice of the discard setting. The zero therefore depends on the engine itself dropping
    // packets of unselected streams.
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 0);
    EXPECT_EQ(e->streams[kAttachment]->packets.count, 0);
    EXPECT_GT(e->streams[kSubForced]->packets.count, 0) << "the chosen subtitle stream is queued meanwhile";
}

TEST(SelectionPackets, NewlySelectedStreamReceivesPacketsAndThePreviousOneKeepsGettingThem) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubEng), kSubEng);
    // Selecting fetches nothing. The queue fills when a later pull, here of video, makes the
    // demuxer read on.
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 0);
    ASSERT_GT(pull_video(e.get()), 0);
    // Nobody pulls subtitle samples in this test, so the packets stay queued and the count equals
    // the number of cues read.
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 2) << "both cues of the English track";
    EXPECT_EQ(e->streams[kSubForced]->packets.count, 1) << "the forced track stays selected";
}

// Probing at open reads the whole short clip into FFmpeg's packet buffer,
// which hands packets out whatever the discard setting; after a seek (away
// from the start and back) every packet comes from the demuxer itself, which
// skips AVDISCARD_ALL streams.
TEST(SelectionPackets, SelectionReachesTheDemuxerItselfAfterASeek) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // Ticks are 100 ns long, so this is a seek to 1 s. The position is not wanted, and null is
    // passed for it.
    ASSERT_EQ(vorn_seek(e.get(), 10000000, nullptr), VORN_OK);
    // The selection falls between the two seeks, so the stream is already wanted when the demuxer
    // starts reading from the beginning again.
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubEng), kSubEng);
    ASSERT_EQ(vorn_seek(e.get(), 0, nullptr), VORN_OK);
    ASSERT_GT(pull_video(e.get()), 0);
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 2);
    // The forced stream was selected all along. Packets left in its queue from before a seek would
    // make this more than 1.
    EXPECT_EQ(e->streams[kSubForced]->packets.count, 1);
}

TEST(SelectionPackets, StreamNeverSelectedReceivesNoPacketsAfterASeekEither) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // The same two seeks as in the test before, with no selection between them, so any difference
    // in the English queue comes from the selection alone.
    ASSERT_EQ(vorn_seek(e.get(), 10000000, nullptr), VORN_OK);
    ASSERT_EQ(vorn_seek(e.get(), 0, nullptr), VORN_OK);
    ASSERT_GT(pull_video(e.get()), 0);
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 0);
    EXPECT_EQ(e->streams[kSubForced]->packets.count, 1);
}

TEST(SelectionPackets, SecondarySubtitleStreamReceivesPackets) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_subtitle_index(e.get(), 1, kSubEng), kSubEng);
    ASSERT_GT(pull_video(e.get()), 0);
    // Packets are queued per stream and not per role, so a secondary subtitle is counted in the
    // same place as a primary one.
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 2);
    EXPECT_EQ(e->streams[kSubForced]->packets.count, 1);
}

TEST(SelectionPackets, LateSelectionGetsOnlyWhatIsReadFromThenOnUntilASeek) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // Past 1.5 s the demuxer has read both English cues (0.2 s and 1.0 s)
    // and dropped them, the stream being unselected.
    ASSERT_GT(pull_video(e.get(), 15000000), 0);
    ASSERT_EQ(vorn_select_stream(e.get(), "subtitle", kSubEng), kSubEng);
    // Runs the demuxer through the rest of the clip. How many pictures come does not matter, since
    // both English cues already lie behind.
    pull_video(e.get());
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 0) << "selecting neither rewinds nor primes the stream";

    // A seek back to the start is how a host gets the new stream from there.
    ASSERT_EQ(vorn_seek(e.get(), 0, nullptr), VORN_OK);
    ASSERT_GT(pull_video(e.get()), 0);
    // The same two cues are read a second time after the seek, and now they are kept because the
    // stream is selected.
    EXPECT_EQ(e->streams[kSubEng]->packets.count, 2);
}

// Two audio streams: av.mkv's video with its audio track twice.
class SelectionTwoAudio : public ::testing::Test {
  protected:
    // Runs once for the whole suite. The streams are copied and not encoded again, and the
    // repeated audio mapping gives a table of video at 0 and the same sound at 1 and 2. Subtitles
    // and the attachment are not mapped, so they are absent.
    static void SetUpTestSuite() {
        path_ = new std::string(::testing::TempDir() + "vorn_select_two_audio.mkv");
        vt::run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + media("av.mkv") +
                "' -map 0:v -map 0:a -map 0:a -c copy -bitexact '" + *path_ + "' 2>&1");
    }
    // Undoes the suite's setup: the file goes first, while its path still exists, and then the
    // string that holds it.
    static void TearDownTestSuite() {
        std::remove(path_->c_str());
        delete path_;
        path_ = nullptr;
    }
    // The result of the ffmpeg run is not looked at when the clip is made, so a failure shows here
    // as an empty file. Checking before each test stops it with a clear message before it tries to
    // open the clip.
    void SetUp() override {
        ASSERT_FALSE(vt::read_file(*path_).empty()) << "the two-audio clip could not be made";
    }
    static std::string* path_;
};
std::string* SelectionTwoAudio::path_ = nullptr;

TEST_F(SelectionTwoAudio, SelectingTheSecondAudioLeavesTheFirstSelectedAndReadable) {
    Engine e(vorn_open_path(path_->c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->nb_streams, 3);
    // Of two identical audio tracks open takes the first and leaves the second discarded, which
    // gives the test an unselected stream to start from.
    ASSERT_EQ(vorn_stream_selected(e.get(), "audio"), 1);
    EXPECT_EQ(e->streams[2]->selected, 0);
    EXPECT_EQ(e->streams[2]->st->discard, AVDISCARD_ALL);
    vorn_sample sample;
    // An unselected stream is refused even though it exists and is audio; being in the table is
    // not enough to be read.
    EXPECT_EQ(vorn_next_sample(e.get(), 2, &sample), VORN_E_STATE) << "not selected yet";

    EXPECT_EQ(vorn_select_stream(e.get(), "audio", 2), 2);
    EXPECT_EQ(vorn_stream_selected(e.get(), "audio"), 2);
    EXPECT_EQ(e->streams[1]->selected, 1);
    EXPECT_EQ(e->streams[1]->st->discard, AVDISCARD_DEFAULT);
    EXPECT_EQ(e->streams[2]->selected, 1);
    EXPECT_EQ(e->streams[2]->st->discard, AVDISCARD_DEFAULT);

    ASSERT_EQ(vorn_next_sample(e.get(), 1, &sample), VORN_OK) << "the former audio stream still plays";
    EXPECT_EQ(sample.stream_index, 1);
    // There is no seek between the selection and this pull, so the second track starts with
    // whatever the demuxer reads from then on. Both tracks deliver side by side.
    ASSERT_EQ(vorn_next_sample(e.get(), 2, &sample), VORN_OK);
    EXPECT_EQ(sample.stream_index, 2);
}

// ---- switching the sound track while playing ---------------------------------------

// switch_audio.*: 0 video (a key frame a second), 1 audio 440 Hz, 2 audio
// 660 Hz. The host plays video and the first track, the one furthest behind
// first, switches to the second track at about 2 s, seeks to the position
// (the documented sequence, which moves nothing), and plays on. Every
// picture of FFmpeg's list arrives exactly once, and the second track's
// samples from the position on equal FFmpeg's own decode of it.
// The first frame after the switch decodes from the packets before it
// alone, not from the whole track, and may differ in its low bits.
constexpr size_t kFirstFrameBytes = 1024 * 4;
constexpr int kSampleTolerance = 32;  // of 32767; measured 22 after an AAC decoder flush

// The parameter is a clip's file name, so the same playback with its switch runs on Matroska and
// on MP4.
class SelectionSwitch : public ::testing::TestWithParam<const char*> {};

TEST_P(SelectionSwitch, NewTrackStartsAtThePositionAndTheVideoLosesNothing) {
    NEED_CLIP(GetParam());
    const std::string clip = media(GetParam());
    Engine e(vorn_open_path(clip.c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->nb_streams, 3);
    const int v = 0;
    ASSERT_EQ(vorn_select_stream(e.get(), "audio", 1), 1);  // before playing: bookkeeping alone
    std::vector<int64_t> pictures;
    int audio = 1;
    // INT64_MIN means that nothing has been received yet. Both start there, and the tie makes the
    // first pull a picture.
    int64_t video_at = INT64_MIN, audio_at = INT64_MIN;
    bool video_done = false, audio_done = false, switched = false;
    int64_t switch_ticks = 0;
    std::string sound;  // the second track's bytes, from its first sample on
    int64_t sound_from = INT64_MIN;
    // The limit on pulls keeps a stream that never reports its end from hanging the test; the
    // assertion after the loop then fails instead.
    for (int guard = 0; guard < 20000 && !(video_done && audio_done); ++guard) {
        // Counted by the last picture handed out, so the switch comes after the first picture at
        // or past 2 s.
        if (!switched && video_at >= 20000000) {
            ASSERT_EQ(vorn_select_stream(e.get(), "audio", 2), 2);
            // Read after the selection, which does not move it. Seeking to this same value is what
            // makes the new track start under the current position and not wherever the demuxer
            // has got to.
            switch_ticks = vorn_position_ticks(e.get());
            int64_t position = -1;
            ASSERT_EQ(vorn_seek(e.get(), switch_ticks, &position), VORN_OK);
            audio = 2;
            switched = true;
            // Forgets the old track's time. With video at about 20000000 and audio at INT64_MIN,
            // the new track counts as furthest behind and is pulled next.
            audio_at = INT64_MIN;
        }
        // Pulls whichever stream has the earlier last time, the picture on a tie. With video at
        // 400000 and audio at 213333 the sound comes next. Once one stream has ended the other is
        // pulled alone.
        const bool take_video = !video_done && (audio_done || video_at <= audio_at);
        vorn_sample s;
        const int rc = vorn_next_sample(e.get(), take_video ? v : audio, &s);
        // The end of the input passes this check because VORN_EOF is not negative. A negative
        // return is an error and stops the test at once.
        ASSERT_GE(rc, 0);
        if (rc == VORN_EOF) {
            (take_video ? video_done : audio_done) = true;
            continue;
        }
        if (take_video) {
            pictures.push_back(s.pts_ticks);
            video_at = s.pts_ticks;
            continue;
        }
        audio_at = s.pts_ticks;
        // Samples of the first track do no more than move its clock forward; the comparison with
        // FFmpeg concerns the second track.
        if (audio != 2) continue;
        // The bytes are compared with a reference decoded to 16-bit samples, so another format
        // would make the comparison meaningless.
        ASSERT_EQ(s.sample_fmt, VORN_SAMPLE_FMT_S16);
        if (sound_from == INT64_MIN) sound_from = s.pts_ticks;
        sound.append(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size));
    }
    ASSERT_TRUE(switched && video_done && audio_done);

    std::vector<int64_t> want;
    // FFprobe prints seconds as text, and times 1e7 gives ticks, so 2.04 becomes 20400000.
    // Rounding matters because the product of a decimal fraction can fall just short of the whole
    // number.
    for (const std::string& line : vt::lines_of(vt::run("ffprobe -v error -select_streams v:0 -show_entries "
                                                        "frame=best_effort_timestamp_time -of csv=p=0 " +
                                                        vt::quoted(clip))))
        want.push_back(static_cast<int64_t>(std::llround(std::stod(line) * 1e7)));
    // The count is checked before the times. A picture lost or repeated around the seek would
    // otherwise shift the rest of the list and bury the cause under many failures.
    ASSERT_EQ(pictures.size(), want.size()) << "every picture once";
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(pictures[i], want[i], 1) << "picture " << i;

    // The new track goes on to its end with FFmpeg's own samples, from the
    // one under the position.
    ASSERT_NE(sound_from, INT64_MIN);
    EXPECT_LE(sound_from, switch_ticks);
    // A frame of 1024 samples at 48000 Hz lasts 213333 ticks. For a position of 20000000 the first
    // frame must therefore start after 19786667 and, by the line above, no later than 20000000.
    EXPECT_GT(sound_from + int64_t{1024} * 10000000 / 48000, switch_ticks) << "the frame under the position comes first";
    // Decodes the whole second audio track from its beginning, as 0:a:1 counts audio streams from
    // 0. What the engine handed out should be the end part of it.
    const std::string ref = vt::run("ffmpeg -nostdin -hide_banner -loglevel error -i " + vt::quoted(clip) +
                                    " -map 0:a:1 -f s16le -");
    // Keeps the unsigned subtractions below from wrapping round.
    ASSERT_LE(sound.size(), ref.size());
    // Four bytes make one stereo sample, so this is how many samples come before the first one
    // handed out. If 96000 are missing, the sound must start at 2.0 s. The tolerance of 1 ms is 48
    // samples.
    const size_t skipped = (ref.size() - sound.size()) / 4;  // stereo 16-bit
    EXPECT_NEAR(static_cast<double>(skipped) / 48000.0, static_cast<double>(sound_from) / 1e7, 0.001)
        << "every sample from the first one handed out to the end";
    // The two are lined up from the end, since both run to the end of the track. This needs no
    // sample-exact start time.
    const std::string tail = ref.substr(ref.size() - sound.size());
    int worst = 0;
    for (size_t i = kFirstFrameBytes; i + 1 < sound.size(); i += 2) {
        // The low byte comes first: FE FF gives 0xFFFE, which as int16_t is -2. The casts to
        // uint8_t are needed because a negative char would be sign-extended and overwrite the high
        // byte.
        const int a = static_cast<int16_t>(static_cast<uint8_t>(sound[i]) | static_cast<uint8_t>(sound[i + 1]) << 8);
        const int b = static_cast<int16_t>(static_cast<uint8_t>(tail[i]) | static_cast<uint8_t>(tail[i + 1]) << 8);
        worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, kSampleTolerance) << "FFmpeg's own decode of the track, after the first frame";
}

INSTANTIATE_TEST_SUITE_P(, SelectionSwitch, ::testing::Values("switch_audio.mkv", "switch_audio.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             // A test name may not contain a dot, so just the part after it is
                             // used: "switch_audio.mkv" gives "mkv".
                             std::string name = p.param;
                             return name.substr(name.find('.') + 1);
                         });

// ---- subtitle delay ----------------------------------------------------------------

TEST(SelectionDelay, DelayIsStoredWhileTheConfiguredDefaultStays) {
    // The default is set to a value other than 0, so it can be told apart from a delay that was
    // simply never set.
    Engine e = open_av(R"({"subtitles":{"default_delay_ticks":1234}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_subtitle_delay(e.get()), 1234) << "open starts from the configured default";
    EXPECT_EQ(vorn_set_subtitle_delay(e.get(), -5000000), VORN_OK);
    EXPECT_EQ(vorn_subtitle_delay(e.get()), -5000000);
    EXPECT_EQ(e->sub_delay_ticks, -5000000);
    // The running delay and the configured default are separate values. The call changes the
    // first, and both the stored configuration and its text form keep the second.
    EXPECT_EQ(e->cfg.default_delay_ticks, 1234);
    EXPECT_NE(std::string(vorn_get_config(e.get())).find("\"default_delay_ticks\":1234"), std::string::npos)
        << vorn_get_config(e.get());
}

TEST(SelectionDelay, LaterCallReplacesTheDelay) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // The largest value comes back exactly, so the delay is stored without clamping. Nothing is
    // added to it at this point.
    ASSERT_EQ(vorn_set_subtitle_delay(e.get(), INT64_MAX), VORN_OK);
    EXPECT_EQ(vorn_subtitle_delay(e.get()), INT64_MAX);
    ASSERT_EQ(vorn_set_subtitle_delay(e.get(), 0), VORN_OK);
    EXPECT_EQ(vorn_subtitle_delay(e.get()), 0);
}

// ---- frame-rate override -----------------------------------------------------------

TEST(SelectionFpsOverride, FpsFieldReportsTheOverride) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    // The clip's own rate, reported as text with six decimals, is the value the override has to
    // replace.
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "25.000000");
    // A flag separate from the value is what lets any rate, 0.0 included, count as an override.
    EXPECT_EQ(e->streams[kVideo]->fps_override_set, 0);
    ASSERT_EQ(vorn_set_fps_override(e.get(), kVideo, 23.976), VORN_OK);
    EXPECT_EQ(e->streams[kVideo]->fps_override_set, 1);
    EXPECT_DOUBLE_EQ(e->streams[kVideo]->fps_override, 23.976);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "23.976000");
}

TEST(SelectionFpsOverride, LaterCallReplacesTheValueWhateverItIs) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    ASSERT_EQ(vorn_set_fps_override(e.get(), kVideo, 23.976), VORN_OK);
    ASSERT_EQ(vorn_set_fps_override(e.get(), kVideo, 50.0), VORN_OK);
    // The second value is taken as it stands and does not combine with the first.
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "50.000000");
    ASSERT_EQ(vorn_set_fps_override(e.get(), kVideo, 0.0), VORN_OK);
    EXPECT_EQ(e->streams[kVideo]->fps_override_set, 1) << "a zero rate does not clear the override";
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "0.000000");
    ASSERT_EQ(vorn_set_fps_override(e.get(), kVideo, -2.5), VORN_OK);
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "-2.500000");
}

TEST(SelectionFpsOverride, AudioStreamAcceptsAnOverride) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_set_fps_override(e.get(), kAudio, 23.976), VORN_OK);
    EXPECT_EQ(e->streams[kAudio]->fps_override_set, 1);
    EXPECT_DOUBLE_EQ(e->streams[kAudio]->fps_override, 23.976);
    EXPECT_EQ(e->streams[kVideo]->fps_override_set, 0)
        << "the index is a table position, not a per-kind count";
    EXPECT_STREQ(vorn_stream_field(e.get(), "video", 0, "fps"), "25.000000");
}

TEST(SelectionFpsOverride, IndexEqualToStreamCountIsNotFoundAndChangesNothing) {
    Engine e = open_av();
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_set_fps_override(e.get(), e->nb_streams, 23.976), VORN_E_NOT_FOUND);
    // Unlike the selection calls, where a negative index means no stream and is handed back, this
    // call has no such meaning for it and refuses it.
    EXPECT_EQ(vorn_set_fps_override(e.get(), -1, 23.976), VORN_E_NOT_FOUND);
    // Goes through the whole table, because a wrong index could have marked a stream other than
    // the one expected.
    for (int i = 0; i < e->nb_streams; ++i) EXPECT_EQ(e->streams[i]->fps_override_set, 0) << "stream " << i;
}

TEST(SelectionFpsOverride, OverrideChangesNoSampleTimestamps) {
    // Two engines play the same clip in step, one with the override, so any difference in timing
    // can come from nothing else.
    Engine plain = open_av();
    Engine overridden = open_av();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(overridden);
    ASSERT_EQ(vorn_set_fps_override(overridden.get(), kVideo, 23.976), VORN_OK);
    vorn_sample a, b;
    int compared = 0;
    for (;;) {
        const int rc_a = vorn_next_sample(plain.get(), kVideo, &a);
        const int rc_b = vorn_next_sample(overridden.get(), kVideo, &b);
        // Both must end on the same call. After this check either return code can decide whether
        // the loop goes on.
        ASSERT_EQ(rc_a, rc_b);
        if (rc_a != VORN_OK) break;
        EXPECT_EQ(a.pts_ticks, b.pts_ticks) << "sample " << compared;
        EXPECT_EQ(a.duration_ticks, b.duration_ticks) << "sample " << compared;
        ++compared;
    }
    // 50 pictures are 2 s at 25 a second. The count makes sure the loop did not stop early, or
    // compare nothing at all, and still pass.
    EXPECT_EQ(compared, 50);
}

}  // namespace
