"""Renders pages of `vorn report` in headless chromium and looks at the picture.

    /usr/bin/python3 tests/report_browser_test.py PATH_TO_VORN MEDIA_DIR [KEEP_DIR]

For each clip: the screenshot is not blank; every plot of the page shows as
a box of its size and border filled with its kind's ground colour, as many as
the page has plots of that kind and at its left margin; the kinds come in the
page's order (timelines, bit rates, interleaving, envelopes, then the
thumbnail strip); the strip holds one picture per thumbnail; and the browser
logged no error and no console message. With KEEP_DIR the screenshots are
kept there to be looked at.

Exits 77 (skipped) when chromium is not installed or cannot start here.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from report_test import check_clips  # noqa: E402

WIDTH, HEIGHT = 1280, 2400
# The ground colours the page's style gives each kind of plot and the strip.
GROUNDS = [("timeline", (0xF3, 0xF7, 0xFC)), ("rate", (0xF3, 0xFC, 0xF5)),
           ("interleave", (0xFC, 0xF8, 0xF0)), ("envelope", (0xF8, 0xF3, 0xFC)),
           ("thumbs", (0xE9, 0xEE, 0xF2))]
# Clips without chapters, whose shading would cover a timeline's ground.
BORDER = (0xDD, 0xDD, 0xDD)
PLOT_WIDTH = 1000
CLIPS = ["h264.mp4", "late_audio.ts"]
THUMBS = 4
SKIPPED = 77
# Chromium's logged errors that say nothing about the page: no system or
# session bus in a container, and no GPU with --disable-gpu.
HARMLESS = [re.compile(p) for p in (r":ERROR:dbus/", r":ERROR:(gpu|ui/gl|components/viz)/")]


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def shoot(browser, page, png, profile):
    """The screenshot's pixels (rows, columns, rgb), and the browser's stderr."""
    run = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--force-device-scale-factor=1", "--force-color-profile=srgb", "--enable-logging=stderr",
         "--no-first-run", "--user-data-dir=" + profile, "--screenshot=" + png,
         f"--window-size={WIDTH},{HEIGHT}", "file://" + page],
        capture_output=True, text=True, timeout=120)
    if run.returncode != 0 or not os.path.exists(png):
        return None, run.stderr
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    if len(raw) != WIDTH * HEIGHT * 3:
        return numpy.zeros((0, WIDTH, 3), numpy.uint8), run.stderr
    return numpy.frombuffer(raw, numpy.uint8).reshape(HEIGHT, WIDTH, 3), run.stderr


def logged_errors(stderr):
    bad = []
    for line in stderr.splitlines():
        if ":CONSOLE" in line or (":ERROR:" in line and not any(p.search(line) for p in HARMLESS)):
            bad.append(line.strip())
    return bad


def ground_of(pixels, colour):
    return numpy.all(pixels == numpy.array(colour, numpy.uint8), axis=2)


def is_border(pixels, y, left, width):
    """Whether row y is a plot's top or bottom border from column `left` on."""
    if not 0 <= y < len(pixels):
        return False
    line = pixels[y, left:left + width]
    return int(numpy.sum(numpy.all(line == numpy.array(BORDER, numpy.uint8), axis=1))) >= width * 0.9


def plot_boxes(pixels, colour, heights):
    """(top row, left column) of each plot of the given heights, in order:
    the first row below the last box with 100 pixels of its ground begins
    the next, which has a border above it and one at its height below.
    None where no box of that height is found."""
    ground = ground_of(pixels, colour)
    rows = numpy.flatnonzero(ground.sum(axis=1) >= 100)
    boxes = []
    after = -1
    for height in heights:
        later = rows[rows > after]
        if not len(later):
            boxes.append(None)
            continue
        top = int(later[0])
        left = int(numpy.argmax(ground[top]))
        boxes.append((top, left) if is_border(pixels, top - 1, left, PLOT_WIDTH) and
                     is_border(pixels, top + height, left, PLOT_WIDTH) else None)
        after = top + height
    return boxes, rows


