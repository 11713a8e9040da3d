"""Engine calls let the GIL go while the engine waits for source bytes.

The bytes of each source come only from another Python thread of the same
process: a named pipe opened by path, which holds one page, so its writer is
never more than a page or two ahead of the engine (the routes that read
forward); or a server on 127.0.0.1 that sends the file a page at a time
and answers ranges (the routes that seek or open the source again). A call
that kept the GIL while the engine read would wait for bytes from a thread
that waits for the GIL. Each route runs in a subprocess under a time limit,
so such a call fails its case instead of hanging the run, and hands out
what the same route gives over the file itself.
"""

import json
import subprocess
import sys

import pytest

import vorn

LIMIT_SECONDS = 30

# The routes, run here over the file and in the subprocess over a source
# another thread supplies; each returns what it handed out, as JSON values.
ROUTES = '''
import hashlib

def digest(array):
    return hashlib.md5(array.tobytes()).hexdigest()

def frames(source, config):
    with vorn.open(source, config=config) as engine:
        return [f.pts_ticks for f in engine.frames()]

def frames_view(source, config):
    with vorn.open(source, config=config) as engine:
        return [f.pts_ticks for f in engine.frames(view=True)]

def audio(source, config):
    with vorn.open(source, config=config) as engine:
        engine.select("video", None)
        return [a.samples for a in engine.audio()]

def packets(source, config):
    with vorn.open(source, config=config) as engine:
        return [p.pts_ticks for p in engine.packets()]

def play(source, config):
    with vorn.open(source, config=config) as engine:
        return [type(item).__name__ for item in engine.play()]

def play_view(source, config):
    with vorn.open(source, config=config) as engine:
        return [type(item).__name__ for item in engine.play(view=True)]

def seek(source, config):
    with vorn.open(source, config=config) as engine:
        engine.seek(2.0)
        return [f.pts_ticks for f in engine.frames()]

def grab(source, config):
    with vorn.open(source, config=config) as engine:
        return [digest(engine.grab(1.5)), digest(engine.grab(0.5))]

def video_reader(source, config):
    with vorn.VideoReader(source) as reader:
        return [len(reader)] + [digest(reader[i]) for i in (40, 10, -1)]

def audio_reader(source, config):
    reader = vorn.AudioReader(source)
    try:
        return [digest(reader.get_samples_played_in(1.0, 2.0).data), digest(reader.get_all_samples().data)]
    finally:
        reader.close()
'''

# The pipe for the routes that read forward once; the server for the rest.
FORWARD = ["frames", "frames_view", "audio", "packets", "play", "play_view"]
RANDOM = ["seek", "grab", "video_reader", "audio_reader"]

# The default configuration: the open's look into a local source for a
# concat script must leave a pipe's bytes to the demuxer.
CONFIG = {}

SCRIPT = """
import fcntl, http.server, json, os, re, sys, tempfile, threading, time
import vorn

clip, route, kind = sys.argv[1], sys.argv[2], sys.argv[3]
exec(sys.argv[4])
config = json.loads(sys.argv[5])
data = open(clip, "rb").read()
PAGE = 4096


def pipe_source():
    path = os.path.join(tempfile.mkdtemp(), "feed" + os.path.splitext(clip)[1])
    os.mkfifo(path)

    def feed():
        fd = os.open(path, os.O_WRONLY)  # waits for the engine's open
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PAGE)
        try:
            for at in range(0, len(data), PAGE):
                os.write(fd, data[at:at + PAGE])
        finally:
            os.close(fd)

    threading.Thread(target=feed, daemon=True).start()
    return path


class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        asked = re.match(r"bytes=(\\d+)-(\\d*)", self.headers.get("Range", ""))
        first = int(asked.group(1)) if asked else 0
        last = int(asked.group(2)) if asked and asked.group(2) else len(data) - 1
        if first >= len(data):
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{len(data)}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if asked else 200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(last + 1 - first))
        if asked:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.end_headers()
        try:
            for at in range(first, last + 1, PAGE):
                self.wfile.write(data[at:min(at + PAGE, last + 1)])
                time.sleep(0.002)  # slower than the engine reads: it catches up and waits
        except (BrokenPipeError, ConnectionResetError):
            pass  # the engine seeks elsewhere and drops the connection


def served_source():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/clip{os.path.splitext(clip)[1]}"


source = pipe_source() if kind == "pipe" else served_source()
print(json.dumps(globals()[route](source, config)), flush=True)
"""


def from_file(av_mkv, route):
    space = {"vorn": vorn}
    exec(ROUTES, space)
    return space[route](str(av_mkv), CONFIG)


@pytest.mark.parametrize("route", FORWARD + RANDOM)
def test_a_call_lets_the_thread_that_supplies_the_source_run(av_mkv, route):
    kind = "pipe" if route in FORWARD else "server"
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT, str(av_mkv), route, kind, ROUTES, json.dumps(CONFIG)],
                              capture_output=True, text=True, timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{route}: hung for {LIMIT_SECONDS} s (a call kept the GIL while the engine read)")
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got and got == from_file(av_mkv, route)
