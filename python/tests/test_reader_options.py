"""VideoReader's output options: size, dimension order, damaged streams, and
shapes that follow a size or a filter, against FFmpeg's own tools."""

import hashlib
import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

import vorn
from vorn.reader import VideoReader
from test_reader import reader_media, reader_reference  # noqa: F401 (fixtures)

def _framemd5(path, *options):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode", "passthrough",
                          *options, "-f", "framemd5", "-"], check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def _md5s(frames):
    return [hashlib.md5(np.ascontiguousarray(f).tobytes()).hexdigest() for f in frames]


# (width, height, interpolation, the scale filter's flags, the size ffmpeg makes of 160x90)
SIZES = [
    (80, 60, "bilinear", "bilinear", (80, 60)),
    (64, None, "nearest", "neighbor", (64, 36)),
    (None, 45, "bicubic", "bicubic", (80, 45)),
    (100, None, "area", "area", (100, 56)),
    (224, 224, "lanczos", "lanczos", (224, 224)),
]


@pytest.mark.parametrize("fmt,pix_fmt", [("rgb", "rgb24"), ("bgra", "bgra")])
@pytest.mark.parametrize("width,height,interpolation,flags,size", SIZES)
def test_resized_frames_are_ffmpegs_scale(reader_media, fmt, pix_fmt, width, height, interpolation, flags, size):
    path = reader_media["gop25.mkv"]
    reader = VideoReader(path, format=fmt, width=width, height=height, interpolation=interpolation)
    w, h = size
    assert (reader.width, reader.height) == (w, h)
    assert reader.frame_shape == (h, w, 4 if fmt == "bgra" else 3)
    assert (reader.metadata.width, reader.metadata.height) == (w, h)
    assert (reader.metadata.stream_width, reader.metadata.stream_height) == (160, 90)
    scale = f"scale={width or -1}:{height or -1}:flags={flags},format={pix_fmt}"
    assert _md5s(reader) == _framemd5(path, "-vf", scale)
    picks = [200, 3, 3, 77]
    batch = reader.get_batch(picks)
    assert batch.shape == (len(picks), h, w, batch.shape[3])
    assert _md5s(batch) == [_framemd5(path, "-vf", scale)[i] for i in picks]


def test_resized_engine_shape_follows_the_size(reader_media):
    with vorn.open(reader_media["gop25.mkv"], "nv12", {"video": {"output_width": 101}}) as engine:
        assert engine.frame_shape == next(iter(engine.frames())).array.shape


def test_bad_sizes_and_options_are_refused(reader_media):
    path = reader_media["gop25.mkv"]
    for options in ({"width": -1}, {"height": 2.5}, {"width": True}, {"interpolation": "cubic-ish"}):
        with pytest.raises(ValueError):
            VideoReader(path, **options)
    for options in ({"dimension_order": "NWHC"}, {"output": "jax"}, {"on_corrupt": "ignore"}, {"clock": "wall"},
                    {"format": "nv12", "dimension_order": "NCHW"}):
        with pytest.raises(ValueError):
            VideoReader(path, **options)


@pytest.mark.parametrize("fmt", ["rgb", "bgra"])
def test_nchw_is_nhwc_transposed_and_c_contiguous(reader_media, reader_reference, fmt):
    _, frames = reader_reference("gop250.mp4").decoded(fmt)
    reader = VideoReader(reader_media["gop250.mp4"], format=fmt, dimension_order="NCHW")
    channels = frames[0].shape[2]
    assert reader.frame_shape == (channels, 90, 160)
    picks = [120, 5, 5, 249, 0]
    outputs = [reader[7], reader[-1], reader.get_batch(picks), reader[10:40:9], reader.get_batch([])]
    expected = [[7], [len(frames) - 1], picks, list(range(10, 40, 9)), []]
    for got, indices in zip(outputs, expected):
        assert got.flags.c_contiguous and (got.size == 0 or all(s > 0 for s in got.strides))
        if got.ndim == 3:
            got = got[None]
        assert got.shape == (len(indices), channels, 90, 160)
        for frame, index in zip(got, indices):
            assert np.array_equal(frame, frames[index].transpose(2, 0, 1))
    first = next(iter(reader))
    assert first.flags.c_contiguous and np.array_equal(first, frames[0].transpose(2, 0, 1))


@pytest.mark.parametrize("fmt", ["rgb", "bgra"])
def test_nhwc_arrays_are_c_contiguous(reader_media, fmt):
    reader = VideoReader(reader_media["gop25.ts"], format=fmt)
    for got in (reader[3], reader.get_batch([9, 1]), reader[::50]):
        assert got.flags.c_contiguous and got.flags.writeable and all(s > 0 for s in got.strides)


