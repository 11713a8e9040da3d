"""FFmpeg's log: its level, and a bridge of its lines into ``logging``.

FFmpeg's log is one per process: the level and the bridge set here hold for
every user of FFmpeg in it (PyAV, OpenCV, torchvision, ...), and theirs for
vorn.

At import the package sets FFmpeg's level to errors only, unless the
environment variable VORN_FFMPEG_LOG is set: then the library's own rule
applies (an FFmpeg level name or number sets the level, anything else leaves
FFmpeg's level as it was).

The bridge sits on the library's log route (vorn_set_log_callback), which
hands over whole lines with FFmpeg's "[name @ 0x...]" prefix. Its callback
never takes the GIL: FFmpeg's decoder threads log while other threads may be
joining them with the GIL held, so the callback only queues the lines, and a
background thread of the package hands them to the logger "vorn.ffmpeg".
``flush_log()`` hands over what is queued at once.
"""

from __future__ import annotations

import atexit
import logging
import os
import threading
from typing import Optional, Union

from . import _vorn

LOGGER_NAME = "vorn.ffmpeg"

# FFmpeg's level names, as ffmpeg's -loglevel takes them.
LEVELS = {
    "quiet": -8, "panic": 0, "fatal": 8, "error": 16, "warning": 24, "info": 32, "verbose": 40, "debug": 48,
    "trace": 56,
}


def _parse_level(level: Union[str, int]) -> int:
    if isinstance(level, bool):
        raise ValueError(f"not an FFmpeg log level: {level!r}")
    if isinstance(level, int):
        number = level
    elif isinstance(level, str):
        text = level.strip().lower()
        if text in LEVELS:
            return LEVELS[text]
        try:
            number = int(text)
        except ValueError:
            raise ValueError(f"not an FFmpeg log level: {level!r} (one of {', '.join(LEVELS)}, "
                             f"or a number from -8 to 56)") from None
    else:
        raise ValueError(f"not an FFmpeg log level: {level!r}")
    if not LEVELS["quiet"] <= number <= LEVELS["trace"]:
        raise ValueError(f"FFmpeg log level {number} is outside -8 (quiet) ... 56 (trace)")
    return number


def set_log_level(level: Union[str, int]) -> None:
    """Sets FFmpeg's log level for the whole process.

    ``level`` is one of FFmpeg's names ("quiet", "panic", "fatal", "error",
    "warning", "info", "verbose", "debug", "trace") or its number (-8 to
    56); anything else raises ValueError. It governs what FFmpeg prints to
    stderr and, with ``log_to_python(True)``, what reaches the logger.
    """
    _vorn._log_set_level(_parse_level(level))


def get_log_level() -> int:
    """FFmpeg's log level now, as FFmpeg's number (16 is "error")."""
    return _vorn._log_get_level()


def _logging_level(ffmpeg_level: int) -> int:
    if ffmpeg_level <= LEVELS["fatal"]:
        return logging.CRITICAL
    if ffmpeg_level <= LEVELS["error"]:
        return logging.ERROR
    if ffmpeg_level <= LEVELS["warning"]:
        return logging.WARNING
    if ffmpeg_level <= LEVELS["info"]:
        return logging.INFO
    return logging.DEBUG


class _Bridge:
    def __init__(self) -> None:
        self.lock = threading.Lock()        # on/off
        self.emitting = threading.Lock()    # keeps lines in order between the thread and flush_log()
        self.thread: Optional[threading.Thread] = None
        self.stop = threading.Event()

    def emit(self) -> None:
        with self.emitting:
            lines, dropped = _vorn._log_take()
            logger = logging.getLogger(LOGGER_NAME)
            for level, line in lines:
                logger.log(_logging_level(level), "%s", line, extra={"ffmpeg_level": level})
            if dropped:
                logger.warning("%d lines of FFmpeg's log were dropped (the queue was full)", dropped)

    def run(self) -> None:
        while not self.stop.is_set():
            _vorn._log_wait(0.2)  # outside the emitting lock, which flush_log() may be waiting for
            self.emit()

    def enable(self, on: bool) -> None:
        with self.lock:
            if on and self.thread is None:
                self.stop.clear()
                _vorn._log_bridge(True)
                self.thread = threading.Thread(target=self.run, name="vorn-ffmpeg-log", daemon=True)
                self.thread.start()
            elif not on and self.thread is not None:
                _vorn._log_bridge(False)
                self.stop.set()
                _vorn._log_wake()
                self.thread.join()
                self.thread = None
                self.emit()


_bridge = _Bridge()


def log_to_python(enabled: bool = True) -> None:
    """Routes FFmpeg's log lines to the logger "vorn.ffmpeg" (True) or back
    to FFmpeg's own printing on stderr (False).

    Each record is one whole line with FFmpeg's prefix ("[hevc @ 0x...] ..."),
    at the level mapped from FFmpeg's: panic and fatal CRITICAL, error ERROR,
    warning WARNING, info INFO, verbose, debug and trace DEBUG; the record's
    ``ffmpeg_level`` attribute holds FFmpeg's number. FFmpeg's level (see
    ``set_log_level``) still decides which lines are made at all. Lines are
    handed over by a background thread, shortly after FFmpeg writes them;
    ``flush_log()`` hands over the queued ones at once. The bridge replaces
    whatever callback FFmpeg had (PyAV's, for one): it is process-wide, and
    turning it off restores FFmpeg's default, not the earlier callback.
    """
    _bridge.enable(bool(enabled))


def flush_log() -> None:
    """Hands the bridge's queued lines to the logger now, from this thread."""
    if _bridge.thread is not None:
        _bridge.emit()


def _at_exit() -> None:
    # The bridge's thread waits inside the extension without the GIL; once
    # the interpreter is finalizing, taking it back there would end the
    # thread in the middle of C++. So it stops now; FFmpeg's lines from here
    # on stay in the queue (the callback stays, since FFmpeg threads may
    # still be logging).
    with _bridge.lock:
        thread, _bridge.thread = _bridge.thread, None
        if thread is not None:
            _bridge.stop.set()
            _vorn._log_wake()
            thread.join()
            _bridge.emit()


def _at_import() -> None:
    if "VORN_FFMPEG_LOG" in os.environ:
        # The library applies the variable at its first open; one open now
        # (a tiny in-memory source) makes get_log_level() answer its level
        # from import on. A later set_log_level() replaces it either way.
        _vorn.default_config_json()
    else:
        _vorn._log_set_level(LEVELS["error"])
    atexit.register(_at_exit)


_at_import()
