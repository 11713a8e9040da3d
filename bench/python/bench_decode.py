"""The vorn package side by side with PyAV and OpenCV on the same files.

Workloads, each timed in rounds that alternate the libraries, median taken:
  floors    the 8 s 1080p clip: the decode floor (vorn's NV12 views, no copy;
            PyAV's frames, no conversion), then vorn YUV (NV12 arrays, one
            copy) and vorn RGB (the engine's one-pass RGB24, one copy; and
            as views, no copy: what the conversion alone costs), PyAV rgb24
            and OpenCV BGR->RGB, each as a ratio to vorn's floor
  all-yuv   every frame to a NumPy array in NV12 (vorn, PyAV)
  all-rgb   every frame to a NumPy RGB array (vorn, PyAV, OpenCV BGR->RGB)
  random    50 random frame-exact reads (a vorn batch vs PyAV seek + decode to
            the exact frame, in the caller's order), frame tables built beforehand
  threads   four Python threads on four files, every frame to RGB, one decoder
            thread each: scaling = 4 x one file's time / the four files' time

Ratios are vorn's speed over the peer's (above 1: vorn is faster); the
spread of the rounds (fastest-slowest) follows each median.
Usage: bench_decode.py MEDIA_DIR [--rounds N] [--only NAME,...]
"""

import argparse
import os
import statistics
import sys
import threading
import time

import numpy as np

import vorn
from vorn.reader import VideoReader

try:
    import av
except ImportError:  # the peers are optional: their rows are left out
    av = None
try:
    import cv2
except ImportError:
    cv2 = None

RANDOM_READS = 50
SEED = 1234


# -- vorn -------------------------------------------------------------------


def vorn_all(path, fmt, threads=None, view=False):
    config = None if threads is None else {"video": {"max_decoder_threads": threads}}
    n = 0
    with vorn.open(path, video_format=fmt, config=config) as engine:
        engine.select("audio", -1)
        for frame in engine.frames(view=view):
            frame.array  # the package hands out one array per frame
            n += 1
    return n


def vorn_reader_all(path, fmt):
    n = 0
    with VideoReader(path, format=fmt) as reader:
        for _ in reader:
            n += 1
    return n


def vorn_random(reader, indices):
    return reader.get_batch(indices)


# -- PyAV -------------------------------------------------------------------


def pyav_all(path, fmt, threads="AUTO"):
    """fmt None: decode only, no conversion."""
    n = 0
    with av.open(path) as container:
        stream = container.streams.video[0]
        if threads == "AUTO":
            stream.thread_type = "AUTO"
        else:
            stream.thread_count = threads
        for frame in container.decode(stream):
            if fmt:
                frame.to_ndarray(format=fmt)
            n += 1
    return n


class PyAVRandom:
    """Frame-exact reads with PyAV: seek to the key frame before, decode to the frame."""

    def __init__(self, path):
        self.container = av.open(path)
        self.stream = self.container.streams.video[0]
        self.stream.thread_type = "AUTO"
        # The same kind of table vorn builds: presentation times of the packets.
        pts = [p.pts for p in self.container.demux(self.stream) if p.pts is not None]
        self.pts = sorted(pts)

    def read(self, indices):
        out = []
        for i in indices:
            target = self.pts[i]
            self.container.seek(target, stream=self.stream, backward=True, any_frame=False)
            for frame in self.container.decode(self.stream):
                if frame.pts is not None and frame.pts >= target:
                    out.append(frame.to_ndarray(format="rgb24"))
                    break
        return out

    def close(self):
        self.container.close()


# -- OpenCV -----------------------------------------------------------------


def cv2_all_rgb(path):
    cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
    n = 0
    while True:
        ok, bgr = cap.read()
        if not ok:
            break
        cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
        n += 1
    cap.release()
    return n


# -- harness ----------------------------------------------------------------


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


class Table:
    def __init__(self):
        self.rows = []

    def add(self, workload, clip, times, frames):
        """times: name -> list of seconds; the first name is vorn's."""
        medians = {name: statistics.median(ts) for name, ts in times.items()}
        ours = next(iter(medians))
        for name, t in medians.items():
            ratio = medians[name] / medians[ours] if name != ours else None
            self.rows.append((workload, clip, name, t, frames / t if frames else None, ratio,
                              min(times[name]), max(times[name])))
        self.print_last(len(medians))

    def add_scaling(self, clip, name, ones, fours):
        one, four = statistics.median(ones), statistics.median(fours)
        print(f"  {name:<22} 1 file {one:7.3f} s ({min(ones):.3f}-{max(ones):.3f})   "
              f"4 files {four:7.3f} s ({min(fours):.3f}-{max(fours):.3f})   "
              f"scaling {4 * one / four:5.2f}x", flush=True)

    def print_last(self, count):
        for workload, clip, name, t, fps, ratio, low, high in self.rows[-count:]:
            r = "" if ratio is None else f"vorn {ratio:5.2f}x as fast"
            rate = f"{fps:8.1f} fps" if fps else ""
            print(f"  {name:<24} {t:7.3f} s ({low:.3f}-{high:.3f}) {rate}   {r}", flush=True)


def rounds_of(fns, rounds):
    """Runs each fn once per round, in turn; name -> list of seconds, and the results."""
    times = {name: [] for name in fns}
    results = {}
    for _ in range(rounds):
        for name, fn in fns.items():
            t, results[name] = timed(fn)
            times[name].append(t)
    return times, results


