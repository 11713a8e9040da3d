"""python3 -m vorn: the package's command line.

    python3 -m vorn scan DIR_OR_LIST... --out catalogue.jsonl [--scheduler tcp://host:8786]
                         [--workers N] [--thumbnails OUTDIR] [--reports OUTDIR] [--checksums]
                         [--untrusted]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Iterator, List, Optional, Sequence, Set

# Names FFmpeg reads as media (containers, raw streams, subtitles, stills).
MEDIA_EXTENSIONS = frozenset("""
3g2 3gp aac ac3 aif aifc aiff amr ape asf ass avi bmp caf dts dv eac3 f4v flac flv gif h264 h265 hevc
ivf jpeg jpg m2t m2ts m2v m4a m4b m4v mj2 mjpeg mka mks mkv mov mp2 mp3 mp4 mpeg mpg mts mxf nut oga ogg
ogv opus png srt ssa sup tif tiff ts vob vtt wav webm webp wma wmv wv y4m
""".split())

# First bytes of containers a file may hold under any name.
_SIGNATURES = (
    (0, b"\x1a\x45\xdf\xa3"),  # Matroska, WebM
    (4, b"ftyp"), (4, b"moov"), (4, b"mdat"), (4, b"free"), (4, b"wide"),  # ISO BMFF, QuickTime
    (0, b"RIFF"),  # WAV, AVI
    (0, b"OggS"), (0, b"fLaC"), (0, b"ID3"), (0, b"FLV"), (0, b"FORM"),
    (0, b"\x00\x00\x01\xba"),  # MPEG program stream
    (0, b"\x30\x26\xb2\x75\x8e\x66\xcf\x11"),  # ASF
    (0, b"YUV4MPEG2"), (0, b"DKIF"), (0, b"caff"), (0, b"wvpk"), (0, b"#!AMR"),
    (0, b"\x89PNG"), (0, b"\xff\xd8\xff"), (0, b"GIF8"),
)


def looks_like_media(path: str) -> bool:
    """True when the file's first bytes are those of a container the walk
    knows (MPEG-TS: a sync byte at 0 and 188)."""
    try:
        with open(path, "rb") as f:
            head = f.read(189)
    except OSError:
        return False
    if len(head) >= 189 and head[0] == 0x47 and head[188] == 0x47:
        return True
    return any(head[at:at + len(magic)] == magic for at, magic in _SIGNATURES)


def walk(root: str, skip: Set[str]) -> Iterator[str]:
    """The media files under ``root``, sorted per folder: a file is taken by
    its extension (MEDIA_EXTENSIONS, any case) or, under any other name, by
    its first bytes (looks_like_media). Links to folders are not followed;
    paths in ``skip`` (the catalogue, the thumbnail folder) are left out."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if os.path.abspath(os.path.join(folder, d)) not in skip)
        for name in sorted(files):
            path = os.path.abspath(os.path.join(folder, name))
            if path in skip or not os.path.isfile(path):
                continue
            extension = os.path.splitext(name)[1][1:].lower()
            if extension in MEDIA_EXTENSIONS or looks_like_media(path):
                yield path


def _read_list(path: str) -> List[str]:
    stream = sys.stdin if path == "-" else open(path, encoding="utf-8")
    try:
        return [line.strip() for line in stream if line.strip()]
    finally:
        if stream is not sys.stdin:
            stream.close()


def gather(sources: Sequence[str], skip: Set[str]) -> List[str]:
    """Every path to scan, once each, as absolute paths: folders are walked;
    "-" or any other file is a list of paths, one a line (a URL stays as it
    is)."""
    seen: Set[str] = set()
    out: List[str] = []
    for source in sources:
        if source != "-" and os.path.isdir(source):
            found: Iterator[str] = walk(source, skip)
        else:
            found = (p if "://" in p else os.path.abspath(p) for p in _read_list(source))
        for path in found:
            if path not in seen:
                seen.add(path)
                out.append(path)
    return out


def already_done(out_path: str) -> Set[str]:
    """The paths the catalogue at ``out_path`` holds. A last line cut short
    (the run was stopped while writing it) is removed from the file, so that
    appending goes on from a whole line."""
    done: Set[str] = set()
    if not os.path.exists(out_path):
        return done
    with open(out_path, "rb+") as f:
        data = f.read()
        keep = len(data)
        if data and not data.endswith(b"\n"):
            keep = data.rfind(b"\n") + 1
            f.truncate(keep)
        for line in data[:keep].splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and isinstance(record.get("path"), str):
                done.add(record["path"])
    return done


def _scan(args: argparse.Namespace) -> int:
    from . import batch

    out_path = os.path.abspath(args.out)
    thumbnails: Optional[str] = os.path.abspath(args.thumbnails) if args.thumbnails else None
    if thumbnails:
        os.makedirs(thumbnails, exist_ok=True)
    reports: Optional[str] = os.path.abspath(args.reports) if args.reports else None
    skip = {out_path} | ({thumbnails} if thumbnails else set()) | ({reports} if reports else set())
    paths = gather(args.sources, skip)
    done = already_done(out_path)
    todo = [p for p in paths if p not in done]
    tasks = ["probe"] + (["thumbnail"] if thumbnails else []) + (["checksum"] if args.checksums else [])

    client = None
    if args.scheduler:
        from distributed import Client
        client = Client(args.scheduler)
    failed = 0
    try:
        with open(out_path, "a", encoding="utf-8") as out:
            for record in batch.scan(todo, tasks=tasks, client=client, workers=args.workers,
                                     untrusted=args.untrusted, reports=reports):
                failed += "error" in record
                batch.write_jsonl_record(out, record, thumbnails)
    finally:
        if client is not None:
            client.close()
    print(f"scan: {len(todo)} files catalogued ({failed} with errors), {len(paths) - len(todo)} already in {args.out}",
          file=sys.stderr)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m vorn", description="The vorn package's command line.")
    commands = parser.add_subparsers(dest="command", required=True)
    scan = commands.add_parser("scan", help="catalogue media files (JSON lines, one record per file)",
                               description="Catalogues the media files of folders or lists (one path a line; "
                                           "'-' reads the list from stdin). Files already in --out are skipped, "
                                           "so an interrupted run is resumed by running it again.")
    scan.add_argument("sources", nargs="+", metavar="DIR_OR_LIST")
    scan.add_argument("--out", required=True, help="the catalogue, JSON lines (appended to)")
    scan.add_argument("--scheduler", help="a dask.distributed scheduler address, e.g. tcp://host:8786 "
                                          "(default: a local process pool)")
    scan.add_argument("--workers", type=int, help="local pool size (default: the cores)")
    scan.add_argument("--thumbnails", metavar="OUTDIR", help="write a PNG thumbnail of each file here")
    scan.add_argument("--reports", metavar="OUTDIR", help="write each file's report page (HTML) here")
    scan.add_argument("--checksums", action="store_true", help="add the decoded pictures' checksum")
    scan.add_argument("--untrusted", action="store_true", help="open every file with the untrusted preset")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be 1 or more")
    for source in args.sources:
        if source != "-" and not os.path.exists(source):
            parser.error(f"{source}: no such folder or list")
    return _scan(args)


if __name__ == "__main__":
    sys.exit(main())
