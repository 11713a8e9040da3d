"""vorn.batch: the per-file functions against FFmpeg's tools, and scan() over
a real dask cluster, the local pool and the command line giving the records
of a serial run, with a worker killed in the middle."""

from __future__ import annotations

import base64
import functools
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Dict, List

import pytest

import vorn
import vorn.batch as batch
from conftest import Media, clock_zero, ffmpeg, framemd5s, md5

TASKS = ("probe", "thumbnail", "checksum")
BT709_PC = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "pc"]


@pytest.fixture(scope="session")
def library(media: Media, av_mkv: Path, av_mp4: Path, subs_srt: Path, audio_clips: Dict[str, Path],
            tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder as users have them: video with audio and subtitles, audio
    only, a subtitle file, full-range BT.709 video, a still, a file cut off
    in the middle, a text file named .mp4, an empty file and a file that is
    not media under a name of no media type."""
    full = media.clip("batch_full.mp4", "-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25:duration=1",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuvj420p", *BT709_PC, "-bitexact")
    still = media.clip("batch_still.png", "-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1")
    root = tmp_path_factory.mktemp("library")
    (root / "music").mkdir()
    for source, name in ((av_mkv, "av.mkv"), (full, "full.mp4"), (still, "still.png"), (subs_srt, "subs.srt"),
                         (audio_clips["aac"], "music/tone.m4a")):
        shutil.copyfile(source, root / name)
    data = av_mp4.read_bytes()
    (root / "damaged.mp4").write_bytes(data[:len(data) * 6 // 10])
    (root / "fake.mp4").write_text("this is not a video\n" * 20)
    (root / "empty.mkv").write_bytes(b"")
    (root / "notes.dat").write_bytes(bytes(range(256)) * 4)
    return root


def media_files(root: Path) -> List[str]:
    # Everything but notes.dat, which the command line's walk leaves out.
    return sorted(str(p) for p in root.rglob("*") if p.is_file() and p.name != "notes.dat")


@pytest.fixture(scope="session")
def serial(library: Path) -> Dict[str, dict]:
    """The records of one process, one file after another."""
    return {r["path"]: r for r in batch.run_batch(media_files(library), TASKS)}


def by_path(records) -> Dict[str, dict]:
    out: Dict[str, dict] = {}
    for record in records:
        assert record["path"] not in out, f"two records for {record['path']}"
        out[record["path"]] = record
    return out


def rgb24(png_or_media: Path, *options: str) -> bytes:
    return ffmpeg(*options[:2], "-i", str(png_or_media), *options[2:], "-frames:v", "1",
                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-")


# ---- the per-file functions ----------------------------------------------------------

@pytest.mark.parametrize("name,seconds,size,scale", [
    ("av.mkv", None, (320, None), "scale=320:-1:flags=bilinear"),
    ("full.mp4", 0.5, (160, None), "scale=160:-1:flags=bilinear"),
    ("full.mp4", None, (None, 100), "scale=-1:100:flags=bilinear"),
    ("still.png", None, (320, None), "scale=320:-1:flags=bilinear"),
])
def test_thumbnail_is_ffmpegs_picture_at_the_time(library, tmp_path, name, seconds, size, scale):
    # The oracle: ffmpeg -ss T -i F -frames:v 1 -vf scale=W:-1:flags=bilinear,
    # decoded to RGB; T is on the file's clock, the engine's starts at the
    # first picture. Full range BT.709 must come out in its own colours.
    path = library / name
    png = batch.thumbnail(str(path), seconds=seconds, size=size)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    (tmp_path / "t.png").write_bytes(png)
    if name == "still.png":
        seek = []
    else:
        with vorn.open(path) as engine:
            at = seconds if seconds is not None else 0.1 * engine.duration
        seek = ["-ss", f"{at + clock_zero(path):.6f}"]
    expected = ffmpeg(*seek, "-i", str(path), "-frames:v", "1", "-vf", f"{scale},format=rgb24",
                      "-f", "rawvideo", "-")
    got = ffmpeg("-i", str(tmp_path / "t.png"), "-f", "rawvideo", "-pix_fmt", "rgb24", "-")
    assert got == expected


def test_thumbnail_of_audio_only_is_none(library):
    assert batch.thumbnail(str(library / "music" / "tone.m4a")) is None


def test_probe_is_the_information_document_with_size_and_hash(library):
    path = library / "av.mkv"
    data = path.read_bytes()
    record = batch.probe(str(path))
    with vorn.open(path) as engine:
        info = engine.info
    expected_hash = hashlib.sha256(len(data).to_bytes(8, "big") + data[:1 << 20] + data[-(1 << 20):]).hexdigest()
    assert record == {"path": str(path), "size": len(data), "quick_hash": "sha256:" + expected_hash, **info}
    assert [s["codec"] for s in record["video"] + record["audio"] + record["subtitle"]] == ["h264", "aac", "subrip"]


@pytest.mark.parametrize("name,error", [("fake.mp4", "ContainerError"), ("empty.mkv", "ContainerError"),
                                        ("missing.mkv", "NotFoundError"), ("music", "IoError")])
def test_probe_of_what_does_not_open_is_an_error_record(library, name, error):
    record = batch.probe(str(library / name))
    assert set(record) == {"path", "error"}
    assert record["error"]["type"] == error and record["error"]["text"]


def test_checksum_digests_the_engines_reports_of_ffmpegs_pictures(library, tmp_path):
    path = library / "av.mkv"
    with vorn.open(path) as engine:
        report = engine.framemd5()
    column = [line.rsplit(",", 1)[1].strip() for line in report.splitlines() if line and not line.startswith("#")]
    assert column == framemd5s(path)
    copy = tmp_path / "copy.mkv"
    shutil.copyfile(path, copy)
    digest = batch.checksum(str(path))
    assert digest.startswith("sha256:") and batch.checksum(str(copy)) == digest
    assert batch.checksum(str(library / "full.mp4")) != digest


def test_sample_frames_are_evenly_spaced_frames(library):
    path = library / "av.mkv"
    frames = batch.sample_frames(str(path), 4, size=(80, None))
    assert frames.shape == (4, 60, 80, 3)
    expected = framemd5s(path, "-vf", "scale=80:-1:flags=bilinear,format=rgb24")
    count = len(expected)
    picks = [(2 * i + 1) * count // 8 for i in range(4)]
    assert [md5(f.tobytes()) for f in frames] == [expected[i] for i in picks]


# ---- scan -------------------------------------------------------------------------

def held_once(path: str, marker: str) -> int:
    """A task that, for av.mkv and only the first time, tells its process id
    through the file `marker` and waits to be killed."""
    if path.endswith("av.mkv"):
        try:
            fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return 0
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        time.sleep(120)
    return 0


def killed_always(path: str) -> int:
    if path.endswith("av.mkv"):
        os.kill(os.getpid(), signal.SIGKILL)
    return 0


def scan_killing_one_worker(tmp_path, run, pids=None) -> Dict[str, dict]:
    """Runs `run(task)` (a scan with the task held_once among its tasks) in a
    thread, kills the worker that holds av.mkv and gives the records."""
    marker = tmp_path / "held.pid"
    records: List[dict] = []
    thread = threading.Thread(target=lambda: records.extend(run(functools.partial(held_once, marker=str(marker)))))
    thread.start()
    deadline = time.monotonic() + 60
    while not (marker.exists() and marker.read_text()) and time.monotonic() < deadline and thread.is_alive():
        time.sleep(0.02)
    pid = int(marker.read_text())
    if pids is not None:
        assert pid in pids()
    os.kill(pid, signal.SIGKILL)
    thread.join(90)
    assert not thread.is_alive()
    records_by_path = by_path(records)
    assert records_by_path[next(p for p in records_by_path if p.endswith("av.mkv"))]["held_once"] == 0
    return records_by_path


def without(records: Dict[str, dict], key: str) -> Dict[str, dict]:
    return {path: {k: v for k, v in r.items() if k != key} for path, r in records.items()}


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    # The workers are new processes: they find the package (and this file's
    # tasks) through PYTHONPATH.
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(os.path.abspath(vorn.__file__)))
    before = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join([package, here] + ([before] if before else []))
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=":0", silence_logs=50) as cluster:
            with distributed.Client(cluster) as c:
                yield c
    finally:
        if before is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = before


def test_cluster_catalogue_equals_the_serial_run(client, library, serial):
    records = by_path(batch.scan(media_files(library), tasks=TASKS, client=client, batch_size=2, progress=False))
    assert records == serial
    assert set(serial[str(library / "fake.mp4")]) == {"path", "error"}
    assert serial[str(library / "damaged.mp4")]["checksum"].startswith("sha256:")


def test_cluster_worker_killed_mid_scan_loses_no_file(client, library, serial, tmp_path):
    paths = media_files(library)
    records = scan_killing_one_worker(
        tmp_path, lambda held: batch.scan(paths, tasks=("probe", held), client=client, batch_size=1, progress=False),
        pids=lambda: set(client.run(os.getpid).values()))
    assert sorted(records) == paths
    assert without(records, "held_once") == without(without(serial, "thumbnail"), "checksum")


def test_a_scan_closed_early_leaves_no_work_on_the_cluster(client, library):
    scan = batch.scan(media_files(library) * 4, tasks=("probe", "checksum"), client=client, batch_size=1,
                      progress=False)
    next(scan)
    scan.close()
    deadline = time.monotonic() + 30
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0


def test_local_pool_gives_the_serial_records(library, serial):
    records = by_path(batch.scan(media_files(library), tasks=TASKS, workers=2, progress=False))
    assert records == serial


def test_local_pool_restarts_after_a_worker_is_killed(library, serial, tmp_path):
    paths = media_files(library)
    records = scan_killing_one_worker(
        tmp_path, lambda held: batch.scan(paths, tasks=("probe", held), workers=2, batch_size=1, progress=False))
    assert without(records, "held_once") == without(without(serial, "thumbnail"), "checksum")


def test_local_pool_reports_a_file_that_kills_every_worker(library):
    paths = media_files(library)
    records = by_path(batch.scan(paths, tasks=(killed_always,), workers=2, batch_size=1, progress=False))
    assert sorted(records) == paths
    lost = [path for path, r in records.items() if "error" in r]
    assert str(library / "av.mkv") in lost and all(records[p]["error"]["type"] == "WorkerLost" for p in lost)
    # Only the batch running beside it at both deaths can share its fate.
    assert len(lost) <= 2
    assert all(r == {"path": path, "killed_always": 0} for path, r in records.items() if path not in lost)


def test_local_pool_whose_workers_cannot_start_gives_rows(library):
    # A script read from stdin cannot be imported again by the workers
    # multiprocessing starts, so none of them comes up.
    script = ("import sys, vorn.batch\n"
              "records = list(vorn.batch.scan(sys.argv[1:], workers=2, batch_size=1, progress=False))\n"
              "print(sorted({r['error']['type'] for r in records}), len(records))\n")
    paths = media_files(library)
    result = subprocess.run([sys.executable, "-", *paths], input=script, capture_output=True, text=True,
                            check=True, timeout=120)
    assert result.stdout.split("\n")[0] == f"['WorkerLost'] {len(paths)}"


# ---- the command line -------------------------------------------------------------

def run_cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "vorn", "scan", *args], check=True, capture_output=True, text=True)


def test_command_line_catalogue_resumes_after_an_interruption(library, serial, tmp_path):
    out, thumbs = tmp_path / "catalogue.jsonl", tmp_path / "thumbs"
    run_cli(str(library), "--out", str(out), "--thumbnails", str(thumbs), "--checksums", "--workers", "2")
    lines = out.read_text().splitlines()
    full = by_path(json.loads(line) for line in lines)
    assert sorted(full) == sorted(serial)
    for path, record in full.items():
        expected = serial[path]
        if expected.get("thumbnail") is not None:
            assert Path(record.pop("thumbnail")).read_bytes() == expected["thumbnail"]
        else:
            assert record.pop("thumbnail", None) is None
        assert record == {k: v for k, v in expected.items() if k != "thumbnail"}

    # Stopped while writing the fourth record: three whole lines and a part.
    out.write_text("\n".join(lines[:3]) + "\n" + lines[3][:25])
    result = run_cli(str(library), "--out", str(out), "--thumbnails", str(thumbs), "--checksums", "--workers", "2")
    assert f"{len(lines) - 3} files catalogued" in result.stderr
    assert by_path(json.loads(line) for line in out.read_text().splitlines()) == by_path(json.loads(l) for l in lines)
    run_cli(str(library), "--out", str(out), "--workers", "2")
    assert len(out.read_text().splitlines()) == len(lines)


def test_records_as_a_data_frame_and_json_lines(library, serial, tmp_path):
    paths = media_files(library)
    pytest.importorskip("pandas")
    frame = batch.scan(paths, tasks=("probe",), workers=1, progress=False).to_pandas()
    assert sorted(frame["path"]) == paths
    assert frame.set_index("path").loc[str(library / "fake.mp4"), "error"]["type"] == "ContainerError"
    out = tmp_path / "records.jsonl"
    assert batch.scan(paths, tasks=("thumbnail",), workers=1, progress=False).to_jsonl(out) == len(paths)
    lines = by_path(json.loads(line) for line in out.read_text().splitlines())
    png = serial[str(library / "av.mkv")]["thumbnail"]
    assert base64.b64decode(lines[str(library / "av.mkv")]["thumbnail"]) == png
