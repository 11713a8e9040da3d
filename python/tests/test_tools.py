"""Packets, the play loop, grabs, checksum reports and combining."""

from __future__ import annotations

import numpy as np
import pytest

import vorn
from conftest import SUBS_CUES, clock_zero, ffmpeg, framemd5s, md5, probe_frames, probe_packets, probe_streams, s16le


@pytest.mark.parametrize("clip,stream", [("av_mkv", 0), ("av_mkv", 1), ("av_mp4", 0)])
def test_packets_are_the_demuxers(request, clip, stream):
    path = request.getfixturevalue(clip)
    expected = probe_packets(path, stream)
    zero = clock_zero(path)
    with vorn.open(path) as engine:
        packets = list(engine.packets(stream))
    assert len(packets) == len(expected)
    assert sorted(round(p.pts, 6) for p in packets) == sorted(round(float(e["pts_time"]) - zero, 6) for e in expected)
    assert [p.key for p in packets] == ["K" in e["flags"] for e in expected]
    assert all(p.stream == stream and isinstance(p.data, bytes) and len(p) == len(p.data) for p in packets)
    if stream == 1:
        assert [len(p.data) for p in packets] == [int(e["size"]) for e in expected]


def test_video_packets_decode_to_the_sources_frames(av_mp4, tmp_path):
    with vorn.open(av_mp4) as engine:
        (tmp_path / "out.h264").write_bytes(b"".join(p.data for p in engine.packets()))
    assert framemd5s(tmp_path / "out.h264") == framemd5s(av_mp4)


def test_frames_after_a_packet_scan_and_a_seek(av_mkv):
    hashes = framemd5s(av_mkv, "-pix_fmt", "nv12", "-sws_flags", "bilinear")
    with vorn.open(av_mkv) as engine:
        keys = [p.pts for p in engine.packets() if p.key]
        assert keys == [0.0, 1.0, 2.0]
        engine.seek(1.4)
        got = [md5(f.array.tobytes()) for f in engine.frames()]
    assert got == hashes[35:]


def test_play_gives_every_frame_sample_and_cue_in_order(av_mkv):
    frames, audio, cues, order = [], [], [], []
    with vorn.open(av_mkv, video_format="bgra") as engine:
        for item in engine.play():
            if isinstance(item, vorn.Frame):
                frames.append(md5(item.array.tobytes()))
                order.append(item.pts)
            elif isinstance(item, vorn.AudioFrame):
                audio.append(item.array.copy())
                order.append(item.pts)
            else:
                cues.append((round(item.start, 3), round(item.end, 3), item.text))
                # A cue comes once playback reached its start.
                assert max(order) >= item.start - 0.05
        assert sum(engine.dropped_packets(s.index) for s in engine.streams) == 0
    assert frames == framemd5s(av_mkv, "-pix_fmt", "bgra", "-sws_flags", "bilinear")
    assert np.concatenate(audio).tobytes() == s16le(av_mkv)
    assert cues == SUBS_CUES


def test_play_with_an_external_track(av_mp4, subs_srt):
    with vorn.open(av_mp4) as engine:
        engine.add_subtitles(subs_srt)
        items = list(engine.play())
    cues = [i for i in items if isinstance(i, vorn.Cue)]
    assert [(round(c.start, 3), round(c.end, 3), c.text) for c in cues] == SUBS_CUES
    assert sum(isinstance(i, vorn.Frame) for i in items) == len(probe_frames(av_mp4))


@pytest.mark.parametrize("seconds", [0.0, 1.02, 2.5])
def test_grab_is_the_frame_shown_then(av_mkv, seconds):
    with vorn.open(av_mkv, video_format="bgra") as engine:
        pictures = {round(f.pts, 3): f.array for f in engine.frames()}
        shown = max(t for t in pictures if t <= seconds + 1e-9)
        grabbed = engine.grab(seconds)
        assert grabbed.shape == (240, 320, 4) and grabbed.flags.c_contiguous
        assert np.array_equal(grabbed, pictures[shown])
        assert engine.grab(10.0) is None


def test_grab_to_file(av_mkv, tmp_path):
    with vorn.open(av_mkv) as engine:
        assert engine.grab_to_file(tmp_path / "shot.bmp", 1.0)
        assert not engine.grab_to_file(tmp_path / "none.png", 10.0)
    decoded = ffmpeg("-i", str(tmp_path / "shot.bmp"), "-f", "rawvideo", "-pix_fmt", "bgra", "-")
    with vorn.open(av_mkv) as engine:
        assert decoded == engine.grab(1.0).tobytes()
    assert not (tmp_path / "none.png").exists()


@pytest.mark.parametrize("pix_fmt,options", [(None, []), ("rgb24", ["-pix_fmt", "rgb24"])])
def test_framemd5_report(av_mp4, pix_fmt, options):
    with vorn.open(av_mp4) as engine:
        report = engine.framemd5(pix_fmt=pix_fmt)
    assert report.startswith("#format: frame checksums\n#version: 2\n")
    lines = [line for line in report.splitlines() if line and not line.startswith("#")]
    assert [line.rsplit(",", 1)[1].strip() for line in lines] == framemd5s(av_mp4, *options)


def test_combine(av_mkv, av_mp4, tmp_path):
    out = tmp_path / "both.mkv"
    vorn.combine(av_mkv, av_mp4, out)  # the audio of the first, the video of the second
    streams = probe_streams(out)
    assert [(s["codec_type"], s["codec_name"]) for s in streams] == [("video", "h264"), ("audio", "aac")]
    # The packets are the inputs' own, unchanged.
    assert framemd5s(out, "-c", "copy") == framemd5s(av_mp4, "-c", "copy")
    assert framemd5s(out, "-c", "copy", stream="0:a:0") == framemd5s(av_mkv, "-c", "copy", stream="0:a:0")


def test_information(av_mkv):
    with vorn.open(av_mkv, config={"video": {"max_decoder_threads": 1}}) as engine:
        info = engine.info
        assert info["selection"]["video"] == engine.video_stream == 0
        assert [(s.index, s.kind, s.codec, s.language) for s in engine.streams] == [
            (0, "video", "h264", ""), (1, "audio", "aac", ""), (2, "subtitle", "subrip", "eng")]
        assert engine.streams[1].channels == 2 and engine.streams[1].sample_rate == 48000
        assert (engine.width, engine.height, engine.fps, engine.frame_shape) == (320, 240, 25.0, (360, 320))
        assert engine.duration == pytest.approx(3.0, abs=0.05)
        assert engine.config["video"]["max_decoder_threads"] == 1
        assert engine.select("audio", None) is None and engine.audio_stream is None
        assert engine.select("audio", 1) == 1
        assert vorn.default_config()["video"]["max_decoder_threads"] == 0
    assert vorn.version() == vorn.__version__ == "1.0.0"
    assert vorn.codec_supported("h264") and not vorn.codec_supported("no-such-codec")


def test_texts_that_are_not_utf8(media):
    """A Latin-1 container and stream title: the information holds ffprobe's
    U+FFFD, the stream list Python's own replacement, and nothing raises."""
    latin = "caf\xe9".encode("latin-1")
    clip = media.root / "latin1.mkv"
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.2", "-metadata", b"title=" + latin, "-metadata:s:a:0", b"title=" + latin,
           "-c:a", "pcm_s16le", str(clip))
    with vorn.open(clip) as engine:
        assert engine.info["format"]["title"] == "caf\ufffd"
        assert engine.streams[0].title == "caf\ufffd"
