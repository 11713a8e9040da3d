"""vorn.AudioReader against ffmpeg's decoded bytes: whole reads, ranges cut
at sample precision, resampling and downmix through the engine's filter."""

import math
import pickle
import subprocess

import numpy as np
import pytest

import vorn
from conftest import ffmpeg, s16le

CHANNELS = {"mono": 1, "stereo": 2, "5.1": 6, "aac": 2}
RATES = {"mono": 44100, "stereo": 48000, "5.1": 48000, "aac": 48000}


def reference(path, channels, *options):
    return np.frombuffer(s16le(path, *options), dtype=np.int16).reshape(-1, channels).T


def engine_resampled(path, kind, rate, channels):
    """The engine's own 16-bit samples, resampled by ffmpeg: the reference
    for a source that does not decode to 16-bit samples."""
    raw = s16le(path)
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar", str(RATES[kind]),
                          "-ac", str(CHANNELS[kind]), "-i", "-", "-ar", str(rate), "-ac", str(channels),
                          "-f", "s16le", "-"], input=raw, capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.int16).reshape(-1, channels).T


@pytest.mark.parametrize("kind", sorted(CHANNELS))
def test_whole_read_is_ffmpegs(audio_clips, kind):
    path = audio_clips[kind]
    expected = reference(path, CHANNELS[kind])
    r = vorn.AudioReader(path, dtype="int16")
    m = r.metadata
    assert (m.sample_rate, m.channels, m.source_sample_rate, m.source_channels) == (
        RATES[kind], CHANNELS[kind], RATES[kind], CHANNELS[kind])
    assert m.codec == ("aac" if kind == "aac" else "pcm_s16le") and r.duration == pytest.approx(3.0, abs=0.03)
    got = r.get_all_samples()
    assert got.data.dtype == np.int16 and got.data.flags.c_contiguous and got.sample_rate == RATES[kind]
    assert np.array_equal(got.data, expected)
    assert got.pts_seconds == 0.0 and got.duration_seconds == expected.shape[1] / RATES[kind]
    floats = vorn.AudioReader(path).read()
    assert floats.dtype == np.float32 and np.array_equal(floats, expected.astype(np.float32) / 32768)


# (source, rate, channels): resampled, downmixed, or both.
CONVERSIONS = [("stereo", 16000, 1), ("5.1", 16000, 2), ("5.1", 48000, 2), ("mono", 16000, 1),
               ("stereo", 48000, 1), ("aac", 16000, 1)]


@pytest.mark.parametrize("kind, rate, channels", CONVERSIONS)
def test_resample_and_downmix_are_ffmpegs(audio_clips, kind, rate, channels):
    path = audio_clips[kind]
    if kind == "aac":
        expected = engine_resampled(path, kind, rate, channels)
    else:
        expected = reference(path, channels, "-ar", str(rate), "-ac", str(channels))
    r = vorn.AudioReader(path, sample_rate=rate, channels=channels, dtype="int16")
    assert (r.sample_rate, r.channels) == (rate, channels)
    got = r.read()
    # The resampler's delay stays in it at the end (the engine does not drain it).
    n = got.shape[1]
    assert got.shape[0] == channels and 0 <= expected.shape[1] - n <= (32 if rate != RATES[kind] else 0)
    assert np.array_equal(got, expected[:, :n])


@pytest.mark.parametrize("kind, rate", [("stereo", None), ("aac", None), ("5.1", 16000)])
def test_ranges_are_cut_at_sample_precision(audio_clips, kind, rate):
    path = audio_clips[kind]
    r = vorn.AudioReader(path, sample_rate=rate, dtype="int16")
    whole = vorn.AudioReader(path, sample_rate=rate, dtype="int16").read()
    rate = r.sample_rate
    # Forward, on from there, then backwards (a seek, or a new start).
    for start, stop in [(1.2345, 2.0), (2.0, 2.25), (2.5, 2.6), (0.3, 0.7011), (0.0, 0.1)]:
        got = r.get_samples_played_in(start, stop)
        first, end = math.ceil(start * rate - 1e-9), math.ceil(stop * rate - 1e-9)
        assert got.pts_seconds == pytest.approx(first / rate, abs=1e-7)
        assert got.data.shape == (r.channels, end - first)
        assert np.array_equal(got.data, whole[:, first:end]), (start, stop)
    tail = r.get_samples_played_in(2.9, None)
    assert np.array_equal(tail.data, whole[:, math.ceil(2.9 * rate - 1e-9):])
    past = r.get_samples_played_in(10.0, 11.0)
    assert past.data.shape == (r.channels, 0) and past.pts_seconds == 10.0


def test_reader_pickles_and_refuses_bad_options(audio_clips):
    r = vorn.AudioReader(audio_clips["stereo"], sample_rate=16000, channels=1)
    first = r.get_samples_played_in(0.5, 1.0)
    copy = pickle.loads(pickle.dumps(r))
    again = copy.get_samples_played_in(0.5, 1.0)
    assert np.array_equal(again.data, first.data) and again.pts_seconds == first.pts_seconds
    for bad in [dict(dtype="float64"), dict(sample_rate=0), dict(channels=9)]:
        with pytest.raises(ValueError):
            vorn.AudioReader(audio_clips["stereo"], **bad)
    with pytest.raises(ValueError):
        r.get_samples_played_in(2.0, 1.0)
