"""vorn.open() and vorn.Engine: one source, its streams and its samples."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Union

import numpy as np

from . import _config, _vorn
from ._errors import E_NOT_FOUND, E_STATE, Error, NotFoundError, StateError, error

Frame = _vorn.Frame
AudioFrame = _vorn.AudioFrame
Cue = _vorn.Cue
Packet = _vorn.Packet

TICKS = 10_000_000
"""Ticks per second: the engine's times are counted in 100 ns."""

Source = Union[str, "os.PathLike[str]", BinaryIO]
_KINDS = ("video", "audio", "subtitle")


def _ticks(seconds: float) -> int:
    return int(round(seconds * TICKS))


def _seconds(ticks: int) -> float:
    return ticks / TICKS


@dataclass(frozen=True)
class Stream:
    """One stream of the source, as the information document describes it.

    ``info`` holds every fact the engine reports for the stream (codec,
    profile, colour, disposition, ...); the attributes name the common ones.
    """

    index: int
    kind: str
    codec: str
    language: str = ""
    title: str = ""
    is_default: bool = False
    is_forced: bool = False
    info: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @property
    def width(self) -> Optional[int]:
        """Video: the coded picture width."""
        return self.info.get("width")

    @property
    def height(self) -> Optional[int]:
        """Video: the coded picture height."""
        return self.info.get("height")

    @property
    def fps(self) -> Optional[float]:
        """Video: frames per second (None when unknown)."""
        fps = self.info.get("fps")
        return float(fps) if fps else None

    @property
    def channels(self) -> Optional[int]:
        """Audio: the channel count."""
        return self.info.get("channels")

    @property
    def sample_rate(self) -> Optional[int]:
        """Audio: samples per second."""
        return self.info.get("sample_rate")


@dataclass(frozen=True)
class Chapter:
    title: str
    start: float
    end: float


@dataclass(frozen=True)
class Attachment:
    index: int
    filename: str
    mimetype: str
    size: int


# The name the engine gives a source read through callbacks that has none.
_UNNAMED_SOURCE = "vorn://stream"


def _open_failure(what: str, name: str) -> Exception:
    """Why the open that just failed on this thread did not open, as the
    engine tells it ("cannot open NAME: REASON"), under ``what``."""
    code, text = _vorn.open_error()
    prefix = f"cannot open {name}: "
    reason = text[len(prefix):] if text.startswith(prefix) else text
    return error(code, f"cannot open {what}: {reason}", text=reason)


def open(source: Source, video_format: str = "nv12", config: _config.ConfigLike = None,
         untrusted: bool = False) -> "Engine":
    """Opens a source and returns its Engine (a context manager).

    ``source`` is a path, a URL FFmpeg can open, or a binary file object
    (anything with ``readinto()`` or ``read()``; read through the engine's
    host callbacks, and sought when ``seekable()`` says it can be, else read
    forward once). ``video_format`` sets the layout of every frame's array:
    "nv12", "iyuv", "p010", "bgra" or "rgb" (see ``vorn.Frame``).
    ``config`` is the engine's configuration as a dict or a JSON text, for
    example ``{"video": {"max_decoder_threads": 1}}``; it is checked against
    the engine's keys first (``vorn.default_config()`` lists them).
    ``untrusted=True`` opens with the engine's preset for files from
    strangers (VORN_CONFIG_UNTRUSTED: plain local files only, no playlist,
    manifest or network format, nothing opened besides the source, pictures
    up to 8192x8192, at most 64 streams, no filter that opens files), with
    ``config``'s keys applied over it.

    Raises vorn.NotFoundError for a missing file, vorn.IoError for one that
    cannot be read (or a file object whose methods raise, as the cause),
    vorn.ContainerError for bytes that are not media, vorn.InvalidError for
    a bad configuration or video_format.
    """
    text = _config.build(_config.with_untrusted(config) if untrusted else config, video_format)
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsdecode(source)
        core = _vorn.Core.open_path(path, text, video_format)
        if core is None:
            raise _open_failure(path, path)
        return Engine(core, path, video_format)
    if hasattr(source, "readinto") or hasattr(source, "read"):
        name = getattr(source, "name", None)
        name = name if isinstance(name, str) else ""
        core = _vorn.Core.open_file(source, name, text, video_format)
        if core is None:
            what = f" ({name})" if name else ""
            raise _open_failure(f"the file object{what}", name or _UNNAMED_SOURCE)
        return Engine(core, name or repr(source), video_format)
    raise TypeError(f"source must be a path, a URL or a binary file object, not {type(source).__name__}")


