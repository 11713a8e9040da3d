"""Sources read through file objects: seekable and not, and ones that fail."""

from __future__ import annotations

import io

import pytest

import vorn
from conftest import framemd5s, md5, s16le


class ForwardOnly(io.RawIOBase):
    """A pipe-like object: readinto() and nothing to seek."""

    def __init__(self, data: bytes) -> None:
        self._data = memoryview(data)
        self._at = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        n = min(len(buffer), len(self._data) - self._at)
        buffer[:n] = self._data[self._at:self._at + n]
        self._at += n
        return n


class ReadOnly:
    """No readinto(), no seekable(): read() alone."""

    def __init__(self, data: bytes) -> None:
        self._file = io.BytesIO(data)

    def read(self, size: int) -> bytes:
        return self._file.read(size)


class Failing(io.BytesIO):
    """A seekable object whose reads fail after `good` calls."""

    def __init__(self, data: bytes, good: int) -> None:
        super().__init__(data)
        self.calls = 0
        self.good = good

    def readinto(self, buffer) -> int:
        self.calls += 1
        if self.calls > self.good:
            raise OSError(5, "the disk went away")
        return super().readinto(buffer)


def _sources(path):
    data = path.read_bytes()
    return {
        "open": lambda: open(path, "rb"),
        "bytesio": lambda: io.BytesIO(data),
        "forward": lambda: ForwardOnly(data),
        "read_only": lambda: ReadOnly(data),
    }


@pytest.mark.parametrize("kind", ["open", "bytesio", "forward", "read_only"])
def test_file_objects_give_the_frames_and_samples_of_the_path(av_mkv, kind):
    with vorn.open(_sources(av_mkv)[kind](), video_format="bgra") as engine:
        assert engine.duration == pytest.approx(3.0, abs=0.05)
        got = [md5(item.array.tobytes()) for item in engine.play() if isinstance(item, vorn.Frame)]
    assert got == framemd5s(av_mkv, "-pix_fmt", "bgra", "-sws_flags", "bilinear")


@pytest.mark.parametrize("kind", ["open", "bytesio"])
def test_a_seekable_file_object_seeks(av_mkv, kind):
    hashes = framemd5s(av_mkv, "-pix_fmt", "nv12", "-sws_flags", "bilinear")
    with vorn.open(_sources(av_mkv)[kind]()) as engine:
        engine.seek(2.0)
        assert [md5(f.array.tobytes()) for f in engine.frames()] == hashes[50:]
        engine.seek(0.4)
        assert md5(next(iter(engine.frames())).array.tobytes()) == hashes[10]


def test_a_forward_only_object_plays_audio_too(av_mkv):
    with vorn.open(ForwardOnly(av_mkv.read_bytes())) as engine:
        samples = b"".join(a.array.tobytes() for a in engine.audio())
    assert samples == s16le(av_mkv)


def test_a_file_objects_exception_is_the_cause(av_mkv):
    source = Failing(av_mkv.read_bytes(), good=10 ** 6)
    engine = vorn.open(source, config={"general": {"file_stream_read_size": 1024}})
    source.good = source.calls + 2  # reads fail from shortly after open
    with pytest.raises(vorn.IoError) as caught:
        for _ in engine.frames():
            pass
    assert caught.value.code == vorn.E_IO
    assert isinstance(caught.value.__cause__, OSError) and "the disk went away" in str(caught.value)
    assert "read()" in caught.value.text
    engine.close()


def test_a_file_object_that_fails_at_once_fails_the_open(av_mkv):
    with pytest.raises(vorn.IoError) as caught:
        vorn.open(Failing(av_mkv.read_bytes(), good=0))
    assert isinstance(caught.value.__cause__, OSError)
    assert str(caught.value).startswith("open: the file object's read() raised OSError")


def test_a_file_objects_name_helps_probing(subs_srt, av_mkv):
    with vorn.open(av_mkv) as engine:
        with open(subs_srt, "rb") as f:
            track = engine.add_subtitles(f)
        assert engine.field(track, "title") == str(subs_srt)
