"""Audio for models: the samples of one audio stream as arrays, by time range
or whole, resampled and downmixed by the engine's audio filter chain.

The engine hands interleaved signed 16-bit samples (its only audio output);
its output conversion comes before its filter chain. So "int16" samples are
the engine's own, and "float32" ones are those divided by 32768. With
``sample_rate`` or ``channels`` set, one ``aresample`` step converts both
(FFmpeg's default resampler, as ``ffmpeg -ar R -ac C`` does). For a source
that decodes to 16-bit samples (PCM, 16-bit FLAC) the bytes equal
``ffmpeg -i F -map 0:a:0 -ar R -ac C -f s16le -``. For one that decodes to
another format (AAC, Opus: floats) the resampler works on the engine's
16-bit output, so the bytes equal that output resampled by ffmpeg
(``ffmpeg -f s16le -ar SR -ac SC -i RAW -ar R -ac C -f s16le -``), and
differ by rounding from a one-step ffmpeg run. The engine does not drain
the resampler at the end of the stream: its last few samples (its delay,
16 at 48 kHz to 16 kHz) are missing from a resampled read.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, List, Optional

import numpy as np

from ._engine import TICKS, open as _open
from ._errors import E_UNSUPPORTED, UnsupportedError

_DTYPES = ("float32", "int16")

# The layout `ffmpeg -ac N` gives N channels (FFmpeg's default layout).
_LAYOUTS = {1: "mono", 2: "stereo", 3: "2.1", 4: "4.0", 5: "5.0", 6: "5.1", 7: "6.1", 8: "7.1"}

# A range read seeks this far before its start: a decoder starting cold
# (AAC's first frame after a seek has no overlap to add) settles before it.
_PREROLL_SECONDS = 0.5


@dataclass(frozen=True)
class AudioMetadata:
    """The audio stream as the reader gives it: ``sample_rate`` and
    ``channels`` are those of the returned samples (the source's unless
    set), ``source_sample_rate`` and ``source_channels`` the stream's own;
    ``duration`` in seconds (None when the source does not say)."""

    codec: str
    sample_rate: int
    channels: int
    duration: Optional[float]
    source_sample_rate: int
    source_channels: int
    stream: int


@dataclass(frozen=True)
class AudioSamples:
    """Samples played in a time range: ``data`` is (channels, n), C-contiguous,
    float32 in [-1, 1) or int16; ``pts_seconds`` is the time of its first
    sample, ``duration_seconds`` n / sample_rate."""

    data: np.ndarray
    pts_seconds: float
    duration_seconds: float
    sample_rate: int


class AudioReader:
    """The samples of one audio stream of ``source`` (a path or URL).

    ``sample_rate`` and ``channels`` (None: the source's) resample and
    remix; ``dtype`` is "float32" (the 16-bit samples / 32768) or "int16";
    ``stream`` picks an audio stream by its index (None: the engine's
    choice). Samples come as (channels, n) arrays, the layout torchaudio and
    torchcodec use. Times are seconds on the engine's clock (0 at the start).

    A reader is picklable (the source and options travel, not the engine)
    and opens its own engine in a process it was not opened in.
    """

    def __init__(self, source: Any, sample_rate: Optional[int] = None, channels: Optional[int] = None,
                 dtype: str = "float32", stream: Optional[int] = None) -> None:
        if dtype not in _DTYPES:
            raise ValueError(f"dtype must be \"float32\" or \"int16\", not {dtype!r}")
        if sample_rate is not None and (isinstance(sample_rate, bool) or int(sample_rate) <= 0):
            raise ValueError(f"sample_rate must be a positive number of samples a second, not {sample_rate!r}")
        if channels is not None and int(channels) not in _LAYOUTS:
            raise ValueError(f"channels must be 1 to 8, not {channels!r}")
        self._source = os.fspath(source) if isinstance(source, (str, bytes, os.PathLike)) else source
        self._rate = None if sample_rate is None else int(sample_rate)
        self._channels = None if channels is None else int(channels)
        self._dtype = dtype
        self._stream = stream
        self._engine = None
        self._pid = None
        self._carry = None  # the rest of the last block read: (pts_ticks, first, samples, number of its first)
        self._fresh = False  # an engine just opened, nothing pulled from it yet
        self._engine_for_this_process()

    # ---- the engine ----------------------------------------------------------------

    def _engine_for_this_process(self):
        if self._engine is not None and self._pid == os.getpid():
            return self._engine
        engine = _open(self._source)
        try:
            if self._stream is not None:
                engine.select("audio", self._stream)
            index = engine.audio_stream
            if index is None:
                raise ValueError(f"{self._source!r} has no audio stream")
            engine.select("video", None)
            engine.select("subtitle", None)
            info = engine.streams[index]
            self._metadata = AudioMetadata(
                codec=info.codec, sample_rate=self._rate or int(info.sample_rate),
                channels=self._channels or int(info.channels), duration=engine.duration,
                source_sample_rate=int(info.sample_rate), source_channels=int(info.channels), stream=index)
        except BaseException:
            engine.close()
            raise
        # An engine inherited through a fork is left alone: closing it would
        # join decoder threads that only the parent has.
        self._engine, self._pid, self._carry, self._fresh = engine, os.getpid(), None, True
        return engine

    def _resamples(self) -> bool:
        return self._metadata.sample_rate != self._metadata.source_sample_rate

    def _filter(self) -> str:
        m = self._metadata
        if not self._resamples() and m.channels == m.source_channels:
            return ""
        # The engine's samples carry a channel count, not a layout: the
        # first step names the count's default layout, as ffmpeg assumes.
        source = _LAYOUTS.get(m.source_channels, f"{m.source_channels}c")
        layout = _LAYOUTS[m.channels]
        return (f"aformat=channel_layouts={source},"
                f"aresample=out_sample_rate={m.sample_rate}:out_chlayout={layout}:out_sample_fmt=s16,"
                f"aformat=sample_fmts=s16:sample_rates={m.sample_rate}:channel_layouts={layout}")

    def close(self) -> None:
        """Closes the engine; a later read opens a new one."""
        if self._engine is not None and self._pid == os.getpid():
            self._engine.close()
        self._engine, self._carry = None, None

    def __enter__(self) -> "AudioReader":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __getstate__(self) -> dict:
        state = dict(self.__dict__)
        state.update(_engine=None, _pid=None, _carry=None, _fresh=False)
        return state

    def __setstate__(self, state: dict) -> None:
        self.__dict__.update(state)

    # ---- facts -----------------------------------------------------------------------

    @property
    def metadata(self) -> AudioMetadata:
        return self._metadata

    @property
    def sample_rate(self) -> int:
        return self._metadata.sample_rate

    @property
    def channels(self) -> int:
        return self._metadata.channels

    @property
    def duration(self) -> Optional[float]:
        return self._metadata.duration

    def __len__(self) -> int:
        """The number of samples (per channel) the duration holds, rounded;
        a whole read's count may differ by the codec's padding."""
        return int(round((self._metadata.duration or 0.0) * self._metadata.sample_rate))

    def __repr__(self) -> str:
        m = self._metadata
        return f"<vorn.AudioReader {self._source!r} {m.codec} {m.sample_rate} Hz {m.channels} ch {self._dtype}>"

    # ---- samples ------------------------------------------------------------------------

    def _blocks(self, engine, start_ticks: Optional[int]):
        """Blocks (pts_ticks, first, samples, number) from where a read of
        samples at `start_ticks` (None: the first sample) begins; row i of
        `samples` is sample first + i of the block that starts at pts_ticks;
        `number`, when not None, is the number of row 0 (a block read on).

        A read that begins where the previous one stopped (or later, within
        a second) goes on from there. Otherwise, without resampling, the
        engine seeks a little before the start. A resampler's output depends
        on where it began (its phase on the input), so with one a read that
        does not go on starts again from the beginning of the file: its
        samples are then exactly those of a whole-file read.
        """
        carry, self._carry = self._carry, None
        rate = self._metadata.sample_rate
        goes_on = (carry is not None and start_ticks is not None and start_ticks * rate >= carry[3] * TICKS and
                   (self._resamples() or start_ticks * rate - carry[3] * TICKS < TICKS * rate))
        if goes_on:
            yield carry
        else:
            # A new filter chain first (the engine keeps the old one for the
            # same text: emptied in between), so that the seek drops what was
            # decoded through the old one and no state of it carries over.
            engine.set_audio_filter(None)
            engine.set_audio_filter(self._filter())
            target = None if start_ticks is None else start_ticks - int(_PREROLL_SECONDS * TICKS)
            if target is None or target <= 0 or self._resamples():
                engine = self._from_the_start(engine)
            else:
                # A seek to the engine's position moves nothing (that
                # position does not follow audio read since): a tick
                # before it does.
                if int(round(engine.position * TICKS)) == target:
                    target -= 1
                engine.seek(target / TICKS)
        m = self._metadata
        self._fresh = False
        for block in engine.audio(stream=m.stream):
            if (block.rate, block.channels) != (m.sample_rate, m.channels):
                # The filter chain did not apply (the engine lets such
                # samples through): an honest failure, not wrong samples.
                raise UnsupportedError(
                    f"audio of {self._source!r} came at {block.rate} Hz, {block.channels} channels, not "
                    f"{m.sample_rate} Hz, {m.channels} channels: {engine.last_error or 'the filter did not apply'}",
                    code=E_UNSUPPORTED, text="audio filter did not apply")
            yield block.pts_ticks, 0, block.array, None

    def _from_the_start(self, engine):
        """An engine at the stream's first sample, as a fresh open leaves it:
        a seek to 0 is not that (the decoder starts cold there, and the
        samples before 0 are dropped). A path is opened again; a file object
        cannot be, and is sought instead."""
        if self._fresh:
            return engine
        if not isinstance(self._source, (str, bytes)):
            engine.seek(-1 / TICKS)  # a seek to the position itself would move nothing
            return engine
        if self._pid == os.getpid():
            engine.close()
        self._engine = None
        engine = self._engine_for_this_process()
        engine.set_audio_filter(self._filter())
        return engine

    def get_samples_played_in(self, start_seconds: Optional[float] = 0.0,
                              stop_seconds: Optional[float] = None) -> AudioSamples:
        """The samples played in [start_seconds, stop_seconds): every sample
        whose time (its block's pts + k / sample_rate) is in that range, cut
        at sample precision. ``start_seconds`` None starts at the stream's
        first sample (also one before 0), ``stop_seconds`` None reads to the
        end. A range past the end gives no samples (pts_seconds is then
        start_seconds)."""
        if stop_seconds is not None and start_seconds is not None and stop_seconds < start_seconds:
            raise ValueError(f"stop_seconds {stop_seconds} is before start_seconds {start_seconds}")
        engine = self._engine_for_this_process()
        rate = self._metadata.sample_rate
        start = None if start_seconds is None else int(round(start_seconds * TICKS))
        stop = None if stop_seconds is None else int(round(stop_seconds * TICKS))

        def sample_at(ticks: int) -> int:
            # The sample nearest a block's time (block times are cut to ticks).
            return (2 * ticks * rate + TICKS) // (2 * TICKS)

        def first_at_or_after(ticks: int) -> int:
            # The first sample whose time (its number / rate) is at or after `ticks`.
            return -((-ticks * rate) // TICKS)

        start_sample = None if start is None else first_at_or_after(start)
        stop_sample = None if stop is None else first_at_or_after(stop)

        pieces: List[np.ndarray] = []
        first_seconds: Optional[float] = None
        # Blocks are numbered on from the one before: a container's times
        # may be coarser than a sample (Matroska's are milliseconds). Only
        # a jump beyond 20 ms (a gap in the stream) takes the block's own.
        expected = None
        for pts, first, samples, number in self._blocks(engine, start):
            n = len(samples)
            at = sample_at(pts) + first if number is None else number  # the number of row 0
            if expected is not None and abs(at - expected) <= rate // 50:
                at = expected
            expected = at + n
            k0 = 0 if start_sample is None else max(0, start_sample - at)
            k1 = n if stop_sample is None else min(n, max(0, stop_sample - at))
            if k0 < k1:
                if first_seconds is None:
                    first_seconds = (at + k0) / rate
                pieces.append(np.array(samples[k0:k1]))
            if k1 < n:
                # The rest of the block is where the next read may go on.
                self._carry = (pts, first + k1, samples[k1:], at + k1)
                break
        samples = np.concatenate(pieces) if pieces else np.zeros((0, self._metadata.channels), np.int16)
        data = np.ascontiguousarray(samples.T)
        if self._dtype == "float32":
            data = data.astype(np.float32) / np.float32(32768)
        if first_seconds is not None:
            pts_seconds = first_seconds
        else:
            pts_seconds = 0.0 if start_seconds is None else float(start_seconds)
        return AudioSamples(data=data, pts_seconds=pts_seconds, duration_seconds=data.shape[1] / rate,
                            sample_rate=rate)

    def get_all_samples(self) -> AudioSamples:
        """Every sample of the stream, from its first to its end."""
        return self.get_samples_played_in(None, None)

    def read(self) -> np.ndarray:
        """The data of get_all_samples(): (channels, n)."""
        return self.get_all_samples().data
