"""Checks the page `vorn report` writes against ffprobe's view of the same files.

    /usr/bin/python3 tests/report_test.py PATH_TO_VORN MEDIA_DIR

For each clip: the page parses as HTML with every element closed in order,
every <svg> is well-formed XML, nothing is loaded from elsewhere, and the
packet and key frame counts, the bytes (see below) and the largest lead of one stream
over another equal what ffprobe's packet list gives.
"""

import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TICKS_PER_SECOND = 10_000_000
# Element names HTML closes by itself.
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
# Clips of make_media.sh: Matroska with subtitles and chapters, B-frames,
# MPEG-TS with late audio, chunked MP4 and AVI, Ogg, music with a cover.
CLIPS = ["av.mkv", "h264.mp4", "late_audio.ts", "chunks.mp4", "small.ogg", "fwd.ogg", "cover_jpg.mp3",
         "chunks.avi", "audio.m4a"]
# ffprobe's times carry six decimals, up to half a microsecond (5 ticks) off,
# and the clock's origin is one of them too.
TOLERANCE_TICKS = 20


class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.errors = []
        self.packet_rows = {}
        self.key_times = {}
        self.bits = {}
        self.lead_ticks = None
        self.envelope = None
        self.images = 0
        self.svgs = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for name in ("src", "href"):
            value = a.get(name)
            if value is not None and not value.startswith("data:") and not value.startswith("#"):
                self.errors.append(f"<{tag}> loads {value[:60]}")
        if tag == "tr" and "data-stream" in a:
            self.packet_rows[int(a["data-stream"])] = {
                k: int(a[f"data-{k}"]) for k in ("packets", "keys", "bytes")
            }
            self.key_times[int(a["data-stream"])] = [int(v) for v in a["data-key-times"].split()]
            self.bits[int(a["data-stream"])] = [int(v) for v in a["data-bits-per-second"].split()]
        if a.get("id") == "envelope":
            self.envelope = (int(a["data-channels"]), int(a["data-windows"]))
        if a.get("id") == "lead":
            self.lead_ticks = int(a["data-lead-ticks"])
        if tag == "img":
            self.images += 1
        if tag == "svg":
            self.svgs += 1
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        # Self-closing forms belong inside SVG only.
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append(f"</{tag}> closes {self.stack[-1] if self.stack else 'nothing'}")
            return
        self.stack.pop()


def ffprobe_packets(path):
    """The packets in file order, and the streams."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,size,flags:stream=index,codec_type,start_time",
         "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    doc = json.loads(out)
    return doc["packets"], doc["streams"]


def ticks(seconds):
    return round(seconds * TICKS_PER_SECOND)


def largest_lead(packets):
    """The same measure the page states, over ffprobe's packets in file order."""
    reached = {}
    best = 0
    for p in packets:
        if p.get("pts_time") is None:
            continue
        s = p["stream_index"]
        pts = round(float(p["pts_time"]) * TICKS_PER_SECOND)
        for other, time in reached.items():
            if other != s:
                best = max(best, time - pts)
        reached[s] = max(reached.get(s, pts), pts)
    return best


