"""Readers close without hanging while FFmpeg's log callback takes the GIL.

Closing an engine joins its decoder's frame threads; a frame thread that
logs through a callback which takes the GIL (PyAV installs one at import;
any ctypes callback does the same) waits for whoever holds it. Each case
runs in a subprocess under a time limit: readers of a frame-threaded clip
closed by del, by the garbage collector, and at interpreter exit.
"""

import subprocess
import sys
import textwrap

import pytest

LIMIT_SECONDS = 60

CALLBACKS = {
    # PyAV's own callback, installed at its import.
    "pyav": "import av\n",
    # A Python callable as FFmpeg's callback: ctypes takes the GIL to call it.
    "ctypes": textwrap.dedent("""
        import ctypes, ctypes.util
        avutil = ctypes.CDLL(ctypes.util.find_library("avutil"))
        CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
        lines = []
        keep = CALLBACK(lambda avcl, level, fmt, args: lines.append(level))
        avutil.av_log_set_callback(keep)
        """),
    # The package's own bridge, with every debug line of the frame threads.
    "bridge": textwrap.dedent("""
        import logging
        logging.getLogger("vorn.ffmpeg").addHandler(logging.NullHandler())
        import vorn
        vorn.log_to_python(True)
        vorn.set_log_level("debug")
        """),
}

SCRIPT = """
import gc, sys
import vorn

path = sys.argv[1]
gc.disable()  # collections run only where this script asks for one

r = vorn.VideoReader(path)
r[100]
del r
print("del", flush=True)

class Cycle:
    pass
cycle = Cycle()
cycle.self = cycle
cycle.reader = vorn.VideoReader(path)
cycle.reader[100]
del cycle
gc.collect()
print("gc", flush=True)

kept = vorn.VideoReader(path)
kept[100]
print("exit", flush=True)
"""


def have_pyav() -> bool:
    return subprocess.run([sys.executable, "-c", "import av"], capture_output=True).returncode == 0


@pytest.mark.parametrize("callback", sorted(CALLBACKS))
def test_readers_close_while_a_log_callback_takes_the_gil(threaded_clip, callback):
    if callback == "pyav" and not have_pyav():
        pytest.skip("PyAV is not installed")
    code = CALLBACKS[callback] + SCRIPT
    try:
        done = subprocess.run([sys.executable, "-c", code, str(threaded_clip)], capture_output=True, text=True,
                              timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired as hung:
        out = hung.stdout.decode() if isinstance(hung.stdout, bytes) else (hung.stdout or "")
        steps = out.split()
        pytest.fail(f"hung for {LIMIT_SECONDS} s (steps done: {steps})")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["del", "gc", "exit"]


FORK_SCRIPT = """
import os, sys
import vorn

r = vorn.open(sys.argv[1])
next(r.frames())
child = os.fork()
if child == 0:
    # The child's exit must not close the parent's engine: its decoder
    # threads exist in the parent only, and the join would wait for ever.
    sys.exit(0)
_, status = os.waitpid(child, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_forked_child_exits_with_an_engine_of_its_parent(threaded_clip):
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(threaded_clip)], capture_output=True, text=True,
                          timeout=LIMIT_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["child", "0"]
