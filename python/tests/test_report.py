"""vorn.report(): the tool's report page from the package, and the scan's
pages per file."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vorn
import vorn.batch
from conftest import SUBS_CUES, probe_packets

TICKS = 10_000_000


def rows(page: str, attribute: str) -> dict:
    """The data-* attributes of the page's rows that carry `attribute`, by its value."""
    found = {}
    for row in re.findall(r"<tr ([^>]*)>", page):
        attrs = dict(re.findall(r'([\w-]+)="([^"]*)"', row))
        if attribute in attrs:
            found[int(attrs[attribute])] = attrs
    return found


def test_report_gives_the_page_and_writes_it(av_mkv: Path, tmp_path: Path) -> None:
    out = tmp_path / "page.html"
    page = vorn.report(av_mkv, out=out, thumbs=3)
    assert out.read_text(encoding="utf-8") == page
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")
    assert page.count("<img ") == 3
    packets = rows(page, "data-stream")
    for stream in (0, 1):
        listed = probe_packets(av_mkv, stream)
        assert int(packets[stream]["data-packets"]) == len(listed)
        assert int(packets[stream]["data-bytes"]) == sum(int(p["size"]) for p in listed)
    cues = rows(page, "data-cue-stream")[2]
    starts = [int(v) for v in cues["data-cue-starts"].split()]
    lengths = [int(v) for v in cues["data-cue-durations"].split()]
    assert starts == [round(a * TICKS) for a, _, _ in SUBS_CUES]
    assert lengths == [round((b - a) * TICKS) for a, b, _ in SUBS_CUES]


def test_report_is_the_page_of_the_tool(av_mkv: Path, tmp_path: Path) -> None:
    tool = Path(vorn.__file__).resolve().parents[2] / "vorn"
    if not tool.exists():
        pytest.skip("no vorn tool beside the staged package")
    out = tmp_path / "tool.html"
    subprocess.run([str(tool), "report", str(av_mkv), "-o", str(out), "--thumbs", "2", "--no-audio"], check=True,
                   capture_output=True)
    assert vorn.report(av_mkv, thumbs=2, audio=False) == out.read_text(encoding="utf-8")


def test_report_failures_raise(tmp_path: Path, av_mkv: Path) -> None:
    with pytest.raises(RuntimeError):
        vorn.report(tmp_path / "missing.mkv")
    with pytest.raises(ValueError):
        vorn.report(av_mkv, thumbs=65)
    with pytest.raises(ValueError):
        vorn.report(av_mkv, config="{not json")


def test_scan_links_a_report_per_file(av_mkv: Path, av_mp4: Path, tmp_path: Path) -> None:
    folder = tmp_path / "reports"
    records = {r["path"]: r for r in vorn.batch.scan([str(av_mkv), str(av_mp4), str(tmp_path / "none.mp4")],
                                                     workers=2, progress=False, reports=folder)}
    for clip in (av_mkv, av_mp4):
        record = records[str(clip)]
        assert record["report"] == str(folder / vorn.batch.report_name(str(clip)))
        assert Path(record["report"]).read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert "error" in records[str(tmp_path / "none.mp4")]


def test_command_line_scan_writes_reports(av_mkv: Path, tmp_path: Path) -> None:
    out, folder = tmp_path / "catalogue.jsonl", tmp_path / "pages"
    listing = tmp_path / "list.txt"
    clip = av_mkv.resolve()
    listing.write_text(str(clip) + "\n")
    subprocess.run([sys.executable, "-m", "vorn", "scan", str(listing), "--out", str(out), "--reports", str(folder),
                    "--workers", "1"], check=True, capture_output=True)
    record = json.loads(out.read_text().splitlines()[0])
    assert Path(record["report"]).parent == folder
    assert "vorn report: " + str(clip) in Path(record["report"]).read_text(encoding="utf-8")
