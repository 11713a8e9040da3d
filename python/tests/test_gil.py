"""Pulls let the GIL go while the engine waits for source bytes.

The source is a named pipe opened by path, and the only writer of its bytes
is another Python thread of the same process. The pipe holds one page, so
the writer is never more than a page or two ahead of the engine: a pull
that kept the GIL while the engine read would wait for bytes from a thread
that waits for the GIL. Each route runs in a subprocess under a time limit,
so such a pull fails the case instead of hanging the run.
"""

import subprocess
import sys

import pytest

import vorn

LIMIT_SECONDS = 30

SCRIPT = """
import fcntl, os, sys, tempfile, threading
import vorn

clip, route = sys.argv[1], sys.argv[2]
data = open(clip, "rb").read()
pipe = os.path.join(tempfile.mkdtemp(), "feed.mkv")
os.mkfifo(pipe)

def feed():
    fd = os.open(pipe, os.O_WRONLY)  # waits for the engine's open
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
    try:
        for at in range(0, len(data), 4096):
            os.write(fd, data[at:at + 4096])
    finally:
        os.close(fd)

threading.Thread(target=feed, daemon=True).start()
# The open's check for a concat script reads a local source through to its
# end before the demuxer opens it; a pipe gives its bytes once.
config = {"general": {"nested_open": "none"}}
with vorn.open(pipe, config=config) as engine:
    if route == "frames":
        got = [f.pts_ticks for f in engine.frames()]
    elif route == "frames_view":
        got = [f.pts_ticks for f in engine.frames(view=True)]
    elif route == "audio":
        engine.select("video", None)
        got = [a.samples for a in engine.audio()]
    elif route == "packets":
        got = [p.pts_ticks for p in engine.packets()]
    elif route == "play":
        got = [type(item).__name__ for item in engine.play()]
    elif route == "play_view":
        got = [type(item).__name__ for item in engine.play(view=True)]
print(len(got), flush=True)
"""

# Every pull route of an engine: one sample call each (frames and audio
# share one, packets and the merged play loop have their own), and the play
# loop of views, which pulls each stream on its own.
ROUTES = ["frames", "frames_view", "audio", "packets", "play", "play_view"]


def count_from_file(av_mkv, route):
    """What the route hands out of the same clip read as a plain file."""
    with vorn.open(av_mkv) as engine:
        if route in ("frames", "frames_view"):
            return sum(1 for _ in engine.frames())
        if route == "audio":
            engine.select("video", None)
            return sum(1 for _ in engine.audio())
        if route == "packets":
            return sum(1 for _ in engine.packets())
        return sum(1 for _ in engine.play(view=route == "play_view"))


@pytest.mark.parametrize("route", ROUTES)
def test_a_pull_lets_the_thread_that_writes_the_source_run(av_mkv, route):
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT, str(av_mkv), route], capture_output=True, text=True,
                              timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{route}: hung for {LIMIT_SECONDS} s (a pull kept the GIL while the engine read)")
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == count_from_file(av_mkv, route) > 0
