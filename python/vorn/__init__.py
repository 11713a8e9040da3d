"""vorn: the media playback engine libvorn for Python.

    import vorn

    with vorn.open("movie.mkv", video_format="rgb") as engine:
        print(engine.duration, engine.streams)
        for frame in engine.frames():
            frame.array        # H x W x 3 uint8, an owned copy
            frame.pts          # seconds

``vorn.open()`` takes a path, a URL or a binary file object and gives an
``Engine``; its ``frames()``, ``audio()``, ``cues()``, ``packets()`` and
``play()`` iterate what the source holds, ``seek()``, ``grab()`` and
``framemd5()`` do what their names say; ``vorn.report(path)`` gives a
file's report page (one self-contained HTML text). Failures raise ``vorn.Error`` or one
of its subclasses (one per result code of the engine).
"""

from __future__ import annotations

from typing import Any

from . import _vorn
from ._engine import (TICKS, Attachment, AudioFrame, Chapter, Cue, Engine, Frame, Packet, Stream, add_subtitles,
                      combine, default_config, open)
from ._errors import (E_CLOSED, E_CONTAINER, E_DECODER, E_INVALID, E_IO, E_NOMEM, E_NOT_FOUND, E_SEEK, E_STATE,
                      E_TRANSPORT, E_UNSUPPORTED, ClosedError, ContainerError, DecoderError, Error, InvalidError,
                      IoError, NoMemoryError, NotFoundError, SeekError, StateError, TransportError,
                      UnsupportedError)
from ._errors import CLASSES as _CLASSES
from ._log import flush_log, get_log_level, log_to_python, set_log_level
from .report import report

_vorn._set_error_classes(dict(_CLASSES), Error)

__version__ = _vorn.version()
VIDEO_FORMATS = ("nv12", "iyuv", "p010", "bgra", "rgb")


def version() -> str:
    """The version of libvorn."""
    return _vorn.version()


def codec_supported(name: str) -> bool:
    """True when FFmpeg can decode the codec ``name`` (a decoder or a codec name)."""
    return _vorn.codec_supported(name)


def __getattr__(name: str) -> Any:
    # The reader is a layer of its own, loaded when first asked for.
    if name in ("VideoReader", "FrameBatch", "VideoMetadata"):
        from . import reader
        return getattr(reader, name)
    if name == "batch":  # imports no dask until a client is given
        import importlib
        return importlib.import_module(".batch", __name__)
    if name == "AudioReader":
        from .audio import AudioReader
        return AudioReader
    raise AttributeError(f"module 'vorn' has no attribute {name!r}")


__all__ = [
    "open", "Engine", "Frame", "AudioFrame", "Cue", "Packet", "Stream", "Chapter", "Attachment",
    "add_subtitles", "combine", "default_config", "version", "codec_supported", "TICKS", "VIDEO_FORMATS",
    "VideoReader", "FrameBatch", "VideoMetadata", "AudioReader", "set_log_level", "get_log_level", "log_to_python", "flush_log",
    "Error", "TransportError", "ContainerError", "DecoderError", "InvalidError", "NoMemoryError",
    "NotFoundError", "SeekError", "StateError", "UnsupportedError", "ClosedError", "IoError",
    "E_TRANSPORT", "E_CONTAINER", "E_DECODER", "E_INVALID", "E_NOMEM", "E_NOT_FOUND", "E_SEEK", "E_STATE",
    "E_UNSUPPORTED", "E_CLOSED", "E_IO",
]
