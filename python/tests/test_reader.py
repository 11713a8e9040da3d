"""VideoReader: frame-exact indexing against a sequential decode and FFmpeg's tools.

The media are small clips made with ffmpeg once per session: long and short
GOPs with B-frames in MP4, Matroska and MPEG-TS, a variable-rate clip and a
raw H.264 stream whose packets carry no times.
"""

import hashlib
import json
import multiprocessing
import os
import pickle
import subprocess
import threading
import _thread
from fractions import Fraction

import numpy as np
import pytest

import vorn
from vorn.reader import VideoReader

TICKS = 10_000_000

_X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3"]
_SRC = "testsrc2=size=160x90:rate=25:duration=10"
_VFR_GRAPH = "[0][1][2]concat=n=3:v=1[v]"

# name: (ffmpeg arguments before the output, whether packets carry times)
MEDIA = {
    "gop250.mp4": (["-f", "lavfi", "-i", _SRC, *_X264, "-g", "250"], True),
    "gop25.mkv": (["-f", "lavfi", "-i", _SRC, *_X264, "-g", "25"], True),
    "gop25.ts": (["-f", "lavfi", "-i", _SRC, *_X264, "-g", "25"], True),
    "vfr.mkv": (["-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=2",
                 "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=2",
                 "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=15:duration=2",
                 "-filter_complex", _VFR_GRAPH, "-map", "[v]", *_X264, "-g", "40",
                 "-fps_mode", "vfr"], True),
    "raw.h264": (["-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=4",
                  *_X264, "-g", "25"], False),
}
TIMED = [name for name, (_, timed) in MEDIA.items() if timed]