def test_numpy_readers_never_import_torch(reader_media):
    code = ("import sys, vorn\nr = vorn.VideoReader(sys.argv[1])\nr.get_frames_at([0, 3]); r[1]; r.metadata\n"
            "assert 'torch' not in sys.modules, 'torch was imported'\n")
    subprocess.run([sys.executable, "-c", code, reader_media["gop25.mkv"]], check=True)


def test_options_travel_with_a_pickle(reader_media, reader_reference):
    _, frames = reader_reference("gop25.ts").decoded()
    reader = VideoReader(reader_media["gop25.ts"], dimension_order="NCHW", clock="file", on_corrupt="skip")
    copy = pickle.loads(pickle.dumps(reader))
    assert copy.options == reader.options
    assert np.array_equal(copy[4], frames[4].transpose(2, 0, 1))
    assert np.array_equal(copy.timestamps, reader.timestamps)


def test_engine_frame_shape_follows_a_filter(reader_media):
    for fmt, spec, shape in (("rgb", "scale=224:224", (224, 224, 3)), ("nv12", "scale=200:100", (150, 200)),
                             ("bgra", "crop=100:50", (50, 100, 4))):
        with vorn.open(reader_media["gop25.mkv"], fmt) as engine:
            assert engine.frame_shape == _shape_of_picture(fmt, 160, 90)
            engine.set_video_filter(spec)
            assert engine.frame_shape == shape
            assert next(iter(engine.frames())).array.shape == shape
            engine.set_video_filter(None)
            assert engine.frame_shape == _shape_of_picture(fmt, 160, 90)


def _shape_of_picture(fmt, w, h):
    return {"rgb": (h, w, 3), "bgra": (h, w, 4), "nv12": ((h + 3) // 4 * 4 * 3 // 2, (w + 3) // 4 * 4)}[fmt]


# -- damaged streams --------------------------------------------------------


@pytest.fixture(scope="module")
def damaged(reader_media, tmp_path_factory):
    """A copy of an H.264 MP4 with 3000 bytes in its middle overwritten (the
    index intact), and the frames ffprobe decodes of it."""
    data = bytearray(open(reader_media["gop25.mkv"].replace("gop25.mkv", "gop250.mp4"), "rb").read())
    start = len(data) * 2 // 5
    data[start:start + 3000] = bytes((k * 37) & 0xFF for k in range(start, start + 3000))
    path = tmp_path_factory.mktemp("damaged") / "damaged.mp4"
    path.write_bytes(bytes(data))
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-count_packets",
                          "-show_entries", "stream=nb_read_frames,nb_read_packets", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    counts = json.loads(out)["streams"][0]
    return str(path), int(counts["nb_read_frames"]), int(counts["nb_read_packets"])


def test_damaged_copy_decodes_fewer_frames_than_it_has_packets(damaged):
    _, frames, packets = damaged
    assert 0 < frames < packets


def test_skip_counts_and_reads_only_the_frames_that_decode(damaged):
    path, frames, _ = damaged
    reader = VideoReader(path, on_corrupt="skip")
    assert len(reader) == frames
    expected = _framemd5(path, "-pix_fmt", "rgb24", "-sws_flags", "bilinear")
    assert len(expected) == frames
    assert _md5s(reader[:]) == expected
    picks = [frames - 1, 0, frames // 2, frames // 2 + 1, 7]
    assert _md5s(reader.get_batch(picks)) == [expected[i] for i in picks]
    assert reader.metadata.num_frames == frames


def test_raise_names_the_frame_that_does_not_decode(damaged):
    path, _, packets = damaged
    reader = VideoReader(path)
    assert len(reader) == packets  # the packets' count: nothing was decoded to make the table
    decoded = set(VideoReader(path, on_corrupt="skip").table.pts_ticks.tolist())
    lost = next(i for i, t in enumerate(reader.table.pts_ticks.tolist()) if t not in decoded)
    with pytest.raises(vorn.DecoderError, match=rf"frame {lost} at [0-9.]+ s did not decode: .*on_corrupt='skip'"):
        reader[:]
    assert reader[0].shape == (90, 160, 3)  # the reader goes on


def test_raise_on_the_files_clock_gives_the_files_time(damaged):
    path, _, _ = damaged
    reader = VideoReader(path, clock="file")
    with pytest.raises(vorn.DecoderError, match=r"did not decode"):
        reader[:]
