"""Frame-exact random access to the video of one source.

A VideoReader numbers the frames of a source the way a sequential decode
hands them out: index i is the i-th frame of that decode. The numbering comes
from a frame table built once by a second engine that reads only the video
packets (no decoding): their presentation times, sorted, are the frames in
presentation order, and their key flags say where a seek can land.

Reads are planned. A batch of indices is sorted, and the reader seeks only
where the next wanted frame lies past the next key frame; otherwise it decodes
forward. Frames come back in the caller's order, duplicates included.

A damaged stream can hold packets that give no picture. By default
(on_corrupt="raise") the table counts packets and reading such a frame
raises vorn.DecoderError naming it; on_corrupt="skip" builds the table from
a decode pass instead, so len() and the indices count only the frames that
decode.

A reader is picklable (the source and the options travel, the engine does not)
and survives a fork: a process that did not open the engine opens its own on
first use, so readers can be handed to worker processes.
"""

import bisect
import ctypes
import operator
import os
import sys
import threading
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np

from . import _config
from ._engine import _shape_of

TICKS_PER_SECOND = 10_000_000

_CHANNELS = {"rgb": 3, "bgra": 4}
_FORMATS = ("rgb", "bgra", "nv12", "iyuv", "p010")
_ORDERS = ("NHWC", "NCHW")
_OUTPUTS = ("numpy", "torch")
_ON_CORRUPT = ("raise", "skip")
_CLOCKS = ("engine", "file")

# Engines inherited through a fork. Their decoder threads do not exist in the
# child, so closing one there would wait forever for threads to finish; they
# are kept alive for the life of the process instead (see _abandon).
_inherited_engines = []

_RESTART = -1  # a read that starts from a new engine (see VideoReader._start_for)


def _abandon(engine):
    """Keeps an engine inherited from the parent from ever being closed here.

    Closing it joins decoder threads that only the parent has, which never
    returns. The extra reference also outlives interpreter shutdown, when the
    list itself is cleared.
    """
    _inherited_engines.append(engine)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(engine))


def _in_torch_worker():
    # A DataLoader worker has imported torch already; importing it here just
    # to ask would cost every other host a second of start-up.
    torch = sys.modules.get("torch")
    if torch is None:
        return False
    try:
        return torch.utils.data.get_worker_info() is not None
    except AttributeError:
        return False


def _key_indices(pts, key_times):
    """Sorted indices into `pts` of the frames at `key_times`, 0 always among them."""
    positions = np.searchsorted(pts, np.asarray(key_times, dtype=np.int64))
    return sorted(set(int(k) for k in positions if k < len(pts)) | {0})


@dataclass(frozen=True)
class FrameBatch:
    """Frames with their times, in the order they were asked for.

    data: N x H x W x C (or N x C x H x W) frames, a NumPy array or a torch
    tensor as the reader's output says; pts_seconds and duration_seconds:
    float64 arrays (tensors for torch output) of N presentation times, on
    the reader's clock, and the times each frame is shown.
    """

    data: Any
    pts_seconds: Any
    duration_seconds: Any

    def __len__(self):
        return len(self.pts_seconds)

    def __iter__(self):
        return iter((self.data, self.pts_seconds, self.duration_seconds))


@dataclass(frozen=True)
class VideoMetadata:
    """What a VideoReader knows of its video stream.

    Times are seconds on the reader's clock. width and height are those of
    the frames the reader hands out (after its size options); stream_width
    and stream_height the coded picture's. fps is the average rate,
    num_frames over duration_seconds (the container's rate when the table
    spans no time); num_frames the length of the frame table (exact:
    counted, not estimated);
    begin_stream_seconds the first frame's time, end_stream_seconds the end
    of the last frame, duration_seconds the time between. rotation is the
    clockwise turn (0, 90, 180, 270) that shows the picture upright. The
    colour fields are FFmpeg's names (None when the stream does not say);
    bit_rate is the stream's in bits per second (None when unknown);
    key_frame_indices are the frames a seek lands on.
    """

    codec: str
    width: int
    height: int
    stream_width: int
    stream_height: int
    fps: Optional[float]
    num_frames: int
    duration_seconds: float
    begin_stream_seconds: float
    end_stream_seconds: float
    rotation: int
    color_space: Optional[str]
    color_range: Optional[str]
    color_primaries: Optional[str]
    bit_rate: Optional[int]
    pix_fmt: str
    key_frame_indices: Tuple[int, ...]


