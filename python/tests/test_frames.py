"""Frames as arrays: the bytes FFmpeg's own tool makes of the same pictures."""

from __future__ import annotations

import os
import signal

import numpy as np
import pytest

import vorn
from conftest import framemd5s, md5, probe_frames

# video_format -> what ffmpeg converts to for the same bytes (the engine
# converts with bilinear scaling, so the tool does too).
FORMATS = [
    ("nv12", ["-pix_fmt", "nv12", "-sws_flags", "bilinear"], (360, 320), np.uint8),
    ("bgra", ["-pix_fmt", "bgra", "-sws_flags", "bilinear"], (240, 320, 4), np.uint8),
    ("rgb", ["-pix_fmt", "rgb24", "-sws_flags", "bilinear"], (240, 320, 3), np.uint8),
    ("iyuv", ["-pix_fmt", "yuv420p"], (360, 320), np.uint8),
]


@pytest.mark.parametrize("video_format,options,shape,dtype", FORMATS, ids=[f[0] for f in FORMATS])
@pytest.mark.parametrize("view", [False, True], ids=["owned", "view"])
def test_frame_bytes_are_ffmpegs(av_mkv, video_format, options, shape, dtype, view):
    with vorn.open(av_mkv, video_format=video_format) as engine:
        hashes = []
        for frame in engine.frames(view=view):
            a = frame.array
            assert a.shape == shape and a.dtype == dtype
            assert frame.format == video_format and frame.is_view == view
            hashes.append(md5(np.ascontiguousarray(a).tobytes()))
            del a
    assert hashes == framemd5s(av_mkv, *options)


@pytest.mark.parametrize("video_format,options", [(f[0], f[1]) for f in FORMATS], ids=[f[0] for f in FORMATS])
def test_large_frame_bytes_are_ffmpegs(large_mkv, video_format, options):
    with vorn.open(large_mkv, video_format=video_format) as engine:
        hashes = [md5(f.array.tobytes()) for f in engine.frames()]
    assert hashes == framemd5s(large_mkv, *options)


