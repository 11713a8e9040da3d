"""Uploads from strangers through the package: a playlist reaching a file
beside its folder, by default and with untrusted=True for vorn.open and
VideoReader, and the preset kept alike with the engine's constant."""

import json
import re
from pathlib import Path

import pytest

import vorn
from vorn import _config
from vorn.reader import VideoReader

from conftest import ffmpeg


def _playlist(segment: str) -> str:
    return ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n"
            f"{segment}\n#EXT-X-ENDLIST\n")


@pytest.fixture(scope="module")
def uploads(tmp_path_factory):
    root = tmp_path_factory.mktemp("uploads")
    (root / "userA").mkdir()
    (root / "userB").mkdir()
    secret = root / "userA" / "secret.ts"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264", "-preset",
           "ultrafast", "-bitexact", str(secret))
    (root / "userB" / "sib.ts").write_bytes(secret.read_bytes())
    (root / "userB" / "up.m3u8").write_text(_playlist("../userA/secret.ts"))
    (root / "userB" / "up.mp4").write_text(_playlist(str(secret)))
    (root / "userB" / "sib.m3u8").write_text(_playlist("sib.ts"))
    return root / "userB"


@pytest.mark.parametrize("name", ["up.m3u8", "up.mp4"])
def test_a_playlist_does_not_leave_its_folder(uploads, name):
    with pytest.raises(vorn.ContainerError):
        vorn.open(str(uploads / name))
    with vorn.open(str(uploads / name), config={"general": {"nested_open": "any"}}) as engine:
        assert engine.width == 160


def test_untrusted_refuses_playlists_and_opens_plain_files(uploads):
    with vorn.open(str(uploads / "sib.m3u8")) as engine:  # inside the folder: allowed by default
        assert engine.width == 160
    with pytest.raises(vorn.ContainerError):
        vorn.open(str(uploads / "sib.m3u8"), untrusted=True)
    with pytest.raises(vorn.ContainerError):
        VideoReader(str(uploads / "sib.m3u8"), untrusted=True)
    with vorn.open(str(uploads / "sib.ts"), untrusted=True) as engine:
        assert engine.config["general"]["nested_open"] == "none"
        assert engine.config["general"]["max_streams"] == 64
    with VideoReader(str(uploads / "sib.ts"), untrusted=True) as reader:
        assert len(reader) == 25
        assert reader.options["untrusted"] is True


def test_the_callers_keys_win_over_the_preset(uploads):
    config = {"general": {"max_streams": 8}}
    with vorn.open(str(uploads / "sib.ts"), config=config, untrusted=True) as engine:
        assert engine.config["general"]["max_streams"] == 8
        assert engine.config["general"]["protocol_whitelist"] == "file"


def test_the_preset_is_the_engines():
    header = Path(__file__).resolve().parents[2] / "include" / "vorn.h"
    body = re.search(r"#define VORN_CONFIG_UNTRUSTED(.*?)\n\n", header.read_text(), re.S).group(1)
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body)).encode().decode("unicode_escape")
    assert json.loads(text) == _config.UNTRUSTED


def test_the_new_keys_are_known_with_their_defaults():
    general = vorn.default_config()["general"]
    assert general["nested_open"] == "folder"
    assert general["allow_source_filters"] is True
    assert general["max_pixels"] == 0