def check_envelope(name, path, envelope, failures):
    """The envelope's windows: 100 ms each of the samples ffmpeg decodes."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=channels,sample_rate", "-of", "json", path],
                           check=True, capture_output=True, text=True).stdout
    streams = json.loads(probe)["streams"]
    if not streams:
        if envelope is not None:
            failures.append(f"{name}: an envelope without audio")
        return
    channels, rate = int(streams[0]["channels"]), int(streams[0]["sample_rate"])
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    samples = len(pcm) // (2 * channels)
    window = rate // 10
    want = (channels, -(-samples // window))
    if envelope != want:
        failures.append(f"{name}: envelope of (channels, windows) {envelope}, ffmpeg {want}")


def check_clip(vorn, path, work, failures):
    name = os.path.basename(path)
    out = os.path.join(work, name + ".html")
    run = subprocess.run([vorn, "report", path, "-o", out, "--thumbs", "4"], capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"{name}: exit {run.returncode}: {run.stderr.strip()}")
        return
    with open(out, encoding="utf-8") as f:
        page = f.read()
    parser = PageParser()
    parser.feed(page)
    parser.close()
    failures.extend(f"{name}: {e}" for e in parser.errors)
    if parser.stack:
        failures.append(f"{name}: unclosed {parser.stack}")
    svgs = re.findall(r"<svg\b.*?</svg>", page, re.S)
    if not svgs or len(svgs) != parser.svgs:
        failures.append(f"{name}: {len(svgs)} svg texts for {parser.svgs} svg elements")
    for svg in svgs:
        try:
            ET.fromstring(svg)
        except ET.ParseError as e:
            failures.append(f"{name}: an svg is not well-formed XML: {e}")
    # Four thumbnails of a video, the one cover of music, none without a picture.
    kinds = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
                            "-of", "json", path], check=True, capture_output=True, text=True).stdout
    videos = [s for s in json.loads(kinds)["streams"] if s["codec_type"] == "video"]
    want_images = 0 if not videos else 1 if videos[0]["disposition"]["attached_pic"] else 4
    if parser.images != want_images:
        failures.append(f"{name}: {parser.images} thumbnails, expected {want_images}")

    check_envelope(name, path, parser.envelope, failures)

    # The page has the video and audio streams the pass read.
    all_packets, streams = ffprobe_packets(path)
    packets = [p for p in all_packets if p["stream_index"] in parser.packet_rows]
    # The engine's clock starts at the start of the video stream it read
    # (of the audio one without video).
    read = [s for s in streams if s["index"] in parser.packet_rows]
    origin = next((s for s in read if s["codec_type"] == "video"), read[0] if read else {})
    start = float(origin.get("start_time", 0))
    expected = {}
    for p in packets:
        row = expected.setdefault(p["stream_index"], {"packets": 0, "keys": 0, "bytes": 0})
        row["packets"] += 1
        row["keys"] += "K" in p["flags"]
        row["bytes"] += int(p["size"])
    for stream, row in parser.packet_rows.items():
        want = expected.get(stream, {"packets": 0, "keys": 0, "bytes": 0})
        if (row["packets"], row["keys"]) != (want["packets"], want["keys"]):
            failures.append(f"{name}: stream {stream}: {row}, ffprobe {want}")
        # Packets come in start-code form, H.264 and HEVC key frames with
        # the parameter sets in front when the file keeps those apart: a few
        # bytes more at key frames, nothing else.
        extra = row["bytes"] - want["bytes"]
        if extra < 0 or extra > 256 * row["keys"]:
            failures.append(f"{name}: stream {stream}: {row['bytes']} bytes, ffprobe {want['bytes']}")
    for stream in parser.packet_rows:
        mine = [p for p in packets if p["stream_index"] == stream and p.get("pts_time") is not None]
        keys = sorted(ticks(float(p["pts_time"]) - start) for p in mine if "K" in p["flags"])
        if len(keys) == len(mine):
            keys = []  # a stream of key frames alone lists none
        page_keys = parser.key_times[stream]
        if len(keys) != len(page_keys) or any(abs(a - b) > TOLERANCE_TICKS for a, b in zip(keys, page_keys)):
            failures.append(f"{name}: stream {stream}: key frames at {page_keys[:8]}..., ffprobe {keys[:8]}...")
        bits = []
        for p in mine:
            second = max(ticks(float(p["pts_time"]) - start), 0) // TICKS_PER_SECOND
            bits.extend([0] * (second + 1 - len(bits)))
            bits[second] += int(p["size"]) * 8
        page_bits = parser.bits[stream]
        # Audio packets are the file's bytes; video ones may carry the
        # parameter sets besides (above).
        same = page_bits == bits if parser.packet_rows[stream]["keys"] == len(mine) else (
            len(page_bits) == len(bits) and all(0 <= a - b <= 256 * 8 * len(keys) for a, b in zip(page_bits, bits)))
        if not same:
            failures.append(f"{name}: stream {stream}: bits per second {page_bits[:8]}..., ffprobe {bits[:8]}...")
    lead = largest_lead(packets)
    if parser.lead_ticks is None or abs(parser.lead_ticks - lead) > TOLERANCE_TICKS:
        failures.append(f"{name}: largest lead {parser.lead_ticks} ticks, ffprobe {lead}")


def check_clips(title, media, clips, check):
    """Runs check(path, failures) on each clip of the media directory, prints
    the failures and a summary line; the exit status."""
    failures = []
    for clip in clips:
        path = os.path.join(media, clip)
        if not os.path.exists(path):
            failures.append(f"{clip}: missing from {media}")
            continue
        check(path, failures)
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    print(f"{title}: {len(clips)} clips, {len(failures)} failures")
    return 1 if failures else 0


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    vorn, media = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        return check_clips("report_test", media, CLIPS, lambda path, failures: check_clip(vorn, path, work, failures))


if __name__ == "__main__":
    sys.exit(main())
