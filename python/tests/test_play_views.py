"""Views through play(): a view of one stream's last sample stays valid
while the other stream plays on, and its own stream's next pull refuses
while it lives, as for frames() and audio()."""

from __future__ import annotations

import gc
from hashlib import md5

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


def _kind(item):
    return "video" if isinstance(item, vorn.Frame) else "audio" if isinstance(item, vorn.AudioFrame) else "cue"


def test_a_held_view_survives_the_other_streams_pulls(av_mkv):
    checked = {"video": 0, "audio": 0}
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
            kind = _kind(item)
            if held is not None and kind != "cue":
                # The other stream was pulled: the held array still shows
                # the bytes it showed when it came.
                assert held[0] != kind, "a pull of the held view's own stream went through"
                assert np.array_equal(held[1], held[2])
                checked[held[0]] += 1
            held = None
            gc.collect()
            if kind != "cue":
                held = (kind, item.array, item.array.copy())
            del item
        held = None
    assert checked["video"] > 10 and checked["audio"] > 10 and refused > 10


def test_views_come_in_the_order_of_owned_play(av_mkv):
    # Each stream pulled on its own for views, the engine's loop for owned
    # arrays: the same items at the same times, the same bytes.
    def played(view):
        with vorn.open(av_mkv, video_format="nv12") as engine:
            out = []
            for item in engine.play(view=view):
                kind = _kind(item)
                pts = item.start if kind == "cue" else item.pts
                out.append((kind, pts, None if kind == "cue" else md5(item.array.tobytes()).hexdigest()))
                del item
            return out

    owned = played(False)
    assert len(owned) > 100 and {k for k, _, _ in owned} == {"video", "audio", "cue"}
    assert played(True) == owned


def test_a_held_view_refuses_its_stream_after_the_other_ended(av_mkv):
    # av.mkv's sound goes on after its last picture: the video, furthest
    # behind, answers its end, and the pull goes on to the audio, which a
    # live view of the audio's last sample refuses.
    with vorn.open(av_mkv) as engine:
        last_video = max(frame.pts for frame in engine.frames())
    with vorn.open(av_mkv, video_format="nv12") as engine:
        items = engine.play(view=True)
        for item in items:
            if isinstance(item, vorn.AudioFrame) and item.pts > last_video:
                break
            del item
        held = item.array
        copy = held.copy()
        del item
        with pytest.raises(BufferError, match="still alive"):
            next(items)
        assert np.array_equal(held, copy)
        del held
        gc.collect()
        assert isinstance(next(items), (vorn.AudioFrame, vorn.Cue))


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


@pytest.mark.parametrize("broken_off_after", [1, 10, 57])
def test_a_second_play_takes_up_where_the_first_broke_off(av_mkv, broken_off_after):
    # The engine keeps its record of the streams between loops: a second
    # loop on the same engine hands out the rest of the samples, none lost,
    # none twice, in the order of one loop over the whole file.
    def samples(items, limit=None):
        out = []
        for item in items:
            kind = _kind(item)
            if kind != "cue":
                out.append((kind, item.pts))
                if limit is not None and len(out) == limit:
                    break
        return out

    with vorn.open(av_mkv, video_format="nv12") as engine:
        whole = samples(engine.play())
    with vorn.open(av_mkv, video_format="nv12") as engine:
        first = samples(engine.play(), broken_off_after)
        rest = samples(engine.play())
    assert len(whole) > 100
    assert first + rest == whole