def _shape_of(video_format: str, width: int, height: int) -> tuple:
    """The array shape of a width x height picture in ``video_format``."""
    if video_format in ("bgra", "rgb"):
        return (height, width, 4 if video_format == "bgra" else 3)
    width, height = (width + 3) // 4 * 4, (height + 3) // 4 * 4
    return (height * 3 // 2, width)


class Engine:
    """One open source: its information, its streams and their samples.

    Use it as a context manager, or call ``close()``. Every call goes into
    the engine with the GIL released; one engine is driven by one thread at
    a time, and a call from a second thread while one runs raises
    vorn.StateError. Separate engines run on separate threads in parallel.
    """

    def __init__(self, core: Any, name: str, video_format: str) -> None:
        self._core = core
        self.name = name
        self.video_format = video_format

    # ---- lifetime ----------------------------------------------------------------

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Releases the source and its decoders. A second close does nothing.
        While an array of a view frame is still alive the engine stays open
        for it and closes when the last such array goes; every call raises
        vorn.ClosedError from now on."""
        self._core.close()

    @property
    def closed(self) -> bool:
        return self._core.closed

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self.streams)} streams"
        return f"<vorn.Engine {self.name!r} {self.video_format} {state}>"

    # ---- information --------------------------------------------------------------

    @property
    def info(self) -> Dict[str, Any]:
        """The engine's information document: format, chapters, attachments,
        video, audio and subtitle streams, the selection."""
        return json.loads(self._core.info_json())

    @property
    def config(self) -> Dict[str, Any]:
        """The configuration the engine holds, every key."""
        return json.loads(self._core.config_json())

    def set_config(self, config: _config.ConfigLike) -> None:
        """Applies configuration keys after open (those marked "at open" in
        the README's tables change nothing then)."""
        self._core.set_config(_config.text_for_set(config, self.video_format))

    @property
    def duration(self) -> Optional[float]:
        """Duration in seconds; None when unknown."""
        ticks = self._core.duration_ticks
        return _seconds(ticks) if ticks > 0 else None

    @property
    def start_time(self) -> float:
        """The container's start time in seconds (the engine's clock starts at
        the first picture; this is where that lies in the file)."""
        return _seconds(self._core.start_time_ticks)

    @property
    def position(self) -> float:
        """Time of the last video sample handed out, or of the seek, in seconds."""
        return _seconds(self._core.position_ticks)

    @property
    def streams(self) -> List[Stream]:
        """Every stream of the table in index order (external subtitle tracks
        last), attachments included."""
        info = self.info
        out: List[Stream] = []
        for kind in _KINDS:
            for entry in info.get(kind, []):
                index = int(entry["index"])
                out.append(Stream(
                    index=index, kind=kind, codec=entry.get("codec", ""), language=entry.get("language", ""),
                    title=self._core.stream_field("all", index, "title"),
                    is_default=bool(entry.get("is_default")), is_forced=bool(entry.get("is_forced")), info=entry))
        for entry in info.get("attachments", []):
            index = int(entry["index"])
            out.append(Stream(index=index, kind="attachment", codec=self._core.stream_field("all", index, "codec"),
                              info=entry))
        return sorted(out, key=lambda s: s.index)

    def field(self, stream: int, name: str) -> str:
        """One named fact of a stream as the engine words it (the README's
        stream field table); "" when it has none."""
        return self._core.stream_field("all", stream, name)

    def dropped_packets(self, stream: int) -> int:
        """Packets of a stream lost at a full queue since open."""
        text = self._core.stream_field("all", stream, "dropped_packets")
        return int(text) if text else 0

    @property
    def chapters(self) -> List[Chapter]:
        return [Chapter(c["title"], _seconds(c["start_ticks"]), _seconds(c["start_ticks"] + c["duration_ticks"]))
                for c in self.info.get("chapters", [])]

    @property
    def attachments(self) -> List[Attachment]:
        return [Attachment(int(a["index"]), a["filename"], a["mimetype"], int(a["bytes"]))
                for a in self.info.get("attachments", [])]

    # ---- selection ----------------------------------------------------------------

    def _selected(self, kind: str) -> Optional[int]:
        index = self._core.selected(kind)
        return index if index >= 0 else None

    @property
    def video_stream(self) -> Optional[int]:
        """Index of the selected video stream, or None."""
        return self._selected("video")

    @property
    def audio_stream(self) -> Optional[int]:
        """Index of the selected audio stream, or None."""
        return self._selected("audio")

    @property
    def subtitle_stream(self) -> Optional[int]:
        """Index of the primary subtitle selection, or None."""
        return self._selected("subtitle")

    def select(self, kind: str, index: Optional[int]) -> Optional[int]:
        """Selects the "video", "audio" or primary "subtitle" stream
        ("subtitle2": the secondary subtitle track); None or a negative index
        selects none of that kind. Selecting never stops the stream chosen
        before from being read. Returns the new selection. Raises
        vorn.NotFoundError for an index that is not a stream of that kind."""
        value = -1 if index is None else int(index)
        if kind == "subtitle2":
            got = self._core.set_subtitle_index(1, value)
        else:
            got = self._core.select(kind, value)
        return got if got >= 0 else None

    def _video(self) -> Stream:
        index = self.video_stream
        if index is None:
            raise StateError("no video stream selected", code=E_STATE, text="no video stream")
        for s in self.streams:
            if s.index == index:
                return s
        raise StateError("no video stream selected", code=E_STATE, text="no video stream")

    @property
    def fps(self) -> Optional[float]:
        """Frames per second of the selected video stream; None without one
        or when unknown."""
        index = self.video_stream
        if index is None:
            return None
        text = self._core.stream_field("all", index, "fps")
        value = float(text) if text else 0.0
        return value if value > 0 else None

    @property
    def width(self) -> Optional[int]:
        """Picture width of the selected video stream (the coded size), or None."""
        index = self.video_stream
        return int(self._core.stream_field("all", index, "width")) if index is not None else None

    @property
    def height(self) -> Optional[int]:
        """Picture height of the selected video stream (the coded size), or None."""
        index = self.video_stream
        return int(self._core.stream_field("all", index, "height")) if index is not None else None

    @property
    def frame_shape(self) -> Optional[tuple]:
        """The shape of the arrays frames() hands out for the selected video
        stream, following the output size of the configuration
        (``video.output_width``/``output_height``) and a video filter set
        with set_video_filter(): NV12, IYUV and P010 pictures come in sizes
        that are a multiple of 4 (scaled up, never cropped), BGRA and RGB at
        the picture's own size. After a filter the shape is that of the
        filter's first picture (a second engine on a path source decodes it
        once; None for a file object)."""
        w, h = self.width, self.height
        if w is None or h is None:
            return None
        spec = getattr(self, "_video_filter", "")
        if spec:
            return self._filtered_shape(spec)
        video = self.config.get("video", {})
        w, h = _config.scaled_size(w, h, video.get("output_width", 0), video.get("output_height", 0))
        return _shape_of(self.video_format, w, h)

    def _filtered_shape(self, spec: str) -> Optional[tuple]:
        video = self.config.get("video", {})
        keys = {key: video[key] for key in ("output_width", "output_height", "output_interpolation") if key in video}
        wanted = (spec, self.video_stream, tuple(sorted(keys.items())))
        cached = getattr(self, "_filter_probe", None)
        if cached is not None and cached[0] == wanted:
            return cached[1]
        shape = None
        if os.path.exists(self.name) or "://" in self.name:
            keys["max_decoder_threads"] = 1
            try:
                with open(self.name, self.video_format, {"video": keys}) as probe:
                    probe.select("video", self.video_stream)
                    probe.set_video_filter(spec)
                    frame = next(iter(probe.frames(view=True)), None)
                    shape = None if frame is None else tuple(frame.array.shape)
                    del frame
            except Error:
                shape = None  # frames() raises the same for this engine
        self._filter_probe = (wanted, shape)
        return shape

    # ---- samples ------------------------------------------------------------------

    def _stream_or(self, stream: Optional[int], kind: str) -> int:
        if stream is not None:
            return int(stream)
        index = self._selected(kind)
        if index is None:
            raise StateError(f"no {kind} stream selected", code=E_STATE, text=f"no {kind} stream")
        return index

    def frames(self, view: bool = False, stream: Optional[int] = None) -> Iterator[Frame]:
        """The video frames of the selected (or the given) video stream from
        where the engine stands, as vorn.Frame objects.

        ``view=False`` gives every frame an owned copy of its picture.
        ``view=True`` gives read-only arrays over the engine's own buffer, no
        copy made: they are valid until the stream's next pull, and that
        pull raises ``BufferError`` while any of them is still alive.
        """
        return self._core.frames(self._stream_or(stream, "video"), bool(view))

    def audio(self, view: bool = False, stream: Optional[int] = None) -> Iterator[AudioFrame]:
        """The audio frames of the selected (or the given) audio stream, as
        vorn.AudioFrame objects (int16, samples x channels). ``view`` as for
        frames()."""
        return self._core.audio(self._stream_or(stream, "audio"), bool(view))

    def cues(self, stream: Optional[int] = None) -> Iterator[Cue]:
        """The cues of the selected subtitle tracks (primary first, then the
        secondary), or of one subtitle stream, as vorn.Cue objects. Read
        alone it reads the whole input; beside frames and audio use play(),
        which loses none of them."""
        return self._core.cues(-1 if stream is None else int(stream))

    def packets(self, stream: Optional[int] = None) -> Iterator[Packet]:
        """The compressed packets of one stream (default: the selected video
        stream) from where the engine stands, as vorn.Packet objects. The
        stream is switched to packet mode (and selected, when it is not);
        frames() and audio() switch it back."""
        if stream is None:
            index = self._stream_or(None, "video")
        else:
            index = int(stream)
            kind = self._core.stream_field("all", index, "kind")
            if kind not in ("video", "audio"):
                raise NotFoundError(f"packets: stream {index} is not a video or audio stream",
                                    code=E_NOT_FOUND, text="not found")
            if self._core.selected(kind) != index:
                self._core.select(kind, index)
        return self._core.packets(index)

    def play(self, view: bool = False) -> Iterator[Union[Frame, AudioFrame, Cue]]:
        """Video frames, audio frames and cues of the selected streams in
        presentation order: the stream furthest behind is pulled next and
        cues come when playback reaches their start, so nothing is lost at a
        full queue. ``view`` as for frames()."""
        video, audio = self._selected("video"), self._selected("audio")
        return self._core.play(-1 if video is None else video, -1 if audio is None else audio, bool(view))

    def seek(self, seconds: float, accurate: bool = True) -> float:
        """Seeks to ``seconds`` on the engine's clock (the first picture at 0).
        Accurate: the next frame of each stream is the first at or after the
        target. Fast (``accurate=False``): the key frame near the target.
        Returns the new position in seconds."""
        return _seconds(self._core.seek(_ticks(seconds), bool(accurate)))

    # ---- tools ----------------------------------------------------------------------

    def grab(self, seconds: float, accurate: bool = True) -> Optional[np.ndarray]:
        """The picture shown at ``seconds`` as (H, W, 4) uint8 BGRA at the
        picture's own size; None when no frame reaches that time. Leaves the
        engine playing on from the frame after the grabbed one."""
        return self._core.grab(_ticks(seconds), bool(accurate))

    def grab_to_file(self, path: Union[str, "os.PathLike[str]"], seconds: float, accurate: bool = True) -> bool:
        """As grab(), written to ``path`` as BMP (a name ending in .bmp) or
        PNG. False when no frame reaches the time (nothing written)."""
        return self._core.grab_to_file(_ticks(seconds), bool(accurate), os.fspath(path))

    def framemd5(self, stream: Optional[int] = None, pix_fmt: Optional[str] = None) -> str:
        """Decodes a video stream (default: the selected one) from where the
        engine stands to its end and returns the report of FFmpeg's framemd5
        muxer for it: the decoder's pictures, or converted to ``pix_fmt`` (an
        FFmpeg pixel format name)."""
        return self._core.framemd5(self._stream_or(stream, "video"), pix_fmt or "")

    def add_subtitles(self, source: Union[str, "os.PathLike[str]", BinaryIO], language: Optional[str] = None) -> int:
        """Adds an external subtitle track (a path or a binary file object);
        it becomes the primary subtitle selection. Returns its stream index."""
        return add_subtitles(self, source, language)

    def set_video_filter(self, spec: Optional[str]) -> None:
        """Installs an FFmpeg filter chain for every decoded video frame; None
        or "" removes it. A chain FFmpeg cannot build lets frames through
        unfiltered and records why (``last_error``). frame_shape follows it."""
        self._core.set_filter(True, spec or "")
        self._video_filter = spec or ""

    def set_audio_filter(self, spec: Optional[str]) -> None:
        """As set_video_filter(), for decoded audio."""
        self._core.set_filter(False, spec or "")

    @property
    def subtitle_delay(self) -> float:
        """Seconds added to every cue time."""
        return _seconds(self._core.subtitle_delay_ticks)

    @subtitle_delay.setter
    def subtitle_delay(self, seconds: float) -> None:
        self._core.subtitle_delay_ticks = _ticks(seconds)

    @property
    def timeout(self) -> Optional[float]:
        """The engine's operation deadline in seconds, None for none."""
        ms = self._core.timeout_ms
        return ms / 1000 if ms > 0 else None

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self._core.timeout_ms = 0 if not seconds else max(1, int(round(seconds * 1000)))

    @property
    def last_error(self) -> str:
        """The text of the last failure the engine recorded ("" when none)."""
        return self._core.last_error

    @property
    def last_error_code(self) -> int:
        return self._core.last_error_code

    @property
    def epoch(self) -> int:
        """The engine's source epoch (distinct for every engine of the process)."""
        return self._core.epoch

    @property
    def is_eof(self) -> bool:
        """True once the demuxer reached the end of the input."""
        return self._core.is_eof


def add_subtitles(engine: Engine, source: Union[str, "os.PathLike[str]", BinaryIO],
                  language: Optional[str] = None) -> int:
    """Adds an external subtitle track to ``engine`` from a path or a binary
    file object (kept until the engine closes) and makes it the primary
    subtitle selection. Returns its stream index. Raises vorn.NotFoundError
    for a file that cannot be opened, vorn.ContainerError for one without a
    subtitle stream."""
    if isinstance(source, (str, bytes, os.PathLike)):
        return engine._core.add_subtitle_path(os.fsdecode(source), language)
    if hasattr(source, "readinto") or hasattr(source, "read"):
        name = getattr(source, "name", None)
        return engine._core.add_subtitle_file(source, name if isinstance(name, str) else "", language)
    raise TypeError(f"subtitles must come from a path or a binary file object, not {type(source).__name__}")


def combine(audio: Union[str, "os.PathLike[str]"], video: Union[str, "os.PathLike[str]"],
            out: Union[str, "os.PathLike[str]"], format: Optional[str] = None) -> None:
    """Remuxes the best audio stream of ``audio`` and the best video stream
    of ``video`` (packets unchanged) into ``out``, with the muxer ``format``
    or the one the output's name implies. Needs no engine; releases the GIL
    for the whole work."""
    paths = [os.fsdecode(p) for p in (audio, video)]
    for p in paths:
        if "://" not in p and not os.path.exists(p):
            raise NotFoundError(f"combine: cannot open {p}: no such file", code=E_NOT_FOUND, text="no such file")
    _vorn.combine(paths[0], paths[1], os.fsdecode(out), format)


def default_config() -> Dict[str, Dict[str, Any]]:
    """Every configuration key with the value a fresh engine holds."""
    return _config.defaults()


__all__ = ["open", "Engine", "Stream", "Chapter", "Attachment", "add_subtitles", "combine", "default_config",
           "Frame", "AudioFrame", "Cue", "Packet", "TICKS"]
