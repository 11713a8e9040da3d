"""Frame-exact random access to the video of one source.

A VideoReader numbers the frames of a source the way a sequential decode
hands them out: index i is the i-th frame of that decode. The numbering comes
from a frame table built once by a second engine that reads only the video
packets (no decoding): their presentation times, sorted, are the frames in
presentation order, and their key flags say where a seek can land.

Reads are planned. A batch of indices is sorted, and the reader seeks only
where the next wanted frame lies past the next key frame; otherwise it decodes
forward. Frames come back in the caller's order, duplicates included.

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

import numpy as np

TICKS_PER_SECOND = 10_000_000

_CHANNELS = {"rgb": 3, "bgra": 4}
_FORMATS = ("rgb", "bgra", "nv12", "iyuv", "p010")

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


class FrameTable:
    """The frames of a video stream in presentation order.

    pts_ticks: int64 array, the presentation time of each frame in ticks.
    keys: sorted indices of frames a seek can land on (always holds 0).
    timed: False when the packets carry no usable times (a raw elementary
    stream); the reader then never seeks (it reads again from a new engine
    to go back) and counts frames instead of matching their times.
    """

    __slots__ = ("pts_ticks", "keys", "timed", "_index_of")

    def __init__(self, pts_ticks, keys, timed):
        self.pts_ticks = np.asarray(pts_ticks, dtype=np.int64)
        self.keys = list(keys)
        self.timed = timed
        self._index_of = None

    def __len__(self):
        return len(self.pts_ticks)

    def __getstate__(self):
        return (self.pts_ticks, self.keys, self.timed)

    def __setstate__(self, state):
        self.pts_ticks, self.keys, self.timed = state
        self._index_of = None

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
        for packet in engine.packets(stream):
            if getattr(packet, "discard", False):
                continue  # decoded only to prime the decoder, never shown
            t = packet.pts_ticks
            times.append(t)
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
        positions = np.searchsorted(pts, np.asarray(key_times, dtype=np.int64))
        keys = sorted(set(int(k) for k in positions) | {0})
        return cls(pts, keys, True)

    @classmethod
    def decode_scan(cls, engine):
        """Builds the table by decoding every frame; for untimed streams."""
        times = []
        frames = iter(engine.frames(view=True))
        while True:
            frame = next(frames, None)  # the one before is gone by now (see _decode_to)
            if frame is None:
                break
            times.append(frame.pts_ticks)
            del frame
        return cls(times, [0], False)


class VideoReader:
    """Frame-exact random access to the video stream of `source`.

    format: "rgb" (H x W x 3 arrays) or "bgra" (H x W x 4), or one of the
    engine's YUV layouts "nv12", "iyuv", "p010" (arrays as the engine hands
    them out). threads: decoder threads; None means 1 inside a torch
    DataLoader worker, else the engine's default (one per core).

    len(r) is the number of frames; r[i] is frame i (negative indices count
    from the end); r[a:b:c] and r.get_batch(indices) are N x H x W x C arrays;
    r.frame_at(seconds) is the frame shown at that time. A reader may be used
    from several threads (calls take turns) and closed with close() or a
    with-block.
    """

    def __init__(self, source, format="rgb", threads=None):
        if format not in _FORMATS:
            raise ValueError(f"format must be one of {', '.join(_FORMATS)}, not {format!r}")
        if threads is not None:
            threads = operator.index(threads)
            if threads < 0:
                raise ValueError("threads must be 0 or more")
        self._source = os.fspath(source)
        self._format = format
        self._threads = threads
        self._table = None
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

    def _config(self):
        threads = self._threads
        if threads is None and _in_torch_worker():
            threads = 1  # the DataLoader's workers are the parallelism
        if threads is None:
            return None
        return {"video": {"max_decoder_threads": threads}}

    def _open_engine(self, video_format, config):
        from . import open as open_engine  # the package's own entry point

        engine = open_engine(self._source, video_format=video_format, config=config)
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
            self._meta = (self._engine.fps, self._engine.width, self._engine.height,
                          self._engine.duration)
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
        return {"source": self._source, "format": self._format,
                "threads": self._threads, "table": self._table}

    def __setstate__(self, state):
        self._source = state["source"]
        self._format = state["format"]
        self._threads = state["threads"]
        self._table = state["table"]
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

    @property
    def width(self):
        return self._facts()[1]

    @property
    def height(self):
        return self._facts()[2]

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
        if table is None:
            with self._open_engine("nv12", config) as scanner:
                table = FrameTable.decode_scan(scanner)
        self._table = table

    @property
    def timestamps(self):
        """Presentation time of every frame, in seconds (float64 array)."""
        return self.table.pts_ticks / TICKS_PER_SECOND

    def __len__(self):
        return len(self.table)

    # -- access ------------------------------------------------------------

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
            return self._owned_frame(self.table, index)

    def __iter__(self):
        """Every frame in order, each its own array."""
        table = self.table
        for index in range(len(table)):
            with self._lock:  # taken per frame: other threads may read in between
                frame = self._owned_frame(table, index)
            yield frame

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
        ticks = int(round(float(seconds) * TICKS_PER_SECOND))
        at = int(np.searchsorted(pts, ticks, side="right")) - 1
        return min(max(at, 0), len(pts) - 1)

    def get_batch(self, indices):
        """Frames at `indices` (any order, duplicates allowed) as one array.

        The result is N x H x W x C (for rgb and bgra), in the order given.
        """
        table = self.table
        n = len(table)
        wanted = np.asarray(list(indices) if not isinstance(indices, np.ndarray) else indices)
        if wanted.size and not np.issubdtype(wanted.dtype, np.integer):
            raise TypeError("frame indices must be integers")
        wanted = wanted.astype(np.int64).reshape(-1)
        wanted = np.where(wanted < 0, wanted + n, wanted)
        bad = (wanted < 0) | (wanted >= n)
        if bad.any():
            raise IndexError(f"frame index {int(np.asarray(indices).reshape(-1)[bad.argmax()])} "
                             f"out of range for {n} frames")
        if wanted.size == 0:
            return np.empty((0,) + self._frame_shape(), dtype=self._dtype())
        with self._lock:
            return self._read_batch(table, wanted)

    def _read_batch(self, table, wanted):
        # Frames are read in ascending order, each once, and copied straight
        # into every slot that asked for it.
        order = np.argsort(wanted, kind="stable")
        groups = np.split(order, np.flatnonzero(np.diff(wanted[order])) + 1)
        out = None
        # RGB shown over the engine's BGRA is a strided view that NumPy
        # copies a byte at a time; the engine's own copy of it is many times
        # faster, so RGB frames are taken as copies and moved in whole.
        owned = self._format == "rgb"
        for slots in groups:
            index = int(wanted[slots[0]])
            frame = self._frame(table, index, owned)
            if out is None:
                out = np.empty((len(wanted),) + frame.shape, dtype=frame.dtype)
            if len(slots) == 1:
                out[slots[0]] = frame
            else:
                out[slots] = frame
            del frame  # before the next pull (see _decode_to)
        return out

    def _frame_shape(self):
        channels = _CHANNELS.get(self._format)
        if channels is not None:
            return (self.height, self.width, channels)
        if len(self) == 0:
            return (0,)
        return self[0].shape

    def _dtype(self):
        return np.uint16 if self._format == "p010" else np.uint8

    # -- decoding ----------------------------------------------------------

    def _owned_frame(self, table, index):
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
            raise self._error(f"frame {index} was not found by decoding")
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

    def _error(self, message):
        from . import Error

        return Error(f"{self._source}: {message}")

    def __repr__(self):
        state = "closed" if self._closed else f"{len(self) if self._table is not None else '?'} frames"
        return f"VideoReader({self._source!r}, format={self._format!r}, {state})"
