"""The configuration text an engine opens with.

The engine itself never fails an open over its configuration: text that does
not parse leaves the defaults, unknown keys and values of the wrong type are
ignored, and an integer given for a real (or the reverse) is stored as 0.
The package checks the configuration against the keys and types of the
engine's own defaults first, so that a typo or a type slip is an error
instead of a setting that silently does nothing.
"""

from __future__ import annotations

import copy
import difflib
import json
import operator
from typing import Any, Dict, Mapping, Optional, Union

from . import _vorn
from ._errors import E_INVALID, InvalidError

ConfigLike = Union[None, str, bytes, Mapping[str, Any]]

VIDEO_FORMATS = ("nv12", "iyuv", "p010", "bgra", "rgb")

# The output keys each layout needs. "rgb" is the engine's RGB24; "p010"
# leaves 8-bit pictures as NV12, widened by the package.
_FORMAT_KEYS = {
    "nv12": (True, False, False, False, False),
    "iyuv": (False, True, False, False, False),
    "p010": (False, False, True, False, False),
    "bgra": (False, False, False, True, False),
    "rgb": (False, False, False, False, True),
}
_OUTPUT_KEYS = (
    "output_allow_nv12",
    "output_allow_iyuv",
    "output_allow_10bit",
    "output_allow_bgra8",
    "output_allow_rgb24",
)

# The integer keys that also take names ("auto", "hardware", "always", ...);
# the engine ignores a text given to any other integer key.
_NAMED_KEYS = ("video.decoder_mode", "video.hdr_support")

_defaults: Optional[Dict[str, Dict[str, Any]]] = None

# Keys the engine's configuration text leaves out while they hold their
# defaults (so the default text stays what hosts have always read): known
# here all the same, with those defaults.
_UNWRITTEN_DEFAULTS = {
    "video": {
        "output_allow_rgb24": False,
        "output_width": 0,
        "output_height": 0,
        "output_interpolation": "bilinear",
    },
    "general": {
        "nested_open": "folder",
        "protocol_whitelist": "",
        "format_whitelist": "",
        "max_pixels": 0,
        "max_streams": 0,
        "allow_source_filters": True,
    },
}

# The engine's preset for files from strangers, VORN_CONFIG_UNTRUSTED of
# vorn.h (the package's tests keep the two alike): files only, nothing opened
# besides the source, no playlist or network demuxer, bounded pictures and
# stream counts, no filter that opens files.
UNTRUSTED = {
    "general": {
        "nested_open": "none",
        "protocol_whitelist": "file",
        "format_whitelist": ('mov,matroska,webm,avi,flv,mpegts,mpeg,mpegvideo,asf,mxf,nut,ogg,wav,w64,'
                             'aiff,caf,flac,mp3,aac,ac3,eac3,dts,truehd,mlp,wv,ape,tta,amr,m4v,h264,hevc,'
                             'obu,ivf,mjpeg,dv,yuv4mpegpipe,srt,ass,webvtt,sup,gif,apng,png_pipe,'
                             'jpeg_pipe,webp_pipe,bmp_pipe,tiff_pipe,gif_pipe,psd_pipe,dpx_pipe,exr_pipe,'
                             'j2k_pipe,qoi_pipe,pgm_pipe,ppm_pipe,pbm_pipe,pam_pipe,jpegxl_pipe,pcx_pipe'),
        "max_pixels": 67108864,
        "max_streams": 64,
        "allow_source_filters": False,
    },
}


def defaults() -> Dict[str, Dict[str, Any]]:
    """The configuration of a fresh engine, read once from the engine."""
    global _defaults
    if _defaults is None:
        text = _vorn.default_config_json()
        _defaults = json.loads(text) if text else {}
        for group, keys in _UNWRITTEN_DEFAULTS.items():
            if group in _defaults:
                for key, value in keys.items():
                    _defaults[group].setdefault(key, value)
    return copy.deepcopy(_defaults)  # a copy the caller may change


