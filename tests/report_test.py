"""Checks the page `vorn report` writes against ffprobe's view of the same files.

    /usr/bin/python3 tests/report_test.py PATH_TO_VORN MEDIA_DIR

For each clip: the page parses as HTML with every element closed in order,
every <svg> is well-formed XML, nothing is loaded from elsewhere, and the
packet and key frame counts, the bytes, the key frame times, the bits per
second, the subtitle cues' times and the largest lead of one stream over
another equal what ffprobe's packet list gives. The thumbnails are at the
chapter starts of a file with chapters, and their colours are those of
ffmpeg's own scaling of the frame (colour-tagged, full-range clips).
"""

import base64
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
         "chunks.avi", "audio.m4a", "colour_709_pc.mkv", "colour_phone.mp4", "colour_601_tv.mp4"]
# The largest mean difference of a thumbnail's RGB values from ffmpeg's
# scaling of the same frame: a range or matrix taken wrongly is off by 10
# and more.
COLOUR_TOLERANCE = 3.0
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
        self.images = []
        self.cues = {}
        self.scripts = 0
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
            self.images.append((a["src"], a["alt"]))
        if tag == "script":
            self.scripts += 1
            if "src" in a:
                self.errors.append("a script from elsewhere")
        if tag == "tr" and "data-cue-stream" in a:
            self.cues[int(a["data-cue-stream"])] = list(zip(
                [int(v) for v in a["data-cue-starts"].split()], [int(v) for v in a["data-cue-durations"].split()]))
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
        ["ffprobe", "-v", "error", "-show_entries",
         "packet=stream_index,pts_time,duration_time,size,flags:stream=index,codec_type,start_time",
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


def check_colours(name, path, image, work, failures):
    """The thumbnail against ffmpeg's frame at its time, scaled to its size."""
    src, alt = image
    png = os.path.join(work, name + ".thumb.png")
    with open(png, "wb") as f:
        f.write(base64.b64decode(src.split(",", 1)[1]))
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "json",
                                       png], check=True, capture_output=True, text=True).stdout)["streams"][0]
    w, h = probe["width"], probe["height"]
    at = alt.split()[2]

    def rgb(args):
        return subprocess.run(["ffmpeg", "-v", "error"] + args + ["-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                                                  "-"], check=True, capture_output=True).stdout
    mine = rgb(["-i", png])
    # The page's times start at the video's start; select sees the file's own.
    start = float(json.loads(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=start_time", "-of", "json", path], check=True,
                                            capture_output=True, text=True).stdout)["streams"][0]["start_time"])
    theirs = rgb(["-copyts", "-i", path, "-map", "0:v:0", "-vf",
                  f"select=gte(t\\,{start + float(at) - 0.0005}),scale={w}:{h}:flags=area"])
    if len(mine) != len(theirs) or not mine:
        failures.append(f"{name}: thumbnail of {len(mine)} bytes, ffmpeg's frame {len(theirs)}")
        return
    diff = sum(abs(a - b) for a, b in zip(mine, theirs)) / len(mine)
    if diff > COLOUR_TOLERANCE:
        failures.append(f"{name}: thumbnail at {at} s differs from ffmpeg's frame by {diff:.1f} on average")


def check_cues(name, all_packets, streams, start, cues, failures):
    """The cues of each subtitle stream: ffprobe's packets, start and duration."""
    subtitle = [s["index"] for s in streams if s["codec_type"] == "subtitle"]
    if sorted(cues) != subtitle:
        failures.append(f"{name}: cues of streams {sorted(cues)}, subtitle streams {subtitle}")
    for stream in subtitle:
        want = [(ticks(float(p["pts_time"]) - start), ticks(float(p["duration_time"])))
                for p in all_packets if p["stream_index"] == stream]
        mine = cues.get(stream, [])
        if len(mine) != len(want) or any(abs(a - c) > TOLERANCE_TICKS or abs(b - d) > TOLERANCE_TICKS
                                         for (a, b), (c, d) in zip(mine, want)):
            failures.append(f"{name}: stream {stream}: cues {mine[:4]}..., ffprobe {want[:4]}...")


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
    # Four thumbnails of a video, one per chapter of a file with chapters
    # (one chapter alone is none), the one cover of music, none without a picture.
    kinds = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
         "-show_chapters", "-of", "json", path], check=True, capture_output=True, text=True).stdout)
    videos = [s for s in kinds["streams"] if s["codec_type"] == "video"]
    chapters = kinds.get("chapters", [])
    want_images = (0 if not videos else 1 if videos[0]["disposition"]["attached_pic"]
                   else min(len(chapters), 4) if len(chapters) > 1 else 4)
    if len(parser.images) != want_images:
        failures.append(f"{name}: {len(parser.images)} thumbnails, expected {want_images}")
    if len(chapters) > 1:
        want_at = [f"frame at {float(c['start_time']):.3f} s" for c in chapters[:4]]
        if [alt for _, alt in parser.images] != want_at:
            failures.append(f"{name}: thumbnails {[alt for _, alt in parser.images]}, chapters {want_at}")
    if videos and not videos[0]["disposition"]["attached_pic"] and parser.images:
        check_colours(name, path, parser.images[0], work, failures)
    if parser.scripts != 1:
        failures.append(f"{name}: {parser.scripts} scripts, expected the one of the hover details")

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
        if row["bytes"] != want["bytes"]:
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
        if page_bits != bits:
            failures.append(f"{name}: stream {stream}: bits per second {page_bits[:8]}..., ffprobe {bits[:8]}...")
    check_cues(name, all_packets, streams, start, parser.cues, failures)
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
