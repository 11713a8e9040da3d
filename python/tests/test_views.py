"""Arrays over the engine's own buffer: never alive while the memory is reused."""

from __future__ import annotations

import gc
import warnings

import numpy as np
import pytest

import vorn
from conftest import framemd5s, md5


def _first_two(engine, pull):
    items = iter(pull(engine))
    return items, next(items)


PULLS = {
    "frames": lambda e: e.frames(view=True),
    "audio": lambda e: e.audio(view=True),
}


@pytest.mark.parametrize("what", ["frames", "audio"])
@pytest.mark.parametrize("keep", ["array", "slice", "plane", "memoryview"])
def test_the_next_pull_refuses_while_a_view_lives(av_mkv, what, keep):
    with vorn.open(av_mkv, video_format="nv12") as engine:
        items, item = _first_two(engine, PULLS[what])
        if keep == "array":
            held = item.array
        elif keep == "slice":
            held = item.array[1:3]
        elif keep == "plane":
            held = item.planes[0] if what == "frames" else item.array[:, 0]
        else:
            held = memoryview(item.array)
        assert not item.array.flags.writeable
        with pytest.raises(BufferError, match="still alive"):
            next(items)
        snapshot = np.array(held)
        with pytest.raises(BufferError):  # and again: nothing moved on
            next(items)
        assert np.array_equal(np.array(held), snapshot)
        del held
        after = next(items)
        assert after.pts > item.pts
        with pytest.raises(BufferError, match="view ended"):
            item.array  # the frame itself expired with the pull


def test_a_loop_that_drops_its_views_runs_through(av_mkv):
    with vorn.open(av_mkv, video_format="bgra") as engine:
        hashes = [md5(f.array.tobytes()) for f in engine.frames(view=True)]
    assert hashes == framemd5s(av_mkv, "-pix_fmt", "bgra", "-sws_flags", "bilinear")


def test_a_view_of_one_stream_does_not_hold_another(av_mkv):
    with vorn.open(av_mkv) as engine:
        picture = next(iter(engine.frames(view=True))).array
        sound = [a.array.copy() for a in engine.audio(view=True)]
        assert sum(len(s) for s in sound) > 0
        with pytest.raises(BufferError):
            next(iter(engine.frames(view=True)))
        del picture


def test_a_live_view_keeps_the_engine_open_past_close(av_mkv):
    expected = framemd5s(av_mkv, "-pix_fmt", "rgb24", "-sws_flags", "bilinear")[0]
    engine = vorn.open(av_mkv, video_format="rgb")
    picture = next(iter(engine.frames(view=True))).array
    engine.close()
    assert engine.closed
    with pytest.raises(vorn.ClosedError):
        next(iter(engine.frames()))
    assert md5(np.ascontiguousarray(picture).tobytes()) == expected  # the memory is still the frame's
    del engine
    gc.collect()
    assert md5(np.ascontiguousarray(picture).tobytes()) == expected
    del picture  # the last view goes, and the engine closes with it


def test_owned_frames_keep_nothing_of_the_engine(av_mkv):
    with vorn.open(av_mkv) as engine:
        frames = iter(engine.frames())
        first = next(frames).array
        second = next(frames).array
        assert first.flags.writeable and first.base is not None
        first[:] = 0
        assert next(frames).pts == pytest.approx(0.08)
        assert not np.array_equal(first, second)


@pytest.mark.parametrize("operation", ["packets", "flush"])
def test_switching_or_flushing_a_stream_refuses_too(av_mkv, operation):
    with vorn.open(av_mkv) as engine:
        held = next(iter(engine.frames(view=True))).array
        with pytest.raises(BufferError):
            if operation == "packets":
                next(iter(engine.packets()))
            else:
                engine._core.flush(engine.video_stream)
        del held
        if operation == "packets":
            assert next(iter(engine.packets())).stream == engine.video_stream


def _positive_and_contiguous(a):
    return a.flags.c_contiguous and all(s > 0 for s in a.strides)


def _check_contiguous(path, video_format, view, same_size=True):
    tool = {"rgb": "rgb24", "iyuv": "yuv420p"}.get(video_format, video_format)
    scale = [] if video_format == "iyuv" else ["-sws_flags", "bilinear"]
    with vorn.open(path, video_format=video_format) as engine:
        frame = next(iter(engine.frames(view=view)))
        a = frame.array
        assert _positive_and_contiguous(a), a.strides
        if video_format == "rgb":
            assert a.shape == (frame.height, frame.width, 3) and a.dtype == np.uint8
        planes = frame.planes
        assert all(_positive_and_contiguous(p) for p in planes), [p.strides for p in planes]
        if same_size:
            assert md5(a.tobytes()) == framemd5s(path, "-pix_fmt", tool, *scale)[0]
        del a, planes, frame


CONTIGUOUS_FORMATS = ["nv12", "iyuv", "bgra", "rgb"]


# av.mkv is 320 wide (compact rows), odd.mkv 322 (scaled up to 324 in the
# YUV layouts) and the large clips 720 and 724: rows the engine pads, which
# a view cannot show contiguously, so the array is a copy.
@pytest.mark.parametrize("video_format", CONTIGUOUS_FORMATS)
@pytest.mark.parametrize("view", [False, True], ids=["owned", "view"])
def test_arrays_and_planes_are_c_contiguous_with_positive_strides(av_mkv, odd_mkv, video_format, view):
    _check_contiguous(av_mkv, video_format, view)
    _check_contiguous(odd_mkv, video_format, view, same_size=video_format in ("bgra", "rgb"))


@pytest.mark.parametrize("video_format", CONTIGUOUS_FORMATS)
@pytest.mark.parametrize("view", [False, True], ids=["owned", "view"])
def test_padded_rows_come_c_contiguous_too(large_mkv, video_format, view):
    _check_contiguous(large_mkv, video_format, view)


def test_ten_bit_views_are_c_contiguous(ten_bit_mkv):
    with vorn.open(ten_bit_mkv, video_format="p010") as engine:
        for frame in engine.frames(view=True):
            assert _positive_and_contiguous(frame.array)
            assert all(_positive_and_contiguous(p) for p in frame.planes)
            break


# (torch has no uint16 tensors for P010.)
@pytest.mark.parametrize("video_format", ["nv12", "iyuv", "bgra", "rgb"])
@pytest.mark.parametrize("view", [False, True], ids=["owned", "view"])
def test_torch_takes_the_arrays_as_they_are(av_mkv, video_format, view):
    torch = pytest.importorskip("torch")
    with vorn.open(av_mkv, video_format=video_format) as engine:
        frame = next(iter(engine.frames(view=view)))
        a = frame.array
        with warnings.catch_warnings():  # a view is read-only, which torch only warns about
            warnings.simplefilter("ignore", UserWarning)
            t = torch.from_numpy(a)
        assert tuple(t.shape) == a.shape and t.is_contiguous()
        assert t.data_ptr() == a.__array_interface__["data"][0]  # no copy
        del a, t, frame