def _bad(message: str) -> InvalidError:
    return InvalidError(message, code=E_INVALID, text="bad config json")


def _too_deep() -> InvalidError:
    # The json module follows nesting by recursion: a value nested past the
    # interpreter's limit is bad text like any other, not a crash of the caller.
    return _bad("bad config json: nested too deeply")


def _first_wins(pairs: Any) -> Dict[str, Any]:
    # The engine reads the first of duplicate keys; so does the package.
    out: Dict[str, Any] = {}
    for key, value in pairs:
        out.setdefault(key, value)
    return out


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def parse(config: ConfigLike) -> Dict[str, Any]:
    """The configuration as a dict of groups; raises InvalidError for text
    that is not a JSON object."""
    if config is None:
        return {}
    if isinstance(config, Mapping):
        try:
            value: Any = json.loads(json.dumps(config, allow_nan=False), object_pairs_hook=_first_wins)
        except RecursionError:
            raise _too_deep() from None
    elif isinstance(config, (str, bytes, bytearray)):
        text = config.decode("utf-8") if isinstance(config, (bytes, bytearray)) else config
        if not text.strip():
            return {}
        try:
            value = json.loads(text, object_pairs_hook=_first_wins, parse_constant=_no_constant)
        except json.JSONDecodeError as e:
            raise _bad(f"bad config json at offset {e.pos}: {e.msg}") from None
        except RecursionError:
            raise _too_deep() from None
        except ValueError as e:
            raise _bad(f"bad config json: {e}") from None
    else:
        raise TypeError(f"config must be a dict, a JSON text or None, not {type(config).__name__}")
    if not isinstance(value, dict):
        raise _bad("bad config json: the text is not an object")
    return value


def _suggest(name: str, known: Any) -> str:
    close = difflib.get_close_matches(name, list(known), n=1)
    return f" (did you mean {close[0]!r}?)" if close else ""


def check(config: Dict[str, Any]) -> Dict[str, Any]:
    """Checks every key against the engine's defaults and converts numbers
    the engine would misread (an integer for a real key, an integral real for
    an integer key). Returns the checked copy."""
    if not config:
        return {}
    known = defaults()
    out: Dict[str, Any] = {}
    for group, keys in config.items():
        if group not in known:
            raise _bad(f"unknown configuration group {group!r}{_suggest(group, known)}; "
                       f"the groups are {', '.join(known)}")
        if not isinstance(keys, dict):
            raise _bad(f"configuration group {group!r} must be an object, not {type(keys).__name__}")
        checked: Dict[str, Any] = {}
        for key, value in keys.items():
            if key not in known[group]:
                raise _bad(f"unknown configuration key {group}.{key}{_suggest(key, known[group])}")
            checked[key] = _value(f"{group}.{key}", known[group][key], value)
        out[group] = checked
    return out


def _value(name: str, default: Any, value: Any) -> Any:
    if isinstance(default, bool):
        if not isinstance(value, bool):
            raise _bad(f"configuration key {name} takes true or false, not {value!r}")
        return value
    if isinstance(default, float):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise _bad(f"configuration key {name} takes a number, not {value!r}")
        return float(value)
    if isinstance(default, int):
        if isinstance(value, bool):
            raise _bad(f"configuration key {name} takes an integer, not {value!r}")
        if isinstance(value, float):
            if not value.is_integer():
                raise _bad(f"configuration key {name} takes an integer, not {value!r}")
            return int(value)
        if isinstance(value, int) or (isinstance(value, str) and name in _NAMED_KEYS):
            return value
        raise _bad(f"configuration key {name} takes an integer, not {value!r}")
    if isinstance(default, str):
        if not isinstance(value, str):
            raise _bad(f"configuration key {name} takes a text, not {value!r}")
        return value
    return value


# ffmpeg's scale flags the engine takes for output_interpolation, and the
# names other readers use for two of them.
INTERPOLATIONS = ("neighbor", "fast_bilinear", "bilinear", "bicubic", "area", "lanczos", "gauss", "spline")
_INTERPOLATION_ALIASES = {"nearest": "neighbor"}


