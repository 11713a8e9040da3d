"""Clips for the package's tests, made with the ffmpeg tool, and the answers
of FFmpeg's own tools to compare with.

The clips are small and deterministic (lavfi sources, -bitexact) and are kept
in $VORN_PY_MEDIA (CTest points it into the build tree), so that a rerun makes
none of them again; without it they go to a temporary directory.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
import subprocess
from pathlib import Path
from typing import Dict, List

import pytest

SUBS_SRT = """1
00:00:00,200 --> 00:00:00,900
Hello "quoted" world

2
00:00:01,000 --> 00:00:01,800
Second line
on two rows

3
00:00:02,100 --> 00:00:02,600
<i>Last</i> one
"""

# (start, end, plain text) of SUBS_SRT, as a player shows them.
SUBS_CUES = [
    (0.2, 0.9, 'Hello "quoted" world'),
    (1.0, 1.8, "Second line\non two rows"),
    (2.1, 2.6, "Last one"),
]


def run(*args: str) -> bytes:
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def ffmpeg(*args: str) -> bytes:
    return run("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args)


def framemd5s(path: Path, *options: str, stream: str = "0:v:0") -> List[str]:
    """The MD5 column of `ffmpeg -f framemd5` for one stream (the first video
    stream unless told)."""
    text = ffmpeg("-i", str(path), "-map", stream, *options, "-f", "framemd5", "-").decode()
    return [line.rsplit(",", 1)[1].strip() for line in text.splitlines() if line and not line.startswith("#")]


def s16le(path: Path, *options: str) -> bytes:
    """The first audio stream decoded to interleaved signed 16-bit."""
    return ffmpeg("-i", str(path), "-map", "0:a:0", *options, "-f", "s16le", "-")


def probe_frames(path: Path, kind: str = "v") -> List[Dict[str, str]]:
    out = run("ffprobe", "-v", "error", "-select_streams", f"{kind}:0", "-show_frames", "-of", "json", str(path))
    return json.loads(out)["frames"]


def probe_packets(path: Path, stream: int) -> List[Dict[str, str]]:
    out = run("ffprobe", "-v", "error", "-select_streams", str(stream), "-show_packets", "-of", "json", str(path))
    return json.loads(out)["packets"]


def clock_zero(path: Path) -> float:
    """Where the engine's clock starts in the file: the first video stream's
    start time (its times are given from there)."""
    video = [s for s in probe_streams(path) if s["codec_type"] == "video"]
    return float(video[0]["start_time"]) if video else 0.0


def probe_streams(path: Path) -> List[Dict[str, str]]:
    out = run("ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path))
    return json.loads(out)["streams"]


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


# ---- PGS: bitmap cues without an encoder ------------------------------------------

def _segment(kind: int, pts90k: int, payload: bytes) -> bytes:
    return b"PG" + struct.pack(">IIBH", pts90k, 0, kind, len(payload)) + payload


def _rle(indices: List[List[int]]) -> bytes:
    out = bytearray()
    for row in indices:
        x = 0
        while x < len(row):
            c, run_ = row[x], 1
            while x + run_ < len(row) and row[x + run_] == c and run_ < 63:
                run_ += 1
            if c == 0:
                out += bytes([0, run_])
            elif run_ < 3:
                out += bytes([c]) * run_
            else:
                out += bytes([0, 0x80 | run_, c])
            x += run_
        out += b"\0\0"
    return bytes(out)


def pgs_display_set(pts90k: int, indices: List[List[int]] | None, palette: List[tuple]) -> bytes:
    """One display set: the object `indices` (rows of palette indices) at 0, 0
    on a 320x240 screen with `palette` entries (Y, Cr, Cb, A); None clears."""
    pcs = struct.pack(">HHBHBBBB", 320, 240, 0x10, 0, 0x80 if indices else 0, 0, 0, 1 if indices else 0)
    if indices:
        pcs += struct.pack(">HBBHH", 0, 0, 0, 0, 0)
    h = len(indices) if indices else 240
    w = len(indices[0]) if indices else 320
    wds = struct.pack(">BBHHHH", 1, 0, 0, 0, w, h)
    out = _segment(0x16, pts90k, pcs) + _segment(0x17, pts90k, wds)
    if indices:
        pds = bytes([0, 0]) + b"".join(bytes([i, *entry]) for i, entry in enumerate(palette))
        rle = _rle(indices)
        ods = struct.pack(">HBB", 0, 0, 0xC0) + (len(rle) + 4).to_bytes(3, "big") + struct.pack(">HH", w, h) + rle
        out += _segment(0x14, pts90k, pds) + _segment(0x15, pts90k, ods)
    return out + _segment(0x80, pts90k, b"")


# Grey entries (Cr = Cb = 128) decode to the same RGB under either matrix:
# (Y - 16) * 255 / 219, so these give 0x00, 0x55, 0xAA, 0xFF.
PGS_PALETTE = [(16, 128, 128, 0), (89, 128, 128, 255), (162, 128, 128, 255), (235, 128, 128, 255)]
PGS_GREYS = [0x00, 0x55, 0xAA, 0xFF]


def pgs_object(width: int, height: int) -> List[List[int]]:
    return [[(x // 3 + y) % 4 for x in range(width)] for y in range(height)]


# ---- the clips ----------------------------------------------------------------------

class Media:
    def __init__(self, root: Path) -> None:
        self.root = root
        root.mkdir(parents=True, exist_ok=True)

    # The test files run as processes of their own over one cache: each file
    # is made under a name of this process and renamed into place, so that
    # none reads one half written (the clips are deterministic: whichever
    # rename comes last puts the same bytes there).
    def _tmp(self, name: str) -> Path:
        return self.root / f"tmp.{os.getpid()}.{name}"

    def clip(self, name: str, *args: str) -> Path:
        out = self.root / name
        if not out.exists() or out.stat().st_size == 0:
            tmp = self._tmp(name)
            ffmpeg(*args, str(tmp))
            tmp.replace(out)
        return out

    def text(self, name: str, body: str) -> Path:
        out = self.root / name
        if not out.exists() or out.read_text() != body:
            tmp = self._tmp(name)
            tmp.write_text(body)
            tmp.replace(out)
        return out

    def binary(self, name: str, body: bytes) -> Path:
        out = self.root / name
        if not out.exists() or out.read_bytes() != body:
            tmp = self._tmp(name)
            tmp.write_bytes(body)
            tmp.replace(out)
        return out


@pytest.fixture(scope="session")
def media(tmp_path_factory: pytest.TempPathFactory) -> Media:
    root = os.environ.get("VORN_PY_MEDIA")
    return Media(Path(root) if root else tmp_path_factory.mktemp("media"))


@pytest.fixture(scope="session")
def subs_srt(media: Media) -> Path:
    return media.text("subs.srt", SUBS_SRT)


@pytest.fixture(scope="session")
def av_mkv(media: Media, subs_srt: Path) -> Path:
    """3 s of 320x240 H.264 at 25 fps (a key frame each second), AAC stereo
    at 48 kHz and the SRT track."""
    return media.clip("av.mkv", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3",
                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-i", str(subs_srt),
                      "-map", "0:v", "-map", "1:a", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast",
                      "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-c:s", "srt",
                      "-metadata:s:s:0", "language=eng", "-bitexact")


@pytest.fixture(scope="session")
def av_mp4(media: Media) -> Path:
    """2 s of 320x240 H.264 with B-frames and AAC, index in front."""
    return media.clip("av.mp4", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                      "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=2",
                      "-c:v", "libx264", "-preset", "veryfast", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p",
                      "-c:a", "aac", "-ac", "2", "-movflags", "+faststart", "-bitexact")


@pytest.fixture(scope="session")
def odd_mkv(media: Media) -> Path:
    """1 s of 322x182 H.264: a size that is not a multiple of 4."""
    return media.clip("odd.mkv", "-f", "lavfi", "-i", "testsrc2=size=322x182:rate=25:duration=1",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bitexact")


@pytest.fixture(scope="session", params=["720x576", "724x580", "1280x720"])
def large_mkv(media: Media, request: pytest.FixtureRequest) -> Path:
    """A few frames large enough (over 1 MiB as BGRA and RGB; 1280x720 in
    every layout) for the copies that bypass the caches and those made in
    bands of rows by several threads: rows without padding (720, 1280) and
    with (724)."""
    size = request.param
    return media.clip(f"large_{size}.mkv", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration=0.4",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bitexact")


@pytest.fixture(scope="session")
def ten_bit_mkv(media: Media) -> Path:
    """1 s of 320x240 10-bit 4:2:0 H.264."""
    return media.clip("ten.mkv", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-bitexact")


@pytest.fixture(scope="session")
def clips4(media: Media) -> List[Path]:
    """Four different 2 s 320x240 clips, for four threads at once."""
    sources = ["testsrc2", "testsrc", "smptebars", "rgbtestsrc"]
    return [media.clip(f"four_{i}.mkv", "-f", "lavfi", "-i", f"{src}=size=320x240:rate=25:duration=2",
                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bitexact")
            for i, src in enumerate(sources)]


@pytest.fixture(scope="session")
def pgs_sup(media: Media) -> Path:
    """Two bitmap cues: 30x12 at 0.5 s (cleared at 1.5 s) and 12x6 at 2 s."""
    sets = [pgs_display_set(45000, pgs_object(30, 12), PGS_PALETTE),
            pgs_display_set(135000, None, PGS_PALETTE),
            pgs_display_set(180000, pgs_object(12, 6), PGS_PALETTE)]
    return media.binary("cues.sup", b"".join(sets))


@pytest.fixture(scope="session")
def not_media(media: Media) -> Path:
    return media.binary("not_media.dat", bytes(range(256)) * 64)


@pytest.fixture(scope="session", params=["h264", "hevc"])
def threaded_clip(media: Media, request: pytest.FixtureRequest) -> Path:
    """5 s of 640x360 at 25 fps, H.264 or HEVC: decoded with frame threads,
    and long enough that they are busy when a reader past frame 100 closes."""
    codec = {"h264": ["libx264"], "hevc": ["libx265", "-x265-params", "log-level=error"]}[request.param]
    return media.clip(f"threaded_{request.param}.mp4", "-f", "lavfi", "-i",
                      "testsrc2=size=640x360:rate=25:duration=5", "-c:v", *codec, "-preset", "ultrafast",
                      "-pix_fmt", "yuv420p", "-bitexact")


@pytest.fixture(scope="session")
def attachment_mkv(media: Media) -> Path:
    """1 s of H.264 with a text attachment: FFmpeg warns on every open that it
    could not find the attachment's codec parameters."""
    note = media.text("note.txt", "an attached note\n")
    return media.clip("attached.mkv", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-attach", str(note),
                      "-metadata:s:t", "mimetype=text/plain", "-bitexact")


@pytest.fixture(scope="session")
def audio_clips(media: Media) -> Dict[str, Path]:
    """3 s of 16-bit PCM: mono at 44.1 kHz, stereo and 5.1 at 48 kHz (a tone
    per channel); and 3 s of stereo AAC at 48 kHz."""
    def tones(name: str, rate: int, channels: int, *codec: str) -> Path:
        inputs: List[str] = []
        for c in range(channels):
            inputs += ["-f", "lavfi", "-i", f"sine=frequency={220 * (c + 2)}:sample_rate={rate}:duration=3"]
        merge = "".join(f"[{c}]" for c in range(channels)) + f"amerge=inputs={channels}" if channels > 1 else "anull"
        return media.clip(name, *inputs, "-filter_complex", merge, *codec, "-bitexact")
    return {
        "mono": tones("mono.wav", 44100, 1, "-c:a", "pcm_s16le"),
        "stereo": tones("stereo.wav", 48000, 2, "-c:a", "pcm_s16le"),
        "5.1": tones("surround.wav", 48000, 6, "-c:a", "pcm_s16le"),
        # Without noise substitution, whose noise would differ after a seek.
        "aac": tones("stereo.m4a", 48000, 2, "-c:a", "aac", "-aac_pns", "0"),
    }