def _run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="session")
def reader_media(tmp_path_factory):
    """Name -> path of every clip in MEDIA."""
    folder = tmp_path_factory.mktemp("reader-media")
    paths = {}
    for name, (args, _) in MEDIA.items():
        path = folder / name
        _run("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args, str(path))
        paths[name] = str(path)
    return paths


class Reference:
    """Facts about one clip from ffprobe and ffmpeg, and its sequential decode."""

    def __init__(self, path):
        self.path = path
        self._decoded = {}

    def ffprobe_count(self):
        out = _run("ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                   "-show_entries", "stream=nb_read_frames", "-of", "json", self.path)
        return int(json.loads(out)["streams"][0]["nb_read_frames"])

    def ffprobe_ticks(self):
        """Frame times as ticks from the first frame, in decoding output order."""
        out = _run("ffprobe", "-v", "error", "-select_streams", "v:0",
                   "-show_entries", "stream=time_base:frame=best_effort_timestamp",
                   "-of", "json", self.path)
        doc = json.loads(out)
        base = Fraction(doc["streams"][0]["time_base"])
        stamps = [int(f["best_effort_timestamp"]) for f in doc["frames"]]
        return [round((t - stamps[0]) * base * TICKS) for t in stamps]

    def framemd5(self, pix_fmt):
        out = _run("ffmpeg", "-nostdin", "-v", "error", "-i", self.path, "-map", "0:v",
                   "-fps_mode", "passthrough", "-pix_fmt", pix_fmt, "-sws_flags", "bilinear",
                   "-f", "framemd5", "-")
        return [line.split(",")[-1].strip() for line in out.splitlines()
                if line and not line.startswith("#")]

    def decoded(self, fmt="rgb"):
        """(ticks, arrays) of a plain front-to-back decode by one engine."""
        if fmt not in self._decoded:
            with vorn.open(self.path, video_format=fmt) as engine:
                frames = [(f.pts_ticks, np.array(f.array)) for f in engine.frames()]
            self._decoded[fmt] = ([t for t, _ in frames], [a for _, a in frames])
        return self._decoded[fmt]


@pytest.fixture(scope="session")
def reader_reference(reader_media):
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = Reference(reader_media[name])
        return cache[name]

    return get


def _shown_at(ticks, seconds):
    """Index of the last frame that starts at or before `seconds`."""
    target = round(seconds * TICKS)
    shown = 0
    for i, t in enumerate(ticks):
        if t <= target:
            shown = i
    return shown


def _assert_frames(got, expected, indices):
    assert len(got) == len(indices)
    for slot, (frame, index) in enumerate(zip(got, indices)):
        assert np.array_equal(frame, expected[index]), f"slot {slot}: frame {index} differs"


# -- numbering -------------------------------------------------------------


@pytest.mark.parametrize("name", list(MEDIA))
def test_length_is_ffprobes_frame_count(reader_media, reader_reference, name):
    assert len(VideoReader(reader_media[name])) == reader_reference(name).ffprobe_count()


@pytest.mark.parametrize("name", TIMED)
def test_timestamps_are_the_decoded_frames_times(reader_media, reader_reference, name):
    reader = VideoReader(reader_media[name])
    ticks, _ = reader_reference(name).decoded()
    assert list(reader.table.pts_ticks) == ticks
    # ffprobe's times, counted from the first frame, within a tick of rounding
    probed = reader_reference(name).ffprobe_ticks()
    assert len(probed) == len(ticks)
    assert max(abs(a - b) for a, b in zip(probed, ticks)) <= 1


def test_variable_rate_clip_has_three_rates(reader_reference):
    ticks = reader_reference("vfr.mkv").ffprobe_ticks()
    # Matroska keeps milliseconds: 30 fps alternates 33 and 34 ms steps
    assert {5 * round(TICKS / (b - a) / 5) for a, b in zip(ticks, ticks[1:])} == {10, 15, 30}


@pytest.mark.parametrize("fmt,pix_fmt", [("rgb", "rgb24"), ("bgra", "bgra")])
@pytest.mark.parametrize("name", list(MEDIA))
def test_every_frame_in_order_matches_framemd5(reader_media, reader_reference, name, fmt, pix_fmt):
    got = [hashlib.md5(frame.tobytes()).hexdigest() for frame in VideoReader(reader_media[name], fmt)]
    assert got == reader_reference(name).framemd5(pix_fmt)


# -- random access ----------------------------------------------------------


def _access_cases(n, rng):
    picks = rng.integers(0, n, 40)
    return {
        "index": [int(i) for i in picks[:15]] + [0, n - 1, -1, -n, 0],
        "slice": [slice(None, None, 7), slice(n - 10, 10, -13), slice(-30, None),
                  slice(5, 6), slice(n // 2, None, 50), slice(None, None, -1), slice(3, 3)],
        "batch": [int(i) for i in picks] + [int(picks[0]), int(picks[3])],
        "time": [float(t) for t in rng.uniform(0, 1, 25)],
    }


@pytest.mark.parametrize("kind", ["index", "slice", "batch", "time"])
@pytest.mark.parametrize("name", list(MEDIA))
def test_random_access_equals_sequential_decode(reader_media, reader_reference, name, kind):
    ticks, frames = reader_reference(name).decoded()
    n = len(frames)
    reader = VideoReader(reader_media[name])
    case = _access_cases(n, np.random.default_rng(20240607))[kind]
    if kind == "index":
        _assert_frames([reader[i] for i in case], frames, [i % n for i in case])
    elif kind == "slice":
        for s in case:
            batch = reader[s]
            assert batch.shape[1:] == frames[0].shape
            _assert_frames(batch, frames, list(range(n))[s])
    elif kind == "batch":
        batch = reader.get_batch(case)
        assert batch.shape == (len(case),) + frames[0].shape
        _assert_frames(batch, frames, case)
    else:
        end = ticks[-1] / TICKS + 0.05
        for u in case:
            seconds = u * end
            assert np.array_equal(reader.frame_at(seconds), frames[_shown_at(ticks, seconds)]), seconds


@pytest.mark.parametrize("name", ["gop250.mp4", "gop25.ts", "vfr.mkv"])
def test_same_batch_twice_gives_same_frames(reader_media, name):
    reader = VideoReader(reader_media[name])
    indices = np.random.default_rng(7).integers(0, len(reader), 30)
    first = reader.get_batch(indices)
    reader[len(reader) // 2]  # leave the engine somewhere else in between
    assert np.array_equal(first, reader.get_batch(indices))


@pytest.mark.parametrize("fmt,channels", [("rgb", 3), ("bgra", 4)])
def test_batch_shape_and_empty_batch(reader_media, fmt, channels):
    reader = VideoReader(reader_media["gop25.mkv"], format=fmt)
    assert reader.get_batch([3, 1]).shape == (2, 90, 160, channels)
    assert reader.get_batch([]).shape == (0, 90, 160, channels)
    assert reader[10:10].shape == (0, 90, 160, channels)
    assert reader[0].dtype == np.uint8


@pytest.mark.parametrize("bad", ["n", "-n-1", "huge"])
def test_index_out_of_range_raises_index_error(reader_media, bad):
    reader = VideoReader(reader_media["gop25.mkv"])
    n = len(reader)
    index = {"n": n, "-n-1": -n - 1, "huge": 2**40}[bad]
    with pytest.raises(IndexError):
        reader[index]
    with pytest.raises(IndexError):
        reader.get_batch([0, index])
    assert reader[0].shape == (90, 160, 3)  # nothing was left half-done


def test_facts(reader_media, reader_reference):
    reader = VideoReader(reader_media["gop250.mp4"])
    assert reader.fps == pytest.approx(25.0)
    assert (reader.width, reader.height) == (160, 90)
    assert reader.duration == pytest.approx(10.0, abs=0.05)
    ticks, _ = reader_reference("gop250.mp4").decoded()
    assert np.allclose(reader.timestamps, np.asarray(ticks) / TICKS)


def test_source_that_does_not_open_raises_vorn_error(tmp_path):
    bogus = tmp_path / "not-media.mp4"
    bogus.write_bytes(b"not a container" * 100)
    with pytest.raises(vorn.Error):
        VideoReader(str(bogus))


def test_closed_reader_refuses_reads(reader_media):
    reader = VideoReader(reader_media["gop25.mkv"])
    reader.close()
    reader.close()
    with pytest.raises(ValueError):
        reader[0]


def test_threads_share_one_reader(reader_media, reader_reference):
    _, frames = reader_reference("gop25.mkv").decoded()
    reader = VideoReader(reader_media["gop25.mkv"])
    results = {}

    def work(seed):
        picks = [int(i) for i in np.random.default_rng(seed).integers(0, len(frames), 12)]
        results[seed] = (picks, reader.get_batch(picks))

    workers = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for picks, batch in results.values():
        _assert_frames(batch, frames, picks)


def test_interrupted_read_leaves_reader_usable(reader_media, reader_reference):
    _, frames = reader_reference("gop250.mp4").decoded()
    reader = VideoReader(reader_media["gop250.mp4"])
    interrupted = False
    try:
        threading.Thread(target=_thread.interrupt_main).start()
        for _ in range(10_000):
            reader.get_batch([len(reader) - 1, 0])
    except KeyboardInterrupt:
        interrupted = True
    assert interrupted
    _assert_frames(reader.get_batch([200, 3]), frames, [200, 3])


# -- processes --------------------------------------------------------------


def _read_in_worker(reader, indices):
    return os.getpid(), reader.get_batch(indices)


_inherited = {}


def _read_inherited(indices):
    return os.getpid(), _inherited["reader"].get_batch(indices)


@pytest.mark.parametrize("name", ["gop250.mp4", "vfr.mkv"])
def test_reader_pickled_into_forked_workers(reader_media, reader_reference, name):
    _, frames = reader_reference(name).decoded()
    reader = VideoReader(reader_media[name])
    reader[len(frames) // 3]  # the parent's engine is open and busy
    picks = [[int(i) for i in np.random.default_rng(s).integers(0, len(frames), 10)]
             for s in range(4)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.starmap(_read_in_worker, [(reader, p) for p in picks])
    for p, (pid, batch) in zip(picks, results):
        assert pid != os.getpid()
        _assert_frames(batch, frames, p)
    _assert_frames(reader.get_batch(picks[0]), frames, picks[0])  # the parent's still works


def test_reader_inherited_through_fork_reopens_in_child(reader_media, reader_reference):
    _, frames = reader_reference("gop25.mkv").decoded()
    reader = VideoReader(reader_media["gop25.mkv"])
    reader[100]
    _inherited["reader"] = reader
    try:
        picks = [[5, 240, 100], [99, 100, 101]]
        with multiprocessing.get_context("fork").Pool(2) as pool:
            results = pool.map(_read_inherited, picks)
    finally:
        _inherited.clear()
    for p, (_, batch) in zip(picks, results):
        _assert_frames(batch, frames, p)


def test_pickle_carries_options_and_table_not_engine(reader_media, reader_reference):
    _, frames = reader_reference("vfr.mkv").decoded("bgra")
    reader = VideoReader(reader_media["vfr.mkv"], format="bgra", threads=2)
    len(reader)
    data = pickle.dumps(reader)
    assert len(data) < 20_000  # a frame table, not an engine or frames
    copy = pickle.loads(data)
    assert (copy.source, copy.format, len(copy)) == (reader.source, "bgra", len(frames))
    _assert_frames(copy.get_batch([7, 70, 0]), frames, [7, 70, 0])
