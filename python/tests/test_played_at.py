"""VideoReader by seconds: played-at batches, metadata and the file's clock, against ffprobe."""

import json
import subprocess
from fractions import Fraction

import numpy as np
import pytest

from vorn.reader import FrameBatch, VideoReader
from test_reader import reader_media, reader_reference  # noqa: F401 (fixtures)

CLIPS = ["gop25.mkv", "vfr.mkv", "gop25.ts", "gop250.mp4"]


def _probe(*args):
    return json.loads(subprocess.run(["ffprobe", "-v", "error", *args, "-of", "json"], check=True,
                                     capture_output=True, text=True).stdout)


def _file_times(path):
    """Every frame's time in seconds on the file's clock, in presentation order."""
    doc = _probe("-select_streams", "v:0", "-show_entries", "stream=time_base,start_time:frame=best_effort_timestamp",
                 path)
    base = Fraction(doc["streams"][0]["time_base"])
    return sorted(float(int(f["best_effort_timestamp"]) * base) for f in doc["frames"]), \
        float(doc["streams"][0]["start_time"])


@pytest.fixture(scope="module")
def probed(reader_media):
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = _file_times(reader_media[name])
        return cache[name]

    return get


@pytest.mark.parametrize("clock", ["engine", "file"])
@pytest.mark.parametrize("name", CLIPS)
def test_played_at_is_the_frame_with_pts_at_or_before(reader_media, reader_reference, probed, name, clock):
    times, start = probed(name)
    zero = 0.0 if clock == "file" else start
    expected = np.asarray(times) - zero
    _, frames = reader_reference(name).decoded()
    reader = VideoReader(reader_media[name], clock=clock)
    rng = np.random.default_rng(11)
    # Exact frame times, times between two frames and the last frame's span, shuffled.
    picks = rng.integers(0, len(expected) - 1, 12)
    seconds = list(expected[picks]) + list((expected[picks] + expected[picks + 1]) / 2) + [expected[-1] + 1e-4]
    seconds = [float(t) for t in rng.permutation(seconds)]
    batch = reader.get_frames_played_at(seconds)
    assert isinstance(batch, FrameBatch) and len(batch) == len(seconds)
    shown = [int(np.searchsorted(expected, t + 5e-7, side="right")) - 1 for t in seconds]
    for slot, index in enumerate(shown):
        assert np.array_equal(batch.data[slot], frames[index]), f"{seconds[slot]} s: frame {index}"
    assert np.allclose(batch.pts_seconds, expected[shown], atol=1e-6, rtol=0)
    gaps = np.diff(expected)
    inner = [slot for slot, index in enumerate(shown) if index < len(gaps)]
    assert np.allclose(batch.duration_seconds[inner], gaps[[shown[s] for s in inner]], atol=2e-6, rtol=0)
    assert np.allclose(reader.timestamps, expected, atol=1e-6, rtol=0)


@pytest.mark.parametrize("clock", ["engine", "file"])
@pytest.mark.parametrize("name", ["gop25.ts", "vfr.mkv"])
def test_played_at_outside_the_video_raises_index_error(reader_media, probed, name, clock):
    times, start = probed(name)
    zero = 0.0 if clock == "file" else start
    reader = VideoReader(reader_media[name], clock=clock)
    end = reader.metadata.end_stream_seconds
    assert end > times[-1] - zero
    for t in (times[0] - zero - 0.001, end, end + 5):
        with pytest.raises(IndexError):
            reader.get_frames_played_at([times[0] - zero, t])
    assert len(reader.get_frames_played_at([end - 1e-4]).data) == 1


def test_file_clock_of_a_transport_stream_starts_where_ffprobe_says(reader_media, probed):
    times, start = probed("gop25.ts")
    assert start > 1.0  # MPEG-TS starts its clock late
    reader = VideoReader(reader_media["gop25.ts"], clock="file")
    assert reader.metadata.begin_stream_seconds == pytest.approx(times[0], abs=1e-6)
    assert VideoReader(reader_media["gop25.ts"]).metadata.begin_stream_seconds == 0.0
    # frame_at and index_at take the reader's clock too
    assert reader.index_at(times[7] + 0.001) == 7


