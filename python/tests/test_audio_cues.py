"""Audio against `ffmpeg -f s16le`, cues against the track they came from."""

from __future__ import annotations

import io

import numpy as np
import pytest

import vorn
from conftest import PGS_GREYS, SUBS_CUES, pgs_object, s16le


@pytest.mark.parametrize("clip", ["av_mkv", "av_mp4"])
@pytest.mark.parametrize("view", [False, True], ids=["owned", "view"])
def test_audio_samples_are_ffmpegs(request, clip, view):
    path = request.getfixturevalue(clip)
    expected = np.frombuffer(s16le(path), dtype=np.int16).reshape(-1, 2)
    with vorn.open(path) as engine:
        rate = engine.streams[engine.audio_stream].sample_rate
        blocks = []
        for a in engine.audio(view=view):
            assert a.array.dtype == np.int16 and a.array.shape == (a.samples, 2)
            assert (a.rate, a.channels, a.is_view) == (rate, 2, view)
            blocks.append(np.array(a.array))  # a copy, so a view may go
    assert np.array_equal(np.concatenate(blocks), expected)


def test_audio_times_follow_the_samples(av_mkv):
    with vorn.open(av_mkv) as engine:
        blocks = list(engine.audio())
    assert blocks[0].pts == pytest.approx(0.0, abs=0.03)
    for before, after in zip(blocks, blocks[1:]):
        assert after.pts == pytest.approx(before.pts + before.samples / before.rate, abs=1e-3)
        assert before.duration == pytest.approx(before.samples / before.rate, abs=1e-3)


def _texts(cues):
    return [(round(c.start, 3), round(c.end, 3), c.text) for c in cues]


def test_cues_of_a_container_track(av_mkv):
    with vorn.open(av_mkv) as engine:
        track = engine.subtitle_stream
        cues = list(engine.cues())
    assert track == 2
    assert _texts(cues) == SUBS_CUES
    assert all(c.kind == "text" and c.stream == 2 and c.image is None for c in cues)
    assert cues[2].ass.endswith("{\\i1}Last{\\i0} one")
    assert cues[0].data == b'Hello "quoted" world'


@pytest.mark.parametrize("how", ["path", "file"])
def test_cues_of_an_external_track(av_mp4, subs_srt, how):
    with vorn.open(av_mp4) as engine:
        source = subs_srt if how == "path" else io.BytesIO(subs_srt.read_bytes())
        track = vorn.add_subtitles(engine, source, language="fre")
        assert engine.subtitle_stream == track
        assert engine.field(track, "language") == "fre"
        cues = list(engine.cues())
    assert _texts(cues) == SUBS_CUES
    assert {c.stream for c in cues} == {track}


def test_bitmap_cues_as_rgba(av_mp4, pgs_sup):
    with vorn.open(av_mp4) as engine:
        engine.add_subtitles(pgs_sup)
        cues = [c for c in engine.cues() if c.width > 0]
    assert [(c.kind, round(c.start, 3), c.width, c.height) for c in cues] == [
        ("bitmap", 0.5, 30, 12), ("bitmap", 2.0, 12, 6)]
    for cue in cues:
        indices = np.array(pgs_object(cue.width, cue.height), dtype=np.uint8)
        assert cue.data == indices.tobytes()
        grey = np.array(PGS_GREYS, dtype=np.uint8)[indices]
        alpha = np.where(indices == 0, 0, 255).astype(np.uint8)
        assert cue.image.shape == (cue.height, cue.width, 4) and cue.image.dtype == np.uint8
        assert np.array_equal(cue.image, np.stack([grey, grey, grey, alpha], axis=-1))
