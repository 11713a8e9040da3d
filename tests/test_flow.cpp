// Flow controls: packet or frame mode, flushing, end of input, queue fill.
#include "test_support.h"

using vt::Engine;
using vt::media;

namespace {

TEST(FlowControl, ReturnValuesFollowTheirChecksInOrder) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(vorn_sample_mode(nullptr, 0, 0), VORN_E_INVALID);
    EXPECT_EQ(vorn_sample_mode(e.get(), 9, 2), VORN_E_NOT_FOUND) << "the index is checked before the mode";
    EXPECT_EQ(vorn_sample_mode(e.get(), 0, 2), VORN_E_INVALID);
    // Mode 0 is accepted for stream 0 below, so this refusal comes from the kind of stream and not
    // from the mode.
    EXPECT_EQ(vorn_sample_mode(e.get(), 2, 0), VORN_E_UNSUPPORTED) << "a subtitle stream";
    EXPECT_EQ(vorn_sample_mode_get(e.get(), 2), 1) << "unchanged";
    EXPECT_EQ(vorn_sample_mode(e.get(), 0, 0), VORN_OK);
    EXPECT_EQ(vorn_sample_mode_get(e.get(), 0), 0);
    EXPECT_EQ(vorn_sample_mode_get(e.get(), -1), VORN_E_INVALID);
    EXPECT_EQ(vorn_sample_mode_get(nullptr, 0), VORN_E_INVALID);
    EXPECT_EQ(vorn_flush(nullptr, 0), VORN_E_INVALID);
    EXPECT_EQ(vorn_flush(e.get(), 5), VORN_E_NOT_FOUND);
    // An index of -1 means every stream to vorn_flush, while vorn_sample_mode_get and
    // vorn_buffer_status refuse it as invalid.
    EXPECT_EQ(vorn_flush(e.get(), -1), VORN_OK);
    EXPECT_EQ(vorn_is_eof(nullptr), 1);
    EXPECT_EQ(vorn_is_eof(e.get()), 0);
    // Both counts start at -1, which no real queue length can be, so the check below can tell a
    // refused call that wrote nothing from one that wrote zeros.
    int32_t counts[2] = {-1, -1};
    EXPECT_EQ(vorn_buffer_status(e.get(), 0, nullptr), VORN_E_INVALID);
    EXPECT_EQ(vorn_buffer_status(e.get(), -1, counts), VORN_E_INVALID);
    EXPECT_EQ(vorn_buffer_status(e.get(), 5, counts), VORN_E_INVALID);
    EXPECT_EQ(counts[0], -1) << "nothing written";
    EXPECT_EQ(vorn_buffer_status(e.get(), 1, counts), VORN_OK);

    // The handle can still be passed in after vorn_close: asking for stream 0 now fails as
    // invalid, yet flushing with -1 still succeeds.
    vorn_close(e.get());
    EXPECT_EQ(vorn_sample_mode_get(e.get(), 0), VORN_E_INVALID) << "a closed engine has no streams";
    EXPECT_EQ(vorn_flush(e.get(), -1), VORN_OK);
}

TEST(FlowControl, SwitchingModeFlushesTheStreamEvenWhenUnchanged) {
    Engine e(vorn_open_path(media("av.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_sample sample;
    ASSERT_EQ(vorn_next_sample(e.get(), 0, &sample), VORN_OK);  // fills the audio queue on the way
    int32_t counts[2];
    ASSERT_EQ(vorn_buffer_status(e.get(), 1, counts), VORN_OK);
    // Shows that there is something to lose; with an empty audio queue the zero counts after the
    // flush would prove nothing.
    EXPECT_GT(counts[0], 0);
    EXPECT_NE(e->streams[0]->last_frame, nullptr);
    // Setting a mode drops the stream's frames and its last sample, so a host must be done with
    // that sample before it calls this.
    EXPECT_EQ(vorn_sample_mode(e.get(), 0, 1), VORN_OK);
    EXPECT_EQ(e->streams[0]->last_frame, nullptr) << "the sample handed out is released";
    EXPECT_EQ(e->streams[0]->frames.count, 0);
    EXPECT_EQ(e->streams[0]->frames.held, nullptr);
    EXPECT_EQ(vorn_flush(e.get(), 1), VORN_OK);
    ASSERT_EQ(vorn_buffer_status(e.get(), 1, counts), VORN_OK);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
}

TEST(FlowControl, FlushClearsEndMarksButNotTheEngineEnd) {
    Engine e(vorn_open_path(media("audio.m4a").c_str(), nullptr));
    ASSERT_TRUE(e);
    vorn_sample sample;
    int rc;
    while ((rc = vorn_next_sample(e.get(), 0, &sample)) == VORN_OK) {
    }
    EXPECT_EQ(rc, VORN_EOF);
    EXPECT_EQ(vorn_is_eof(e.get()), 1);
    EXPECT_EQ(e->streams[0]->eof, 1);
    // Set by hand, so that the zero after the flush can only come from the flush and not from a
    // field that was never raised.
    e->streams[0]->annexb.ps_sent = 1;
    EXPECT_EQ(vorn_flush(e.get(), 0), VORN_OK);
    EXPECT_EQ(e->streams[0]->eof, 0);
    EXPECT_EQ(e->streams[0]->annexb.ps_sent, 0);
    EXPECT_EQ(vorn_is_eof(e.get()), 1) << "the demuxer has not moved";
}

}  // namespace