def _torch():
    import torch  # imported only for readers that asked for tensors

    return torch


class FrameTable:
    """The frames of a video stream in presentation order.

    pts_ticks: int64 array, the presentation time of each frame in ticks.
    keys: sorted indices of frames a seek can land on (always holds 0).
    timed: False when the packets carry no usable times (a raw elementary
    stream); the reader then never seeks (it reads again from a new engine
    to go back) and counts frames instead of matching their times.
    last_duration: ticks the last frame lasts by its own packet or picture
    (0 when unknown).
    """

    __slots__ = ("pts_ticks", "keys", "timed", "last_duration", "_index_of")

    def __init__(self, pts_ticks, keys, timed, last_duration=0):
        self.pts_ticks = np.asarray(pts_ticks, dtype=np.int64)
        self.keys = list(keys)
        self.timed = timed
        self.last_duration = int(last_duration)
        self._index_of = None

    def __len__(self):
        return len(self.pts_ticks)

    def __getstate__(self):
        return (self.pts_ticks, self.keys, self.timed, self.last_duration)

    def __setstate__(self, state):
        self.pts_ticks, self.keys, self.timed = state[:3]
        self.last_duration = state[3] if len(state) > 3 else 0
        self._index_of = None

    def durations(self, fps=None):
        """Ticks each frame is shown: up to the next frame's time; the last
        frame its own duration, else that of the frame before it, else one
        frame at `fps`."""
        pts = self.pts_ticks
        out = np.empty(len(pts), dtype=np.int64)
        if len(pts) == 0:
            return out
        out[:-1] = np.diff(pts)
        last = self.last_duration
        if last <= 0:
            last = int(out[-2]) if len(pts) > 1 else int(round(TICKS_PER_SECOND / fps)) if fps else 0
        out[-1] = last
        return out

    def index_of(self, pts_ticks):
        """Index of the frame with this time, or None."""
        if self._index_of is None:
            self._index_of = {int(t): i for i, t in enumerate(self.pts_ticks)}
        return self._index_of.get(pts_ticks)

    def last_key_at_or_before(self, index):
        return self.keys[bisect.bisect_right(self.keys, index) - 1]

    def is_key(self, index):
        at = bisect.bisect_left(self.keys, index)
        return at < len(self.keys) and self.keys[at] == index

    def key_before(self, key):
        """The key frame before `key`, or 0."""
        at = bisect.bisect_left(self.keys, key)
        return self.keys[at - 1] if at > 0 else 0

    @classmethod
    def scan(cls, engine):
        """Builds the table from the video packets of a packet-mode engine."""
        stream = engine.video_stream
        times = []
        key_times = []
        durations = {}
        for packet in engine.packets(stream):
            if getattr(packet, "discard", False):
                continue  # decoded only to prime the decoder, never shown
            t = packet.pts_ticks
            times.append(t)
            durations[t] = packet.duration_ticks
            if packet.key:
                key_times.append(t)
        if not times:
            return cls([], [0], True)
        order = np.argsort(np.asarray(times, dtype=np.int64), kind="stable")
        pts = np.asarray(times, dtype=np.int64)[order]
        if len(pts) > 1 and not np.all(np.diff(pts) > 0):
            # Packets without times all land on one value (or repeat): their
            # order is the decoder's, and only counting tells frames apart.
            return None
        return cls(pts, _key_indices(pts, key_times), True, durations[int(pts[-1])])

    @classmethod
    def decode_scan(cls, engine, packets=None):
        """Builds the table by decoding every frame: for untimed streams, and
        for damaged ones (`packets`, their packet table, gives the key
        frames), where only the frames that decode count."""
        times = []
        last_duration = 0
        frames = iter(engine.frames(view=True))
        while True:
            frame = next(frames, None)  # the one before is gone by now (see _decode_to)
            if frame is None:
                break
            times.append(frame.pts_ticks)
            last_duration = frame.duration_ticks
            del frame
        if packets is None or not packets.timed:
            return cls(times, [0], False, last_duration)
        pts = np.asarray(times, dtype=np.int64)
        if len(pts) > 1 and not np.all(np.diff(pts) > 0):
            pts = np.unique(pts)  # a frame handed out twice counts once
        key_times = packets.pts_ticks[packets.keys]
        return cls(pts, _key_indices(pts, key_times[np.isin(key_times, pts)]), True, last_duration)