def pictures_in(pixels, colour):
    """The rows of the strip and the most pictures side by side on one of
    them: runs of at least 40 pixels not of the strip's ground, between its
    first and last column of ground."""
    ground = ground_of(pixels, colour)
    rows = numpy.flatnonzero(ground.sum(axis=1) >= 100)
    best = 0
    for y in rows:
        cols = numpy.flatnonzero(ground[y])
        row = ground[y, cols[0]:cols[-1] + 1]
        # A run lies between a fall from ground and the next rise to it.
        edges = numpy.flatnonzero(numpy.diff(numpy.concatenate(([1], row.astype(numpy.int8), [1]))))
        lengths = edges[1::2] - edges[0::2]
        best = max(best, int(numpy.sum(lengths >= 40)))
    return rows, best


def check_clip(vorn, browser, path, work, keep, failures):
    name = os.path.basename(path)
    page = os.path.join(work, name + ".html")
    run = subprocess.run([vorn, "report", path, "-o", page, "--thumbs", str(THUMBS)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"{name}: exit {run.returncode}: {run.stderr.strip()}")
        return
    with open(page, encoding="utf-8") as f:
        html = f.read()
    png = os.path.join(keep or work, name + ".png")
    pixels, stderr = shoot(browser, page, png, os.path.join(work, "profile"))
    if pixels is None:
        failures.append(f"{name}: no screenshot: {stderr.strip()[-400:]}")
        return
    if not len(pixels):
        failures.append(f"{name}: the screenshot is not {WIDTH}x{HEIGHT}")
        return
    failures.extend(f"{name}: browser logged: {line}" for line in logged_errors(stderr))
    colours = len(numpy.unique(pixels.reshape(-1, 3), axis=0))
    if colours < 50:
        failures.append(f"{name}: the screenshot is blank ({colours} colours)")
        return

    order = []
    for cls, colour in GROUNDS:
        if cls == "thumbs":
            rows, shown = pictures_in(pixels, colour)
            if not len(rows):
                failures.append(f"{name}: no thumbnail strip")
                continue
            if shown != THUMBS:
                failures.append(f"{name}: {shown} pictures in the thumbnail strip, expected {THUMBS}")
            order.append((int(rows[0]), cls))
            continue
        heights = [int(h) for h in re.findall(r'<svg [^>]*class="' + cls + r'" [^>]*height="(\d+)"', html)]
        if not heights:
            failures.append(f"{name}: no {cls} plot in the page")
            continue
        boxes, rows = plot_boxes(pixels, colour, heights)
        for i, (box, height) in enumerate(zip(boxes, heights)):
            if box is None:
                failures.append(f"{name}: {cls} plot {i}: no box of {height} rows with its ground")
                continue
            # The plots sit at the body's left margin, inside their border.
            if not 8 <= box[1] <= 40:
                failures.append(f"{name}: {cls} plot {i} begins at column {box[1]}")
            order.append((box[0], cls))
        # No more of this ground below the last plot: as many plots as the page has.
        last = [b for b in boxes if b is not None]
        if last and len(boxes) == len(last) and numpy.any(rows >= last[-1][0] + heights[-1]):
            failures.append(f"{name}: more {cls} ground below its {len(heights)} plots")
    # Kinds appear in the page's order: every plot of one kind above every one of the next.
    kinds = [cls for _, cls in sorted(order)]
    ranks = [next(i for i, (c, _) in enumerate(GROUNDS) if c == cls) for cls in kinds]
    if ranks != sorted(ranks):
        failures.append(f"{name}: plots in the order {kinds}")


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    vorn, media = sys.argv[1], sys.argv[2]
    keep = sys.argv[3] if len(sys.argv) == 4 else None
    browser = chromium()
    if browser is None:
        print("report_browser_test: skipped: no chromium installed")
        return SKIPPED
    with tempfile.TemporaryDirectory() as work:
        # A page of nothing first: if that does not render, the browser
        # cannot start here at all, which says nothing about the report.
        blank = os.path.join(work, "blank.html")
        with open(blank, "w", encoding="utf-8") as f:
            f.write("<!DOCTYPE html><title>blank</title>")
        try:
            pixels, stderr = shoot(browser, blank, os.path.join(work, "blank.png"), os.path.join(work, "profile"))
        except (OSError, subprocess.TimeoutExpired) as e:
            pixels, stderr = None, str(e)
        if pixels is None:
            print(f"report_browser_test: skipped: chromium cannot start here: {stderr.strip()[-400:]}")
            return SKIPPED
        return check_clips("report_browser_test", media, CLIPS,
                           lambda path, failures: check_clip(vorn, browser, path, work, keep, failures))


if __name__ == "__main__":
    sys.exit(main())
