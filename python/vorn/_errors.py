"""The package's exceptions: vorn.Error and one subclass per result code.

Each carries ``.code`` (the engine's result code, a ``vorn.E_*`` value) and
``.text`` (what the engine recorded for the failure, or the code's fixed text
when it recorded nothing); ``str()`` of the exception names the operation too.
Some are also a built-in exception a caller may already catch: a transport
failure is a ``TimeoutError``, a lookup that names nothing a ``LookupError``,
an invalid argument a ``ValueError``, a failing file object an ``OSError``.
"""

from __future__ import annotations

from typing import Optional

E_TRANSPORT = -1
E_CONTAINER = -2
E_DECODER = -3
E_INVALID = -4
E_NOMEM = -5
E_NOT_FOUND = -6
E_SEEK = -7
E_STATE = -8
E_UNSUPPORTED = -9
E_CLOSED = -10
E_IO = -11


class Error(Exception):
    """A failure reported by the engine or found by the package."""

    code: Optional[int]
    text: str

    def __init__(self, message: str, code: Optional[int] = None, text: Optional[str] = None) -> None:
        super().__init__(message)
        self.code = code
        self.text = message if text is None else text


class TransportError(Error, TimeoutError):
    """The source stalled past the engine's deadline, or was aborted."""


class ContainerError(Error):
    """The source is not a container FFmpeg can open or probe."""


class DecoderError(Error):
    """No usable decoder."""


class InvalidError(Error, ValueError):
    """An argument or configuration value out of its set."""


class NoMemoryError(Error, MemoryError):
    """An allocation failed."""


class NotFoundError(Error, LookupError):
    """An index, name or file that names nothing."""


class SeekError(Error):
    """The demuxer refused a seek."""


class StateError(Error):
    """The engine is not in a state that allows the call (also: in use by another thread)."""


class UnsupportedError(Error):
    """Not possible on this platform or for this stream."""


class ClosedError(Error):
    """The engine was closed."""


class IoError(Error, OSError):
    """A file or a file object's callback could not be read or written."""


CLASSES = {
    E_TRANSPORT: TransportError,
    E_CONTAINER: ContainerError,
    E_DECODER: DecoderError,
    E_INVALID: InvalidError,
    E_NOMEM: NoMemoryError,
    E_NOT_FOUND: NotFoundError,
    E_SEEK: SeekError,
    E_STATE: StateError,
    E_UNSUPPORTED: UnsupportedError,
    E_CLOSED: ClosedError,
    E_IO: IoError,
}


def error(code: int, message: str, text: Optional[str] = None) -> Error:
    """An exception of the class of ``code``, for raising."""
    return CLASSES.get(code, Error)(message, code=code, text=text)
