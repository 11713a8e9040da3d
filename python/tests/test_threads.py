"""Engines on threads: separate engines in parallel, one engine one thread at a time."""

from __future__ import annotations

import io
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import vorn
from conftest import framemd5s, md5


@pytest.mark.parametrize("video_format,options", [
    ("nv12", ["-pix_fmt", "nv12", "-sws_flags", "bilinear"]),
    ("rgb", ["-pix_fmt", "rgb24", "-sws_flags", "bilinear"]),
])
def test_four_threads_decode_four_files_at_once(clips4, video_format, options):
    start = threading.Barrier(len(clips4))

    def decode(path):
        with vorn.open(path, video_format=video_format) as engine:
            start.wait()
            return [md5(f.array.tobytes()) for f in engine.frames()]

    with ThreadPoolExecutor(len(clips4)) as pool:
        got = list(pool.map(decode, clips4))
    assert got == [framemd5s(p, *options) for p in clips4]
    assert len({tuple(h) for h in got}) == len(clips4)


class Gate(io.BytesIO):
    """Reads wait at the gate once it is armed, with the GIL let go."""

    def __init__(self, data: bytes) -> None:
        super().__init__(data)
        self.armed = False
        self.entered = threading.Event()
        self.go = threading.Event()

    def readinto(self, buffer):
        if self.armed:
            self.entered.set()
            self.go.wait()
        return super().readinto(buffer)


def test_a_second_thread_on_a_busy_engine_gets_an_error(av_mkv):
    source = Gate(av_mkv.read_bytes())
    with vorn.open(source, config={"general": {"file_stream_read_size": 1024}}) as engine:
        source.armed = True
        result = {}

        def pull():
            result["frames"] = sum(1 for _ in engine.frames())

        worker = threading.Thread(target=pull)
        worker.start()
        assert source.entered.wait(30)  # the worker is inside the engine, in a read
        for call in (lambda: engine.seek(1.0), lambda: engine.info, lambda: next(iter(engine.audio()))):
            with pytest.raises(vorn.StateError, match="in use by another thread") as caught:
                call()
            assert caught.value.code == vorn.E_STATE
        source.armed = False
        source.go.set()
        worker.join()
        assert result["frames"] == 75


def test_a_callback_calling_its_own_engine_gets_an_error(av_mkv):
    class Meddling(io.BytesIO):
        engine = None

        def readinto(self, buffer):
            if self.engine is not None:
                self.engine.seek(0.0)
            return super().readinto(buffer)

    source = Meddling(av_mkv.read_bytes())
    with vorn.open(source, config={"general": {"file_stream_read_size": 1024}}) as engine:
        source.engine = engine
        with pytest.raises(vorn.IoError) as caught:
            for _ in engine.frames():
                pass
        assert isinstance(caught.value.__cause__, vorn.StateError)