def bench_all(table, clip, path, rounds, only):
    for workload, fmt, pyav_fmt in (("all-yuv", "nv12", "nv12"), ("all-rgb", "rgb", "rgb24")):
        if workload not in only:
            continue
        print(f"{workload} {clip}", flush=True)
        fns = {f"vorn Engine {fmt}": lambda: vorn_all(path, fmt),
               f"vorn VideoReader {fmt}": lambda: vorn_reader_all(path, fmt)}
        if av:
            fns[f"PyAV {pyav_fmt}"] = lambda: pyav_all(path, pyav_fmt)
        if cv2 and fmt == "rgb":
            fns["OpenCV BGR->RGB"] = lambda: cv2_all_rgb(path)
        times, results = rounds_of(fns, rounds)
        counts = set(results.values())
        if len(counts) != 1:
            print(f"  frame counts differ: {results}", flush=True)
        table.add(workload, clip, times, max(counts))


def bench_floors(clip, path, rounds):
    """The floor is vorn's NV12 views; every ratio is to it (above 1: slower)."""
    print(f"floors {clip}", flush=True)
    fns = {"vorn floor (nv12 views)": lambda: vorn_all(path, "nv12", view=True),
           "vorn yuv (nv12 arrays)": lambda: vorn_all(path, "nv12"),
           "vorn rgb (rgb24 arrays)": lambda: vorn_all(path, "rgb"),
           "vorn rgb (rgb24 views)": lambda: vorn_all(path, "rgb", view=True)}
    if av:
        fns["PyAV decode only"] = lambda: pyav_all(path, None)
        fns["PyAV rgb24"] = lambda: pyav_all(path, "rgb24")
    if cv2:
        fns["OpenCV BGR->RGB"] = lambda: cv2_all_rgb(path)
    times, results = rounds_of(fns, rounds)
    counts = set(results.values())
    if len(counts) != 1:
        print(f"  frame counts differ: {results}", flush=True)
    medians = {name: statistics.median(ts) for name, ts in times.items()}
    floor = medians["vorn floor (nv12 views)"]
    for name, t in medians.items():
        print(f"  {name:<26} {t:7.3f} s ({min(times[name]):.3f}-{max(times[name]):.3f})   "
              f"{t / floor:5.2f}x the floor", flush=True)
    rgb = medians["vorn rgb (rgb24 arrays)"]
    line = (f"  summary: YUV {medians['vorn yuv (nv12 arrays)'] / floor:.2f}x the floor, "
            f"RGB {rgb / floor:.2f}x the floor")
    if av:
        line += f", vorn RGB {medians['PyAV rgb24'] / rgb:.2f}x as fast as PyAV rgb24"
    if cv2:
        line += f", {medians['OpenCV BGR->RGB'] / rgb:.2f}x as fast as OpenCV"
    print(line, flush=True)


def bench_random(table, clip, path, rounds):
    print(f"random {clip}", flush=True)
    reader = VideoReader(path, format="rgb")
    t_scan, _ = timed(len, reader)
    indices = [int(i) for i in np.random.default_rng(SEED).integers(0, len(reader), RANDOM_READS)]
    fns = {"vorn get_batch": lambda: vorn_random(reader, indices)}
    peer = PyAVRandom(path) if av else None
    if peer:
        fns["PyAV seek+decode"] = lambda: peer.read(indices)
    times, results = rounds_of(fns, rounds)
    if peer:
        same = all(np.array_equal(a, b) for a, b in zip(results["vorn get_batch"],
                                                        results["PyAV seek+decode"]))
        print(f"  frames equal to PyAV's: {same}   (vorn frame table scan {t_scan:.3f} s)",
              flush=True)
        peer.close()
    reader.close()
    table.add("random", clip, times, RANDOM_READS)


def bench_threads(table, clip, paths, rounds):
    print(f"threads {clip}", flush=True)

    def run_vorn(path, counts):
        counts.append(vorn_all(path, "rgb", threads=1))

    def run_pyav(path, counts):
        counts.append(pyav_all(path, "rgb24", threads=1))

    runners = {"vorn rgb": run_vorn}
    if av:
        runners["PyAV rgb24"] = run_pyav
    for name, run in runners.items():
        ones, fours = [], []
        for _ in range(rounds):
            counts = []
            t, _ = timed(run, paths[0], counts)
            ones.append(t)
            workers = [threading.Thread(target=run, args=(p, counts)) for p in paths]
            start = time.perf_counter()
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            fours.append(time.perf_counter() - start)
        table.add_scaling(clip, name, ones, fours)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("media")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="floors,all-yuv,all-rgb,random,threads")
    args = parser.parse_args()
    only = set(args.only.split(","))
    clips = {"1080p-10s": os.path.join(args.media, "h264-1080p-10s.mp4"),
             "360p-60s": os.path.join(args.media, "h264-360p-60s.mp4")}
    four = [os.path.join(args.media, f"h264-360p-20s-{k}.mp4") for k in range(4)]
    print(f"vorn {vorn.__file__}; PyAV {av.__version__ if av else 'absent'}; "
          f"OpenCV {cv2.__version__ if cv2 else 'absent'}; {os.cpu_count()} CPUs; "
          f"{args.rounds} rounds, medians", flush=True)
    table = Table()
    if "floors" in only:
        bench_floors("1080p-8s", os.path.join(args.media, "h264-1080p-8s.mp4"), args.rounds)
    for clip, path in clips.items():
        if only & {"all-yuv", "all-rgb"}:
            bench_all(table, clip, path, args.rounds, only)
        if "random" in only:
            bench_random(table, clip, path, args.rounds)
    if "random" in only:
        bench_random(table, "360p-60s-gop60", os.path.join(args.media, "h264-360p-60s-gop60.mp4"),
                     args.rounds)
    if "threads" in only:
        bench_threads(table, "4 x 360p-20s", four, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
