"""Views through play(): a view of one stream's last sample stays valid
while the other stream plays on, and its own stream's next pull refuses
while it lives, as for frames() and audio()."""

from __future__ import annotations

import gc

import numpy as np
import pytest

import vorn


def _next_refused(items):
    """The next item, or None when the pull refused for a live view."""
    try:
        return next(items)
    except BufferError as error:
        assert "still alive" in str(error)
        return None


def test_a_held_view_survives_the_other_streams_pulls(av_mkv):
    checked = {"video": 0, "audio": 0, "own": 0}
    refused = 0
    with vorn.open(av_mkv, video_format="nv12") as engine:
        items = engine.play(view=True)
        held = None
        while True:
            try:
                item = _next_refused(items)
            except StopIteration:
                break
            if item is None:
                # Its own stream came next: the array goes, and the same
                # pull is made again (nothing moved on).
                refused += 1
                held = None
                gc.collect()
                continue
            kind = "video" if isinstance(item, vorn.Frame) else "audio"
            if held is not None:
                # The other stream was pulled, or the held one itself once
                # the other ended (the engine pulls on past the one it
                # would have taken): the held array still shows the bytes
                # it showed when it came.
                assert np.array_equal(held[1], held[2])
                checked[held[0] if held[0] != kind else "own"] += 1
            held = None
            gc.collect()
            if isinstance(item, (vorn.Frame, vorn.AudioFrame)):
                held = (kind, item.array, item.array.copy())
            del item
        held = None
    assert checked["video"] > 10 and checked["audio"] > 10 and refused > 10
    assert checked["own"] > 0  # av.mkv's sound goes on after its last picture


def test_a_held_view_refuses_its_own_streams_next_pull(av_mkv):
    with vorn.open(av_mkv, video_format="nv12") as engine:
        items = engine.play(view=True)
        first = next(items)
        assert isinstance(first, vorn.Frame)  # neither pulled yet: the video first
        held = first.array
        copy = held.copy()
        with pytest.raises(BufferError, match="still alive"):
            # The audio comes next, then the video again, which the live
            # array refuses.
            for _ in range(8):
                next(items)
        assert np.array_equal(held, copy)
        del held
