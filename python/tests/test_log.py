"""FFmpeg's log: errors only by default, VORN_FFMPEG_LOG, set_log_level and
the bridge into logging. The log is process-wide, so each case that prints
runs in a subprocess."""

import logging
import os
import subprocess
import sys

import pytest

import vorn

WARNING = "Could not find codec parameters for stream 1 (Attachment: none)"


def run(code, path, **env):
    full = dict(os.environ)
    full.pop("VORN_FFMPEG_LOG", None)
    full.update(env)
    return subprocess.run([sys.executable, "-c", "import sys, vorn\n" + code, str(path)], capture_output=True,
                          text=True, env=full, timeout=60, check=True)


OPEN = "vorn.open(sys.argv[1]).close()\n"


@pytest.mark.parametrize("env, code, printed", [
    ({}, OPEN, False),                                            # quiet by default
    ({"VORN_FFMPEG_LOG": "warning"}, OPEN, True),                 # the library's rule
    ({"VORN_FFMPEG_LOG": "24"}, OPEN, True),
    ({"VORN_FFMPEG_LOG": "quiet"}, "vorn.set_log_level('error')\n" + OPEN, False),
    ({}, "vorn.set_log_level('warning')\n" + OPEN, True),
    ({"VORN_FFMPEG_LOG": "warning"}, "vorn.set_log_level('quiet')\n" + OPEN, False),  # a later call stands
])
def test_what_ffmpeg_prints(attachment_mkv, env, code, printed):
    done = run(code, attachment_mkv, **env)
    assert (WARNING in done.stderr) == printed, done.stderr
    if not printed:
        assert done.stderr == ""


def test_levels_by_name_and_number():
    before = vorn.get_log_level()
    try:
        for name, number in [("quiet", -8), ("panic", 0), ("fatal", 8), ("error", 16), ("warning", 24),
                             ("info", 32), ("verbose", 40), ("debug", 48), ("trace", 56)]:
            vorn.set_log_level(name)
            assert vorn.get_log_level() == number
            vorn.set_log_level(number)
            assert vorn.get_log_level() == number
        vorn.set_log_level("WARNING")
        assert vorn.get_log_level() == 24
        for bad in ["loud", "", "1e3", 57, -9, True, None, 2.5]:
            with pytest.raises(ValueError):
                vorn.set_log_level(bad)
        assert vorn.get_log_level() == 24
    finally:
        vorn.set_log_level(before)


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


def test_bridge_hands_whole_lines_to_the_logger(attachment_mkv):
    before = vorn.get_log_level()
    logger = logging.getLogger("vorn.ffmpeg")
    lines = Lines()
    logger.addHandler(lines)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        vorn.log_to_python(True)
        vorn.set_log_level("warning")
        vorn.open(attachment_mkv).close()
        vorn.flush_log()
        warned = [r for r in lines.records if WARNING in r.getMessage()]
        assert warned, [r.getMessage() for r in lines.records]
        record = warned[0]
        assert record.levelno == logging.WARNING and record.ffmpeg_level == 24
        message = record.getMessage()
        assert message.startswith("[matroska,webm @ 0x") and "\n" not in message
        # Off: back to FFmpeg's own printing, nothing more to the logger.
        vorn.log_to_python(False)
        count = len(lines.records)
        vorn.open(attachment_mkv).close()
        vorn.flush_log()
        assert len(lines.records) == count
    finally:
        vorn.log_to_python(False)
        vorn.set_log_level(before)
        logger.removeHandler(lines)
        logger.setLevel(old_level)


def test_bridge_stays_quiet_on_stderr(attachment_mkv):
    code = ("import logging\nlogging.basicConfig(stream=sys.stdout, format='%(name)s %(levelname)s %(message)s')\n"
            "vorn.log_to_python(True)\nvorn.set_log_level('warning')\n" + OPEN)
    done = run(code, attachment_mkv)
    assert done.stderr == ""
    assert "vorn.ffmpeg WARNING [matroska,webm @ 0x" in done.stdout and WARNING in done.stdout
