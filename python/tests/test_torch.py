"""vorn.torch.VideoDataset: clips equal to a sequential decode, also from DataLoader workers."""

import os
import pickle

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from torch.utils.data import DataLoader, Dataset  # noqa: E402

from vorn.reader import VideoReader  # noqa: E402
from vorn.torch import VideoDataset  # noqa: E402
from test_reader import reader_media, reader_reference  # noqa: E402,F401 (fixtures)

FILES = ["gop250.mp4", "raw.h264", "vfr.mkv"]


def _expected_clips(reader_reference, clip_len, stride, step):
    """Every clip as (file, frame indices), from the sequential decodes."""
    clips = []
    for name in FILES:
        n = len(reader_reference(name).decoded()[1])
        start = 0
        while start + (clip_len - 1) * step < n:
            clips.append((name, list(range(start, start + clip_len * step, step))))
            start += stride
    return clips


def _assert_clip(clip, reader_reference, name, indices):
    frames = reader_reference(name).decoded()[1]
    assert isinstance(clip, torch.Tensor)
    assert clip.dtype == torch.uint8
    assert tuple(clip.shape) == (len(indices),) + frames[0].shape
    for k, index in enumerate(indices):
        assert np.array_equal(clip[k].numpy(), frames[index]), f"frame {k} of the clip ({index})"


@pytest.mark.parametrize("clip_len,stride,step", [
    (8, None, 1),   # back to back
    (5, 3, 1),      # overlapping
    (4, 30, 2),     # sparse, every other frame
    (1, 100, 1),    # single frames
    (240, 240, 1),  # longer than two of the files
])
def test_clips_are_the_frames_of_a_sequential_decode(reader_media, reader_reference, clip_len, stride, step):
    data = VideoDataset([reader_media[n] for n in FILES], clip_len, stride=stride, step=step)
    expected = _expected_clips(reader_reference, clip_len, stride or clip_len, step)
    assert len(data) == len(expected)
    picks = sorted({0, len(expected) - 1, *np.random.default_rng(3).integers(0, len(expected), 6)})
    for i in picks:
        name, indices = expected[i]
        assert data.clip_info(i) == (reader_media[name], range(indices[0], indices[-1] + 1, step))
        _assert_clip(data[i], reader_reference, name, indices)
    with pytest.raises(IndexError):
        data[len(expected)]


@pytest.mark.parametrize("workers", [0, 2])
def test_dataloader_gives_every_clip(reader_media, reader_reference, workers):
    data = VideoDataset([reader_media[n] for n in FILES], clip_len=6, stride=17, max_open=2)
    expected = _expected_clips(reader_reference, 6, 17, 1)
    loader = DataLoader(data, batch_size=4, num_workers=workers)
    got = torch.cat(list(loader))
    assert got.shape[0] == len(expected)
    for clip, (name, indices) in zip(got, expected):
        _assert_clip(clip, reader_reference, name, indices)


def test_transform_applies_to_each_clip(reader_media):
    data = VideoDataset([reader_media["gop250.mp4"]], clip_len=4,
                        transform=lambda clip: clip.permute(3, 0, 1, 2))
    assert tuple(data[2].shape) == (3, 4, 90, 160)


def test_dataset_pickles_with_its_tables(reader_media, reader_reference):
    data = VideoDataset([reader_media[n] for n in FILES], clip_len=3, stride=50)
    copy = pickle.loads(pickle.dumps(data))
    assert len(copy) == len(data)
    name, indices = _expected_clips(reader_reference, 3, 50, 1)[-1]
    _assert_clip(copy[len(copy) - 1], reader_reference, name, indices)


def _threads():
    return len(os.listdir("/proc/self/task"))


class _ThreadsOfAReader(Dataset):
    """Threads a reader opened here adds to the process, item by item."""

    def __init__(self, path):
        self.path = path

    def __len__(self):
        return 2

    def __getitem__(self, index):
        before = _threads()
        with VideoReader(self.path) as reader:
            reader[index]
            return _threads() - before


def test_reader_decodes_with_one_thread_in_a_worker(reader_media):
    data = _ThreadsOfAReader(reader_media["gop250.mp4"])
    if len(os.sched_getaffinity(0)) > 1:  # FFmpeg counts the CPUs it may run on
        assert data[0] > 0  # outside a worker: the engine's own frame threads
    added = [int(n) for n in DataLoader(data, batch_size=None, num_workers=2)]
    assert added == [0, 0]


@pytest.mark.parametrize("order", ["NHWC", "NCHW"])
def test_torch_output_is_the_frames_as_tensors(reader_media, reader_reference, order):
    _, frames = reader_reference("gop25.ts").decoded()
    reader = VideoReader(reader_media["gop25.ts"], output="torch", dimension_order=order)

    def expected(index):
        frame = frames[index]
        return frame.transpose(2, 0, 1) if order == "NCHW" else frame

    single = reader[5]
    assert isinstance(single, torch.Tensor) and single.dtype == torch.uint8 and single.is_contiguous()
    assert np.array_equal(single.numpy(), expected(5))
    picks = [40, 2, 2]
    batch = reader.get_frames_at(picks)
    assert isinstance(batch.data, torch.Tensor) and batch.data.is_contiguous()
    assert tuple(batch.data.shape) == (3,) + expected(0).shape
    for slot, index in enumerate(picks):
        assert np.array_equal(batch.data[slot].numpy(), expected(index))
    assert batch.pts_seconds.dtype == torch.float64
    assert np.allclose(batch.pts_seconds.numpy(), reader.timestamps[picks])
    played = reader.get_frames_played_at([float(reader.timestamps[9])])
    assert np.array_equal(played.data[0].numpy(), expected(9))
