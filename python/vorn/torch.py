"""Clips of consecutive frames as a torch data set.

    from vorn.torch import VideoDataset
    data = VideoDataset(paths, clip_len=16, stride=8)
    loader = torch.utils.data.DataLoader(data, batch_size=4, num_workers=4)

Each item is a uint8 tensor T x H x W x C (T = clip_len) made with
torch.from_numpy from a VideoReader batch, so the frames are exact: frame k of
a clip is the (start + k * step)-th frame of a sequential decode.

torch is imported only when VideoDataset is first asked for, so the rest of
the package works where torch is not installed. Inside DataLoader workers the
readers decode with one thread each (the workers are the parallelism) and
open their engines in the worker, on first use.
"""

import bisect
import collections
import os

from .reader import VideoReader

__all__ = ["VideoDataset"]


def _make_dataset_class():
    import torch
    import torch.utils.data

    class VideoDataset(torch.utils.data.Dataset):
        """Clips of `clip_len` frames from every file of `paths`.

        stride: frames between the starts of two clips (default clip_len:
        clips follow each other without overlap). step: frames between two
        frames of one clip (default 1: consecutive). A file shorter than one
        clip gives none. format and threads are VideoReader's. transform, when
        given, is applied to each clip tensor. max_open: engines kept open in
        one process; the least recently used reader beyond that closes its
        engine (and opens it again when next needed). Other keywords go to
        each VideoReader (width, height, interpolation, dimension_order,
        on_corrupt, clock): with dimension_order="NCHW" clips are T x C x H x W.
        """

        def __init__(self, paths, clip_len, stride=None, step=1, format="rgb",
                     threads=None, transform=None, max_open=8, **reader_options):
            if "output" in reader_options:
                raise TypeError("VideoDataset makes the tensors itself: output is not an option here")
            if isinstance(paths, (str, bytes, os.PathLike)):
                paths = [paths]
            if clip_len < 1:
                raise ValueError("clip_len must be 1 or more")
            if step < 1:
                raise ValueError("step must be 1 or more")
            stride = clip_len if stride is None else stride
            if stride < 1:
                raise ValueError("stride must be 1 or more")
            if max_open < 1:
                raise ValueError("max_open must be 1 or more")
            self.clip_len = clip_len
            self.stride = stride
            self.step = step
            self.transform = transform
            self.max_open = max_open
            self.readers = []
            self._first_clip = []  # index of each reader's first clip
            total = 0
            span = (clip_len - 1) * step + 1
            for path in paths:
                reader = VideoReader(path, format=format, threads=threads, **reader_options)
                frames = len(reader)
                reader.release()  # tables stay; engines open on demand
                clips = 0 if frames < span else (frames - span) // stride + 1
                self._first_clip.append(total)
                self.readers.append(reader)
                total += clips
            self._clips = total
            self._open = collections.OrderedDict()
            self._open_pid = os.getpid()

        def __len__(self):
            return self._clips

        def clip_info(self, index):
            """(path, frame indices) of clip `index`."""
            which, frames = self._clip(index)
            return self.readers[which].source, frames

        def _clip(self, index):
            which, start = self._locate(index)
            return which, range(start, start + self.clip_len * self.step, self.step)

        def _locate(self, index):
            if index < 0:
                index += self._clips
            if not 0 <= index < self._clips:
                raise IndexError(f"clip {index} out of range for {self._clips} clips")
            # A file without clips has its successor's first index; the
            # right-most match is the file that holds the clip.
            which = bisect.bisect_right(self._first_clip, index) - 1
            return which, (index - self._first_clip[which]) * self.stride

        def _reader(self, which):
            if self._open_pid != os.getpid():
                # A worker inherits the parent's list, not its engines.
                self._open = collections.OrderedDict()
                self._open_pid = os.getpid()
            self._open[which] = True
            self._open.move_to_end(which)
            while len(self._open) > self.max_open:
                oldest, _ = self._open.popitem(last=False)
                self.readers[oldest].release()
            return self.readers[which]

        def __getitem__(self, index):
            which, frames = self._clip(index)
            clip = torch.from_numpy(self._reader(which).get_batch(frames))
            return self.transform(clip) if self.transform is not None else clip

        def __getstate__(self):
            state = self.__dict__.copy()
            state["_open"] = collections.OrderedDict()
            return state

    VideoDataset.__module__ = __name__
    VideoDataset.__qualname__ = "VideoDataset"  # pickle finds it as vorn.torch.VideoDataset
    return VideoDataset


def __getattr__(name):
    if name == "VideoDataset":
        cls = _make_dataset_class()
        globals()["VideoDataset"] = cls  # later lookups (and pickle) find it directly
        return cls
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