@pytest.mark.parametrize("name", CLIPS)
def test_get_frames_at_keeps_the_callers_order(reader_media, reader_reference, probed, name):
    times, start = probed(name)
    _, frames = reader_reference(name).decoded()
    reader = VideoReader(reader_media[name])
    n = len(frames)
    indices = [n - 1, 3, 0, 3, -2, n // 2]
    batch = reader.get_frames_at(indices)
    wanted = [i % n for i in indices]
    for slot, index in enumerate(wanted):
        assert np.array_equal(batch.data[slot], frames[index])
    assert np.allclose(batch.pts_seconds, np.asarray(times)[wanted] - start, atol=1e-6, rtol=0)
    data, pts, durations = batch  # unpacks like a tuple
    assert data.shape == (len(indices),) + frames[0].shape and pts.dtype == durations.dtype == np.float64
    with pytest.raises(IndexError):
        reader.get_frames_at([0, n])
    assert reader.get_frames_at([]).data.shape == (0,) + frames[0].shape


def _streams(path):
    return [s for s in _probe("-show_streams", "-count_frames", path)["streams"] if s["codec_type"] == "video"][0]


def _key_frames(path):
    doc = _probe("-select_streams", "v:0", "-show_entries", "frame=key_frame,best_effort_timestamp", path)
    frames = sorted((int(f["best_effort_timestamp"]), int(f["key_frame"])) for f in doc["frames"])
    return tuple(i for i, (_, key) in enumerate(frames) if key)


@pytest.mark.parametrize("name", CLIPS)
def test_metadata_is_ffprobes(reader_media, probed, name):
    path = reader_media[name]
    stream = _streams(path)
    times, start = probed(name)
    meta = VideoReader(path, clock="file").metadata
    assert meta.codec == stream["codec_name"]
    assert (meta.width, meta.height) == (meta.stream_width, meta.stream_height) == (stream["width"], stream["height"])
    if stream["avg_frame_rate"] != "0/0":  # ffprobe gives no average for a variable-rate Matroska clip
        assert meta.fps == pytest.approx(float(Fraction(stream["avg_frame_rate"])), rel=1e-3)
    assert meta.fps == pytest.approx(meta.num_frames / meta.duration_seconds)
    assert meta.num_frames == int(stream["nb_read_frames"])
    assert meta.begin_stream_seconds == pytest.approx(times[0], abs=1e-6)
    assert meta.end_stream_seconds > times[-1]
    assert meta.duration_seconds == pytest.approx(meta.end_stream_seconds - meta.begin_stream_seconds)
    assert meta.key_frame_indices == _key_frames(path)
    assert meta.pix_fmt == stream["pix_fmt"]
    assert meta.bit_rate == (int(stream["bit_rate"]) if "bit_rate" in stream else None)


def test_metadata_colour_rotation_and_bit_rate_are_ffprobes(tmp_path):
    plain, turned = tmp_path / "plain.mp4", tmp_path / "turned.mp4"
    ffmpeg = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    subprocess.run([*ffmpeg, "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=1", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-colorspace", "bt470bg", "-color_primaries", "bt470bg",
                    "-color_trc", "gamma28", "-color_range", "pc", "-bitexact", str(plain)], check=True)
    # FFmpeg 5.1 writes a display matrix for the tag only when it copies the stream.
    subprocess.run([*ffmpeg, "-i", str(plain), "-c", "copy", "-metadata:s:v:0", "rotate=90", "-bitexact",
                    str(turned)], check=True)
    stream = _streams(str(turned))
    meta = VideoReader(str(turned)).metadata
    assert (meta.color_space, meta.color_range, meta.color_primaries) == (
        stream["color_space"], stream["color_range"], stream["color_primaries"])
    assert meta.bit_rate == int(stream["bit_rate"])
    # ffprobe gives the display matrix's counter-clockwise turn; the reader the clockwise one
    probed = [d["rotation"] for d in stream.get("side_data_list", []) if "rotation" in d]
    assert meta.rotation == (-probed[0]) % 360 == 270
    assert VideoReader(str(plain)).metadata.rotation == 0
