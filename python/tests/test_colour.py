"""RGB frames in the stream's own colours: "rgb" and "bgra" arrays of clips
tagged BT.709 at limited and at full range are the bytes of FFmpeg's own
bilinear conversion, which reads the matrix and range from the frames."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import vorn
from conftest import Media, framemd5s, md5

BT709 = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]


@pytest.fixture(scope="session", params=["tv", "pc"])
def bt709_mp4(media: Media, request: pytest.FixtureRequest) -> Path:
    """0.4 s of 640x360 H.264 tagged BT.709; full range decodes as yuvj420p."""
    rng = request.param
    pix_fmt = "yuvj420p" if rng == "pc" else "yuv420p"
    return media.clip(f"bt709_{rng}.mp4", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=0.4",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", pix_fmt, *BT709,
                      "-color_range", rng, "-bitexact")


@pytest.mark.parametrize("video_format,pix_fmt", [("rgb", "rgb24"), ("bgra", "bgra")])
def test_rgb_frames_follow_the_streams_matrix_and_range(bt709_mp4, video_format, pix_fmt):
    with vorn.open(bt709_mp4, video_format=video_format) as engine:
        hashes = [md5(np.ascontiguousarray(f.array).tobytes()) for f in engine.frames()]
    assert hashes == framemd5s(bt709_mp4, "-pix_fmt", pix_fmt, "-sws_flags", "bilinear")