class VideoReader:
    """Frame-exact random access to the video stream of `source`.

    format: "rgb" (H x W x 3 arrays) or "bgra" (H x W x 4), or one of the
    engine's YUV layouts "nv12", "iyuv", "p010" (arrays as the engine hands
    them out). threads: decoder threads; None means 1 inside a torch
    DataLoader worker, else the engine's default (one per core).

    width, height: resize on decode, in the engine (None: the picture's
    own; one side alone keeps the aspect, as ffmpeg's scale=W:-1 rounds);
    interpolation: ffmpeg's scale flag ("nearest" is "neighbor",
    "bilinear", "bicubic", "area", "lanczos", ...). dimension_order "NHWC"
    (default) or "NCHW" (rgb and bgra only): NCHW frames are made in the one
    copy into the array, so they are C-contiguous like NHWC ones. output
    "numpy" (default) or "torch": tensors made with torch.from_numpy, no
    further copy (torch is imported only then). on_corrupt "raise" (default:
    a frame that does not decode raises vorn.DecoderError naming it) or
    "skip" (the table holds only the frames that decode; one decode pass
    when the table is built). clock "engine" (default: the first frame at
    0 s) or "file" (the file's own times, as ffprobe shows them): every time
    the reader takes or gives is on that clock. untrusted=True opens every
    engine of the reader as vorn.open(..., untrusted=True) does.

    len(r) is the number of frames; r[i] is frame i (negative indices count
    from the end); r[a:b:c] and r.get_batch(indices) are N x H x W x C arrays;
    r.get_frames_at(indices) and r.get_frames_played_at(seconds) give a
    FrameBatch with the frames' times; r.frame_at(seconds) is the frame shown
    at that time; r.metadata describes the stream. A reader may be used from
    several threads (calls take turns) and closed with close() or a
    with-block.
    """

    def __init__(self, source, format="rgb", threads=None, width=None, height=None, interpolation="bilinear",
                 dimension_order="NHWC", output="numpy", on_corrupt="raise", clock="engine", untrusted=False):
        if format not in _FORMATS:
            raise ValueError(f"format must be one of {', '.join(_FORMATS)}, not {format!r}")
        if threads is not None:
            threads = operator.index(threads)
            if threads < 0:
                raise ValueError("threads must be 0 or more")
        for name, value, allowed in (("dimension_order", dimension_order, _ORDERS), ("output", output, _OUTPUTS),
                                     ("on_corrupt", on_corrupt, _ON_CORRUPT), ("clock", clock, _CLOCKS)):
            if value not in allowed:
                raise ValueError(f"{name} must be one of {', '.join(allowed)}, not {value!r}")
        if dimension_order == "NCHW" and format not in _CHANNELS:
            raise ValueError(f"dimension_order='NCHW' needs format 'rgb' or 'bgra', not {format!r}")
        # Checked now, so that a bad size fails here and not at the first read.
        self._output = _config.output_config(format, width, height, interpolation)
        if output == "torch":
            _torch()
        self._source = os.fspath(source)
        self._format = format
        self._threads = threads
        self._options = {"width": width, "height": height, "interpolation": interpolation,
                         "dimension_order": dimension_order, "output": output, "on_corrupt": on_corrupt,
                         "clock": clock, "untrusted": bool(untrusted)}
        self._table = None
        self._offset = None  # ticks from the engine's clock to the file's
        self._lock = threading.Lock()
        self._reset_engine_state()
        self._engine_for_this_process()  # a source that does not open fails here

    # -- engine lifetime ---------------------------------------------------

    def _reset_engine_state(self):
        self._engine = None
        self._pid = None
        self._frames = None  # (views, owned copies): two iterators over the engine's frames
        self._next = None  # index of the frame the engine hands out next; None: unknown
        self._closed = False
        self._contiguous_views = None  # whether the engine's views of this layout are C-contiguous

    def _config(self):
        threads = self._threads
        if threads is None and _in_torch_worker():
            threads = 1  # the DataLoader's workers are the parallelism
        video = dict(self._output)
        if threads is not None:
            video["max_decoder_threads"] = threads
        return {"video": video}

    def _open_engine(self, video_format, config):
        from . import open as open_engine  # the package's own entry point

        engine = open_engine(self._source, video_format=video_format, config=config,
                             untrusted=self._options.get("untrusted", False))
        try:
            engine.select("audio", -1)  # audio would only fill queues
        except Exception:
            pass  # a source without audio may refuse the kind
        return engine

    def _engine_for_this_process(self):
        if self._closed:
            raise ValueError("I/O operation on a closed VideoReader")
        pid = os.getpid()
        if self._engine is not None and self._pid != pid:
            _abandon(self._engine)
            self._engine = None
        if self._engine is None:
            self._engine = self._open_engine(self._format, self._config())
            self._pid = pid
            self._frames = None
            self._next = 0  # a fresh engine starts at the first frame
            engine = self._engine
            index = engine.video_stream
            stream = next((s for s in engine.streams if s.index == index), None) if index is not None else None
            self._meta = (engine.fps, engine.width, engine.height, engine.duration,
                          dict(stream.info) if stream is not None else {}, engine.start_time)
        return self._engine

    def _drop_engine(self):
        if self._engine is not None:
            if self._pid == os.getpid():
                self._engine.close()
            else:
                _abandon(self._engine)
        self._reset_engine_state()

    def release(self):
        """Closes the engine but keeps the reader usable.

        The next read opens a new engine. A host holding many readers (a
        data set of many files) keeps only a few engines, and their decoder
        threads, alive this way.
        """
        with self._lock:
            self._drop_engine()

    def close(self):
        """Releases the engine; later reads raise ValueError. Closing twice does no harm."""
        with self._lock:
            self._drop_engine()
            self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getstate__(self):
        return {"source": self._source, "format": self._format, "threads": self._threads,
                "options": self._options, "table": self._table, "offset": self._offset}

    def __setstate__(self, state):
        self._source = state["source"]
        self._format = state["format"]
        self._threads = state["threads"]
        self._options = state.get("options") or {"width": None, "height": None, "interpolation": "bilinear",
                                                 "dimension_order": "NHWC", "output": "numpy",
                                                 "on_corrupt": "raise", "clock": "engine"}
        self._output = _config.output_config(self._format, self._options["width"], self._options["height"],
                                             self._options["interpolation"])
        self._table = state["table"]
        self._offset = state.get("offset")
        self._lock = threading.Lock()
        self._reset_engine_state()

    # -- facts -------------------------------------------------------------

    def _facts(self):
        if not hasattr(self, "_meta"):
            with self._lock:
                self._engine_for_this_process()
        return self._meta

    @property
    def fps(self):
        """The stream's average frame rate (frames per second)."""
        return self._facts()[0]

    def _size(self):
        """(width, height) of the frames handed out, the size options applied."""
        _, w, h, *_ = self._facts()
        if w is None or h is None:
            return w, h
        return _config.scaled_size(w, h, self._output.get("output_width", 0), self._output.get("output_height", 0))

    @property
    def width(self):
        """Width of the frames handed out (the picture's, or the size asked for)."""
        return self._size()[0]

    @property
    def height(self):
        """Height of the frames handed out (the picture's, or the size asked for)."""
        return self._size()[1]

    @property
    def frame_shape(self):
        """The shape of one frame as the reader hands it out (H x W x C,
        C x H x W for NCHW; the engine's 2-D layout for the YUV formats)."""
        w, h = self._size()
        shape = _shape_of(self._format, w, h)
        return (shape[2], shape[0], shape[1]) if self._options["dimension_order"] == "NCHW" else shape

    @property
    def duration(self):
        """Duration of the source in seconds."""
        return self._facts()[3]

    @property
    def source(self):
        return self._source

    @property
    def format(self):
        return self._format

    @property
    def options(self):
        """The output options the reader was made with (a copy)."""
        return dict(self._options)

    @property
    def table(self):
        """The frame table (built on first use)."""
        if self._table is None:
            with self._lock:
                self._build_table()
        return self._table

    def _build_table(self):
        if self._table is not None:
            return
        if self._closed:
            raise ValueError("I/O operation on a closed VideoReader")
        # The scan decodes nothing, so one decoder thread is enough for it.
        config = {"video": {"max_decoder_threads": 1}}
        with self._open_engine("nv12", config) as scanner:
            table = FrameTable.scan(scanner)
        if table is None or self._options["on_corrupt"] == "skip":
            # The decode pass runs as reads do (their threads), so that it
            # meets the damage as they will.
            threads = self._config()["video"].get("max_decoder_threads")
            config = {"video": {"max_decoder_threads": threads}} if threads is not None else None
            with self._open_engine("nv12", config) as scanner:
                table = FrameTable.decode_scan(scanner, table)
        if self._options["clock"] == "file" and self._offset is None:
            self._offset = self._file_offset()
        self._table = table

    # -- clocks ------------------------------------------------------------

    def _offset_ticks(self):
        """Ticks added to the engine's times for the reader's clock."""
        if self._options["clock"] == "engine":
            return 0
        if self._offset is None:
            self.table  # found with the table (times are asked for under the lock too)
        return self._offset

    def _file_offset(self):
        # The engine counts from the video stream's start and reports the
        # container's. The container starts with its earliest stream, so the
        # video's start is the container's less the earliest time any stream
        # has on the engine's clock (0 for the video's own first packet).
        self._engine_for_this_process()
        start = int(round(self._meta[5] * TICKS_PER_SECOND))
        earliest = 0
        config = {"video": {"max_decoder_threads": 1}}
        with self._open_engine("nv12", config) as scanner:
            for stream in scanner.streams:
                if stream.kind != "audio":
                    continue
                packet = next(iter(scanner.packets(stream.index)), None)
                if packet is not None:
                    earliest = min(earliest, packet.pts_ticks)
                del packet
        # The container's start comes in microseconds, so the sum is good to
        # one: it is rounded to whole microseconds, the precision ffprobe
        # prints.
        return (start - earliest + 5) // 10 * 10

    def _to_seconds(self, ticks):
        return (np.asarray(ticks, dtype=np.int64) + self._offset_ticks()) / TICKS_PER_SECOND

    def _to_ticks(self, seconds):
        return int(round(float(seconds) * TICKS_PER_SECOND)) - self._offset_ticks()

    @property
    def timestamps(self):
        """Presentation time of every frame, in seconds on the reader's clock (float64 array)."""
        return self._to_seconds(self.table.pts_ticks)

    @property
    def metadata(self):
        """A VideoMetadata of the stream (the table is built for it)."""
        fps, w, h, _, info, _ = self._facts()
        table = self.table
        out_w, out_h = self._size()
        pts = table.pts_ticks
        if len(pts):
            begin = float(self._to_seconds(pts[0]))
            end = float(self._to_seconds(pts[-1] + table.durations(fps)[-1]))
        else:
            begin = end = 0.0

        def named(key):
            value = info.get(key)
            return None if value in (None, "", "unknown") else value

        return VideoMetadata(
            codec=info.get("codec", ""), width=out_w, height=out_h, stream_width=w, stream_height=h,
            fps=len(table) / (end - begin) if end > begin else fps, num_frames=len(table), duration_seconds=end - begin, begin_stream_seconds=begin,
            end_stream_seconds=end, rotation=int(info.get("rotation") or 0), color_space=named("color_space"),
            color_range=named("color_range"), color_primaries=named("color_primaries"),
            bit_rate=int(info["bitrate"]) if info.get("bitrate") else None, pix_fmt=info.get("pix_fmt", ""),
            key_frame_indices=tuple(table.keys))

    def __len__(self):
        return len(self.table)

    # -- access ------------------------------------------------------------

    def _out(self, array):
        return _torch().from_numpy(array) if self._options["output"] == "torch" else array

    def __getitem__(self, key):
        if isinstance(key, slice):
            return self.get_batch(range(*key.indices(len(self))))
        index = operator.index(key)
        n = len(self)
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"frame index {key} out of range for {n} frames")
        with self._lock:
            return self._out(self._owned_frame(self.table, index))

    def __iter__(self):
        """Every frame in order, each its own array."""
        table = self.table
        for index in range(len(table)):
            with self._lock:  # taken per frame: other threads may read in between
                frame = self._owned_frame(table, index)
            yield self._out(frame)

    def frame_at(self, seconds):
        """The frame shown at `seconds`: the last one that starts at or before it.

        A time before the first frame gives the first, one past the end the last.
        """
        return self[self.index_at(seconds)]

    def index_at(self, seconds):
        """Index of the frame shown at `seconds` (see frame_at)."""
        pts = self.table.pts_ticks
        if len(pts) == 0:
            raise IndexError("the video has no frames")
        at = int(np.searchsorted(pts, self._to_ticks(seconds), side="right")) - 1
        return min(max(at, 0), len(pts) - 1)

    def _indices(self, indices):
        """`indices` as an int64 array in range (negative ones counted from the end)."""
        n = len(self.table)
        wanted = np.asarray(list(indices) if not isinstance(indices, np.ndarray) else indices)
        if wanted.size and not np.issubdtype(wanted.dtype, np.integer):
            raise TypeError("frame indices must be integers")
        wanted = wanted.astype(np.int64).reshape(-1)
        wanted = np.where(wanted < 0, wanted + n, wanted)
        bad = (wanted < 0) | (wanted >= n)
        if bad.any():
            raise IndexError(f"frame index {int(np.asarray(indices).reshape(-1)[bad.argmax()])} "
                             f"out of range for {n} frames")
        return wanted

    def get_batch(self, indices):
        """Frames at `indices` (any order, duplicates allowed) as one array.

        The result is N x H x W x C (for rgb and bgra; N x C x H x W for
        NCHW), in the order given.
        """
        return self._out(self._batch(self._indices(indices)))

    def _batch(self, wanted):
        if wanted.size == 0:
            return np.empty((0,) + self.frame_shape, dtype=self._dtype())
        with self._lock:
            return self._read_batch(self.table, wanted)

    def get_frames_at(self, indices):
        """A FrameBatch of the frames at `indices` (any order, duplicates
        allowed; negative ones count from the end) with their times."""
        return self._frame_batch(self._indices(indices))

    def get_frames_played_at(self, seconds):
        """A FrameBatch of the frames shown at each of `seconds` (on the
        reader's clock), in the order given: the frame with pts <= t < the
        next frame's pts; the last frame until its own end. A time before the
        first frame or at or past the last frame's end raises IndexError."""
        table = self.table
        fps = self._facts()[0]
        ticks = np.asarray([self._to_ticks(t) for t in np.asarray(seconds, dtype=np.float64).reshape(-1)],
                           dtype=np.int64)
        pts = table.pts_ticks
        at = np.searchsorted(pts, ticks, side="right") - 1
        if len(pts):
            end = int(pts[-1]) + int(table.durations(fps)[-1])
            bad = (at < 0) | (ticks >= end)
        else:
            bad = np.ones(len(ticks), dtype=bool)
        if bad.any():
            t = float(np.asarray(seconds, dtype=np.float64).reshape(-1)[bad.argmax()])
            span = f"{self._to_seconds(pts[0]):.6f} s to {self._to_seconds(end):.6f} s" if len(pts) else "nothing"
            raise IndexError(f"no frame is shown at {t} s: the video plays from {span}")
        return self._frame_batch(at.astype(np.int64))

    def _frame_batch(self, wanted):
        table = self.table
        durations = table.durations(self._facts()[0])
        pts = self._to_seconds(table.pts_ticks[wanted])
        lasts = durations[wanted] / TICKS_PER_SECOND
        data = self._batch(wanted)
        if self._options["output"] == "torch":
            return FrameBatch(self._out(data), self._out(pts), self._out(lasts))
        return FrameBatch(data, pts, lasts)

    def _read_batch(self, table, wanted):
        # Frames are read in ascending order, each once, and copied straight
        # into every slot that asked for it (transposed on the way for NCHW).
        order = np.argsort(wanted, kind="stable")
        groups = np.split(order, np.flatnonzero(np.diff(wanted[order])) + 1)
        out = None
        nchw = self._options["dimension_order"] == "NCHW"
        for slots in groups:
            index = int(wanted[slots[0]])
            frame = self._frame(table, index, self._engine_copies(nchw))
            if self._contiguous_views is None and not frame.flags.writeable:
                self._contiguous_views = frame.flags.c_contiguous
            if nchw:
                frame = frame.transpose(2, 0, 1)
            if out is None:
                out = np.empty((len(wanted),) + frame.shape, dtype=frame.dtype)
            if len(slots) == 1:
                out[slots[0]] = frame
            else:
                out[slots] = frame
            del frame  # before the next pull (see _decode_to)
        return out

    def _engine_copies(self, nchw):
        # A view whose rows are not C-contiguous (RGB shown over the engine's
        # BGRA) is copied by NumPy a byte at a time; the engine's own copy of
        # it is many times faster, so such frames are taken as copies and
        # moved in whole. NCHW rearranges every byte anyway: one copy from
        # the view is the cheapest there.
        return not nchw and self._contiguous_views is False

    def _dtype(self):
        return np.uint16 if self._format == "p010" else np.uint8

    # -- decoding ----------------------------------------------------------

    def _owned_frame(self, table, index):
        if self._options["dimension_order"] == "NCHW":
            frame = self._frame(table, index, owned=False)
            try:
                return np.ascontiguousarray(frame.transpose(2, 0, 1))
            finally:
                del frame
        frame = self._frame(table, index, owned=True)
        return frame if frame.flags.writeable else np.array(frame)

    def _frame(self, table, index, owned):
        """Frame `index`: an owned array, or a view valid until the next pull
        (owned=False); the engine ends just after it."""
        self._engine_for_this_process()
        try:
            for attempt in range(4):
                start = self._start_for(table, index, attempt)
                if start == _RESTART:
                    self._restart()
                elif start is not None:
                    self._seek(table, start)
                frame = self._decode_to(table, index, owned)
                if frame is not None:
                    return frame
            raise self._lost(table, index)
        except BaseException:
            # An interrupted or failed read leaves the engine anywhere.
            self._frames = None
            self._next = None
            raise

    def _start_for(self, table, index, attempt):
        """The frame to seek to before decoding to `index`, None to decode
        on, or _RESTART for a fresh engine at the first frame.

        The first attempt aims at `index` itself: the engine lands on the
        key frame before it and drops what comes before, without handing
        those frames out. Later attempts (after a decode that went past the
        frame without seeing it) start a key frame further back each time;
        the last starts a new engine. An untimed stream is only ever read
        again from its start.
        """
        if attempt == 0:
            if (self._next is not None and self._next <= index
                    and table.last_key_at_or_before(index) <= self._next):
                return None  # no key frame in between: decoding on is cheapest
            return index if table.timed else _RESTART
        if attempt == 3 or not table.timed:
            return _RESTART
        start = table.last_key_at_or_before(index)
        for _ in range(attempt - 1):
            start = table.key_before(start)
        return start if start < index else table.key_before(start)

    def _seek(self, table, start):
        pts = table.pts_ticks
        target = int(pts[start])
        if table.is_key(start):
            # A fast seek to a key frame's own time lands on it and hands it
            # out first, nothing decoded in vain (a quarter tick over, as
            # below).
            self._engine.seek((target + 0.25) / TICKS_PER_SECOND, accurate=False)
        else:
            if self._next == start + 1 and int(pts[start - 1]) < target - 1:
                # The engine stands at this very frame, where a seek moves
                # nothing and the frame after it would come next: a tick
                # earlier still lands on it.
                target -= 1
            # A quarter tick over: the same tick whether the seconds are
            # rounded or truncated back to ticks.
            self._engine.seek((target + 0.25) / TICKS_PER_SECOND, accurate=True)
        self._next = start

    def _restart(self):
        self._drop_engine()
        self._engine_for_this_process()

    def _decode_to(self, table, index, owned):
        """Decodes forward to frame `index`; its array, or None when it went past it.

        Frames on the way come as views (nothing is copied for them); the
        one expected to be `index` comes as a copy when `owned`.
        """
        if self._frames is None:
            engine = self._engine
            self._frames = (iter(engine.frames(view=True)), iter(engine.frames(view=False)))
        while True:
            # No frame is held across a pull: a view still alive would keep
            # the engine from reusing its memory for the next one.
            frame = next(self._frames[owned and self._next == index], None)
            if frame is None:
                break
            got = table.index_of(frame.pts_ticks) if table.timed else self._next
            if got is None:
                if self._options["on_corrupt"] == "skip":
                    del frame  # not in a table of what decodes: not one of its frames
                    continue
                got = self._next  # a time the packets did not show: count it
            self._next = got + 1
            if got == index:
                return frame.array
            del frame
            if got > index:
                return None
        self._frames = None
        self._next = None
        return None

    def _lost(self, table, index):
        """The error for frame `index`, which no decode from its key frames
        or from the start handed out."""
        from ._errors import E_DECODER, DecoderError

        engine = self._engine
        reason = engine.last_error if engine is not None and not engine.closed else ""
        if not reason:
            reason = "the decoder gave no picture for its packet (the stream is damaged there)"
        at = f" at {float(self._to_seconds(table.pts_ticks[index])):.6f} s" if table.timed else ""
        hint = "; on_corrupt='skip' reads only the frames that decode" if self._options["on_corrupt"] == "raise" else ""
        return DecoderError(f"{self._source}: frame {index}{at} did not decode: {reason}{hint}",
                            code=E_DECODER, text="frame did not decode")

    def __repr__(self):
        state = "closed" if self._closed else f"{len(self) if self._table is not None else '?'} frames"
        extra = "".join(f", {k}={v!r}" for k, v in self._options.items()
                        if v != {"interpolation": "bilinear", "dimension_order": "NHWC", "output": "numpy",
                                 "on_corrupt": "raise", "clock": "engine"}.get(k))
        return f"VideoReader({self._source!r}, format={self._format!r}{extra}, {state})"
