"""Error classes, codes and texts."""

from __future__ import annotations

import io
import time

import pytest

import vorn


@pytest.mark.parametrize("cls,code,builtin", [
    (vorn.TransportError, vorn.E_TRANSPORT, TimeoutError),
    (vorn.NotFoundError, vorn.E_NOT_FOUND, LookupError),
    (vorn.InvalidError, vorn.E_INVALID, ValueError),
    (vorn.NoMemoryError, vorn.E_NOMEM, MemoryError),
    (vorn.IoError, vorn.E_IO, OSError),
    (vorn.ContainerError, vorn.E_CONTAINER, None),
    (vorn.StateError, vorn.E_STATE, None),
    (vorn.ClosedError, vorn.E_CLOSED, None),
])
def test_each_result_code_has_its_class(cls, code, builtin):
    error = cls("what happened", code=code, text="engine text")
    assert isinstance(error, vorn.Error)
    if builtin:
        assert isinstance(error, builtin)
    assert (str(error), error.code, error.text) == ("what happened", code, "engine text")


def test_a_missing_file(tmp_path):
    missing = tmp_path / "missing.mkv"
    with pytest.raises(vorn.NotFoundError) as caught:
        vorn.open(missing)
    assert isinstance(caught.value, LookupError)
    assert caught.value.code == vorn.E_NOT_FOUND
    assert str(caught.value) == f"cannot open {missing}: no such file"


@pytest.mark.parametrize("content,text", [
    (b"", "the file is empty"),
    (bytes(range(256)) * 64, "not a media source FFmpeg can open"),
])
def test_a_file_that_is_not_media(tmp_path, content, text):
    path = tmp_path / "thing.dat"
    path.write_bytes(content)
    with pytest.raises(vorn.ContainerError) as caught:
        vorn.open(path)
    assert caught.value.code == vorn.E_CONTAINER and caught.value.text == text
    assert str(caught.value) == f"cannot open {path}: {text}"


def test_a_directory(tmp_path):
    with pytest.raises(vorn.IoError, match="is a directory"):
        vorn.open(tmp_path)


def test_bytes_that_are_not_media(not_media):
    with pytest.raises(vorn.ContainerError, match="not a media source FFmpeg can open"):
        vorn.open(io.BytesIO(not_media.read_bytes()))


@pytest.mark.parametrize("config,message", [
    ('{"video": {', "bad config json at offset 11: Expecting property name enclosed in double quotes"),
    ("[1, 2]", "bad config json: the text is not an object"),
    ('{"general": {"open_timeout_ms": NaN}}', "bad config json: NaN is not JSON"),
    ({"vidoe": {}}, "unknown configuration group 'vidoe' (did you mean 'video'?)"),
    ({"video": {"max_decoder_thread": 2}}, "unknown configuration key video.max_decoder_thread "
                                          "(did you mean 'max_decoder_threads'?)"),
    ({"video": {"max_decoder_threads": 1.5}}, "configuration key video.max_decoder_threads takes an integer"),
    ({"audio": {"downmix_to_stereo": 1}}, "configuration key audio.downmix_to_stereo takes true or false"),
    ({"video": 3}, "configuration group 'video' must be an object"),
])
def test_a_bad_configuration(av_mkv, config, message):
    with pytest.raises(vorn.InvalidError) as caught:
        vorn.open(av_mkv, config=config)
    assert str(caught.value).startswith(message)
    assert caught.value.code == vorn.E_INVALID and caught.value.text == "bad config json"


def test_configuration_numbers_reach_the_engine_as_it_reads_them(av_mkv):
    config = {"video": {"max_decoder_threads": 2.0, "frames_per_second_override": 30},
              "general": {"open_timeout_ms": "1500"}}
    with pytest.raises(vorn.InvalidError, match="general.open_timeout_ms takes an integer"):
        vorn.open(av_mkv, config=config)
    with vorn.open(av_mkv, config=dict(config, general={"open_timeout_ms": 1500.0})) as engine:
        held = engine.config["video"]
        assert (held["max_decoder_threads"], held["frames_per_second_override"]) == (2, 30.0)
        assert engine.fps == 30.0
        assert engine.config["general"]["open_timeout_ms"] == 1500
    with vorn.open(av_mkv, config={"video": {"decoder_mode": "software"}}) as engine:
        assert engine.config["video"]["decoder_mode"] == 2


def test_a_bad_video_format(av_mkv):
    with pytest.raises(vorn.InvalidError, match="video_format must be one of nv12, iyuv, p010, bgra, rgb"):
        vorn.open(av_mkv, video_format="yuyv")


def test_engine_failures_carry_the_engines_text(av_mkv):
    with vorn.open(av_mkv) as engine:
        with pytest.raises(vorn.NotFoundError) as caught:
            next(iter(engine.frames(stream=9)))
        assert caught.value.text == "stream 9"
        assert str(caught.value) == "next frame of stream 9: stream 9"
        with pytest.raises(vorn.NotFoundError, match="select: stream 1 is not a video stream"):
            engine.select("video", 1)
        with pytest.raises(vorn.InvalidError, match="not a video stream"):
            next(iter(engine.frames(stream=1)))
        with pytest.raises(vorn.InvalidError, match="unknown pixel format|invalid argument"):
            engine.framemd5(pix_fmt="no_such_format")
    with pytest.raises(vorn.ClosedError, match="the engine is closed"):
        next(iter(engine.frames()))
    with pytest.raises(vorn.ClosedError):
        engine.seek(1.0)


def test_a_stalled_source_is_a_timeout(av_mkv):
    class Stalling(io.BytesIO):
        stall = False

        def readinto(self, buffer):
            if self.stall:
                time.sleep(0.02)
            return super().readinto(buffer)

    source = Stalling(av_mkv.read_bytes())
    with vorn.open(source, config={"general": {"file_stream_read_size": 1024}}) as engine:
        engine.timeout = 0.001
        source.stall = True
        with pytest.raises(vorn.TransportError) as caught:
            for _ in engine.frames():
                pass
    assert isinstance(caught.value, TimeoutError)
    assert caught.value.text == "operation deadline exceeded"


def test_combine_names_what_is_missing(tmp_path, av_mkv):
    with pytest.raises(vorn.NotFoundError, match="no such file"):
        vorn.combine(tmp_path / "none.m4a", av_mkv, tmp_path / "out.mkv")
