"""A short tour of the vorn Python package on one media file.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/tour.py FILE [OUT_DIR]

Opens FILE, lists what it holds, turns a few frames into NumPy arrays, sums
up the audio, prints the cues, plays it all in presentation order, seeks and
grabs a picture (written to OUT_DIR, default the current directory), and
decodes the same file on two threads at once.
"""

from __future__ import annotations

import os
import sys
import threading
import time

import numpy as np

import vorn


def main(path: str, out_dir: str) -> None:
    print(f"vorn {vorn.version()}")

    with vorn.open(path, video_format="rgb") as engine:
        print(f"{path}: {engine.duration:.2f} s, video {engine.width}x{engine.height} at {engine.fps} fps")
        for s in engine.streams:
            print(f"  stream {s.index}: {s.kind} {s.codec} {s.language or ''}{' (forced)' if s.is_forced else ''}")
        for c in engine.chapters:
            print(f"  chapter {c.start:6.2f}-{c.end:6.2f} s {c.title}")

        # Frames as arrays: owned copies by default.
        for i, frame in zip(range(3), engine.frames()):
            a = frame.array
            print(f"  frame {frame.pts:.3f} s key={frame.key} {a.shape} {a.dtype} mean RGB "
                  f"{tuple(int(v) for v in a.reshape(-1, 3).mean(axis=0))}")

        # Seek, then a picture at a time, as BGRA and into a file.
        engine.seek(2.0)
        print(f"  after seek(2.0): first frame at {next(iter(engine.frames())).pts:.3f} s")
        picture = engine.grab(3.5)
        shot = os.path.join(out_dir, "tour-grab.png")
        engine.grab_to_file(shot, 3.5)
        print(f"  grab(3.5): {picture.shape} BGRA, written to {shot}")

    # Audio: int16, samples x channels.
    with vorn.open(path) as engine:
        blocks = [a.array for a in engine.audio()]
        samples = np.concatenate(blocks) if blocks else np.zeros((0, 1), np.int16)
        rms = float(np.sqrt(np.mean(samples.astype(np.float64) ** 2))) if len(samples) else 0.0
        print(f"audio: {len(blocks)} blocks, {samples.shape[0]} samples x {samples.shape[1]} channels, RMS {rms:.0f}")

    # Cues of the selected subtitle track, as plain text.
    with vorn.open(path) as engine:
        for cue in engine.cues():
            print(f"cue {cue.start:6.2f}-{cue.end:6.2f} s stream {cue.stream}: {cue.text!r}")

    # Everything in presentation order, nothing lost; views cost no copy.
    with vorn.open(path, video_format="nv12") as engine:
        counts = {"Frame": 0, "AudioFrame": 0, "Cue": 0}
        for item in engine.play(view=True):
            counts[type(item).__name__] += 1
        print(f"play: {counts['Frame']} frames, {counts['AudioFrame']} audio blocks, {counts['Cue']} cues")

    # A file object works as a source too, and two engines run in parallel.
    with open(path, "rb") as f, vorn.open(f) as engine:
        print(f"from a file object: {sum(1 for _ in engine.frames())} frames")

    totals = {}

    def decode(name: str) -> None:
        with vorn.open(path, video_format="bgra") as engine:
            totals[name] = sum(int(f.array[0, 0, 0]) for f in engine.frames())

    start = time.perf_counter()
    threads = [threading.Thread(target=decode, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"two threads decoded the file twice in {time.perf_counter() - start:.2f} s, "
          f"same pictures: {totals['a'] == totals['b']}")

    try:
        vorn.open(os.path.join(out_dir, "no-such-file.mkv"))
    except vorn.NotFoundError as e:
        print(f"a missing file: {type(e).__name__}: {e}")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else ".")
