"""The report page of a media file: one self-contained HTML text.

    import vorn

    html = vorn.report("movie.mkv")                  # the page as text
    vorn.report("movie.mkv", out="movie.html")       # and written to a file

The page is the one ``vorn report`` writes: the information document as
tables, a timeline per stream (every packet, key frames, subtitle cues and
chapters as spans), the bit rate per second, the GOP lengths, the
interleaving of the streams in the file with the largest lead of one over
another, the audio envelope and a strip of thumbnails. The extension builds
it with the tool's own code, so the package needs no tool installed.
"""

from __future__ import annotations

import json
import os
from typing import Optional, Union

from . import _config, _vorn

PathLike = Union[str, "os.PathLike[str]"]


def report(path: PathLike, out: Optional[PathLike] = None, *, thumbs: int = 8, audio: bool = True,
           config: _config.ConfigLike = None, untrusted: bool = False) -> str:
    """The report page of the file at ``path``, as HTML text; written to
    ``out`` as well when given (UTF-8).

    thumbs: thumbnails in the strip, 0 to 64, at the chapter starts or at
    even times. audio: False leaves the audio out (no audio packets, no
    envelope). config: a configuration (dict or JSON text) applied at open;
    untrusted: open with the engine's preset for files from strangers, the
    groups of ``config`` over it. Raises ValueError for a bad thumbnail count
    or configuration and RuntimeError when the file does not open, has no
    video or audio stream or a read fails (the reason is printed to stderr).
    """
    if not 0 <= int(thumbs) <= 64:
        raise ValueError(f"thumbs must be 0 to 64, not {thumbs}")
    settings = _config.with_untrusted(config) if untrusted else config
    text = None
    if isinstance(settings, bytes):
        text = settings.decode("utf-8")
    elif isinstance(settings, str):
        text = settings
    elif settings:
        text = json.dumps(dict(settings))
    html = _vorn.report(os.fspath(path), int(thumbs), not audio, text)
    if out is not None:
        with open(out, "w", encoding="utf-8") as f:
            f.write(html)
    return html


__all__ = ["report"]