def test_large_copies_in_a_child_of_fork(media):
    # The threads that copy large pictures are the parent's: a child of
    # fork() has none of them and copies with threads of its own.
    path = media.clip("large_fork.mkv", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=0.2",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bitexact")

    def hashes():
        with vorn.open(path, video_format="rgb") as engine:
            return [md5(f.array.tobytes()) for f in engine.frames()]

    parent = hashes()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a copy waiting for threads that are not there ends the child
        os._exit(0 if hashes() == parent else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert parent == framemd5s(path, "-pix_fmt", "rgb24", "-sws_flags", "bilinear")


def test_frame_times_and_keys_are_ffprobes(av_mp4):
    expected = probe_frames(av_mp4)
    with vorn.open(av_mp4) as engine:
        frames = list(engine.frames())
    assert [round(f.pts, 6) for f in frames] == [round(float(p["pts_time"]), 6) for p in expected]
    assert [f.key for f in frames] == [p["key_frame"] == 1 for p in expected]
    assert all(f.duration == pytest.approx(0.04) and f.duration_ticks == 400000 for f in frames)
    assert [f.pts_ticks for f in frames] == [round(f.pts * vorn.TICKS) for f in frames]


@pytest.mark.parametrize("video_format,options,shape", [
    # NV12 comes scaled up to the next multiple of 4, whole: never cropped.
    ("nv12", ["-vf", "scale=324:184:flags=bilinear", "-pix_fmt", "nv12"], (276, 324)),
    ("rgb", ["-pix_fmt", "rgb24", "-sws_flags", "bilinear"], (182, 322, 3)),
])
def test_a_size_not_a_multiple_of_4(odd_mkv, video_format, options, shape):
    with vorn.open(odd_mkv, video_format=video_format) as engine:
        assert engine.frame_shape == shape
        assert (engine.width, engine.height) == (322, 182)
        hashes = [md5(f.array.tobytes()) for f in engine.frames()]
    assert hashes == framemd5s(odd_mkv, *options)


def test_ten_bit_frames_as_p010(ten_bit_mkv):
    with vorn.open(ten_bit_mkv, video_format="p010") as engine:
        arrays = [f.array for f in engine.frames()]
    assert arrays[0].shape == (360, 320) and arrays[0].dtype == np.uint16
    assert [md5(a.tobytes()) for a in arrays] == framemd5s(ten_bit_mkv, "-pix_fmt", "p010le")


def test_eight_bit_frames_as_p010_are_nv12_in_the_high_bits(av_mkv):
    with vorn.open(av_mkv, video_format="p010") as wide, vorn.open(av_mkv, video_format="nv12") as narrow:
        for a, b in zip(wide.frames(), narrow.frames()):
            assert a.array.dtype == np.uint16
            assert np.array_equal(a.array, b.array.astype(np.uint16) << 8)


@pytest.mark.parametrize("video_format,planes", [
    ("nv12", [(240, 320), (120, 160, 2)]),
    ("iyuv", [(240, 320), (120, 160), (120, 160)]),
    ("bgra", [(240, 320, 4)]),
])
@pytest.mark.parametrize("view", [False, True], ids=["owned", "view"])
def test_planes_are_the_array_cut_up(av_mkv, video_format, planes, view):
    with vorn.open(av_mkv, video_format=video_format) as engine:
        frame = next(iter(engine.frames(view=view)))
        got = frame.planes
        assert [p.shape for p in got] == planes
        flat = np.concatenate([np.ascontiguousarray(p).ravel() for p in got])
        assert np.array_equal(flat, np.ascontiguousarray(frame.array).ravel())
        del got, flat


def test_owned_arrays_outlive_the_engine(av_mkv):
    with vorn.open(av_mkv, video_format="bgra") as engine:
        first = [f.array for f in engine.frames()][:3]
    assert engine.closed
    assert [md5(a.tobytes()) for a in first] == framemd5s(av_mkv, "-pix_fmt", "bgra", "-sws_flags", "bilinear")[:3]
    assert all(a.flags.writeable and a.flags.c_contiguous for a in first)


@pytest.mark.parametrize("video_format,options", [(f[0], f[1]) for f in FORMATS], ids=[f[0] for f in FORMATS])
def test_owned_arrays_are_the_hosts_to_write(av_mkv, video_format, options):
    # Owned arrays may be the engine's own picture memory handed over, never
    # one a decoder still predicts from ("iyuv" comes as H.264 decodes it):
    # overwriting every frame, all kept, must change no frame after it.
    with vorn.open(av_mkv, video_format=video_format) as engine:
        hashes, kept = [], []
        for frame in engine.frames():
            a = frame.array
            assert a.flags.writeable and a.flags.c_contiguous
            hashes.append(md5(a.tobytes()))
            a[...] = 0
            kept.append(a)
    assert hashes == framemd5s(av_mkv, *options)
    assert not any(a.any() for a in kept), "two frames share memory"


@pytest.mark.parametrize("target", [0.0, 0.52, 1.0, 1.7])
def test_accurate_seek_gives_the_first_frame_at_or_after_the_target(av_mp4, target):
    times = [float(p["pts_time"]) for p in probe_frames(av_mp4)]
    expected = min(t for t in times if t >= target - 1e-9)
    with vorn.open(av_mp4) as engine:
        engine.seek(target)
        first = next(iter(engine.frames()))
    assert first.pts == pytest.approx(expected)


def test_frames_after_a_seek_are_ffmpegs_from_there(av_mkv):
    hashes = framemd5s(av_mkv, "-pix_fmt", "nv12", "-sws_flags", "bilinear")
    with vorn.open(av_mkv) as engine:
        engine.seek(1.6)
        got = [md5(f.array.tobytes()) for f in engine.frames()]
    assert got == hashes[40:]