def _invalid(message: str) -> InvalidError:
    return InvalidError(message, code=E_INVALID, text="invalid argument")


def output_config(video_format: str, width: Optional[int] = None, height: Optional[int] = None,
                  interpolation: str = "bilinear") -> Dict[str, Any]:
    """The "video" keys that make the engine hand out ``video_format`` at the
    size asked for: its output keys, and the resize keys when a side is given
    (None or 0 keeps the picture's own; one side alone keeps the aspect)."""
    if video_format not in _FORMAT_KEYS:
        raise _invalid(f"video_format must be one of {', '.join(VIDEO_FORMATS)}, not {video_format!r}")
    video: Dict[str, Any] = dict(zip(_OUTPUT_KEYS, _FORMAT_KEYS[video_format]))
    sides = []
    for name, side in (("width", width), ("height", height)):
        try:
            value = 0 if side is None else operator.index(side)
        except TypeError:
            value = -1
        if isinstance(side, bool) or value < 0:
            raise _invalid(f"{name} must be a positive integer or None, not {side!r}")
        sides.append(value)
    flag = _INTERPOLATION_ALIASES.get(interpolation, interpolation)
    if flag not in INTERPOLATIONS:
        raise _invalid(f"interpolation must be one of nearest, {', '.join(INTERPOLATIONS)}, not {interpolation!r}")
    if any(sides):
        video.update(output_width=sides[0], output_height=sides[1], output_interpolation=flag)
    return video


def scaled_size(width: int, height: int, out_width: int, out_height: int) -> "tuple[int, int]":
    """The size a picture of width x height is resized to for the output
    keys (0: the picture's own; one side 0 keeps the aspect, rounded as
    ffmpeg's scale filter rounds W:-1 and -1:H)."""
    if out_width and out_height:
        return out_width, out_height
    if out_width:
        return out_width, max(1, (out_width * height + width // 2) // width)
    if out_height:
        return max(1, (out_height * width + height // 2) // height), out_height
    return width, height


def with_untrusted(config: ConfigLike) -> Dict[str, Any]:
    """UNTRUSTED with the groups of ``config`` over it: a key the caller gives
    wins over the preset's."""
    merged: Dict[str, Any] = copy.deepcopy(UNTRUSTED)
    for group, keys in parse(config).items():
        if isinstance(keys, dict) and isinstance(merged.get(group), dict):
            merged[group].update(keys)
        else:
            merged[group] = keys  # check() tells what is wrong with it
    return merged


def _text(checked: Dict[str, Any]) -> str:
    # What the engine reads: compact ASCII JSON (every other character
    # escaped), no NaN or infinity; check() let only JSON values through.
    return json.dumps(checked, separators=(",", ":"), ensure_ascii=True, allow_nan=False)


def build(config: ConfigLike, video_format: str, output: Optional[Dict[str, Any]] = None) -> str:
    """The JSON text to open with: the checked configuration, with the
    output keys of ``video_format`` (or the keys ``output`` gives, made by
    output_config()), which win over any given."""
    output = output_config(video_format) if output is None else output
    checked = check(parse(config))
    # The output keys are checked too: an engine without the resize keys
    # refuses a size instead of ignoring it.
    checked.setdefault("video", {}).update(check({"video": output})["video"])
    return _text(checked)


def text_for_set(config: ConfigLike, video_format: str) -> str:
    """The JSON text for Engine.set_config: checked, and keeping the output
    keys of the engine's ``video_format``, which the package's arrays rely on."""
    checked = check(parse(config))
    video = checked.get("video", {})
    for key, allowed in output_config(video_format).items():
        if key in video and video[key] != allowed:
            raise _bad(f"configuration key video.{key} is set by video_format ({video_format!r}); "
                       "open another engine for another layout")
    return _text(checked)
