"""Many files: a catalogue, thumbnails and checksums, on one machine or a cluster.

    import vorn.batch

    for record in vorn.batch.scan(paths, tasks=("probe", "thumbnail", "checksum")):
        ...                                  # plain dicts, in completion order

    vorn.batch.scan(paths, client=dask_client).to_jsonl("catalogue.jsonl")

The per-file functions (probe, thumbnail, checksum, sample_frames) take a
path and return plain, picklable data, so any worker process can run them:
an engine never leaves the process that opened it. scan() runs them over
many files, through a dask.distributed Client when given one, else through a
local process pool. A file that fails is a row with an "error", never an
exception; a worker that dies has its files retried once, then reported.

dask and pandas are imported only when a client is given or to_pandas() is
called; ``import vorn`` stays free of both.
"""

from __future__ import annotations

import base64
import collections
import concurrent.futures
import functools
import hashlib
import json
import math
import multiprocessing
import os
import struct
import sys
import zlib
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _config
from ._engine import open as _open_engine

MIB = 1 << 20
TASKS = ("probe", "thumbnail", "checksum")

# Batch functions decode one file at a time on one core: the parallelism is
# the number of workers, and decoder threads on top of that only contend.
_ONE_THREAD = {"video": {"max_decoder_threads": 1}}

Task = Union[str, Callable[[str], Any]]
Size = Optional[Tuple[Optional[int], Optional[int]]]  # (width, height); None: a side or the picture's own


# ---- the per-file functions --------------------------------------------------------

def _error_of(exc: BaseException) -> Dict[str, str]:
    return {"type": type(exc).__name__, "text": str(exc)}


def quick_hash(path: str) -> str:
    """"sha256:" and the hex SHA-256 of the file's size (8 bytes, big-endian),
    its first MiB and its last MiB (the whole file twice when it is smaller
    than 1 MiB): enough to spot duplicates without reading a large file."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        digest.update(struct.pack(">Q", size))
        digest.update(f.read(MIB))
        f.seek(max(0, size - MIB))
        digest.update(f.read(MIB))
    return "sha256:" + digest.hexdigest()


def probe(path: str, untrusted: bool = False) -> Dict[str, Any]:
    """The catalogue record of one file: "path", "size" (bytes), "quick_hash"
    (see quick_hash()) and the keys of the engine's information document
    (format, chapters, attachments, video, audio, subtitle, selection,
    duration_ticks, bytes_read). Never raises: a file that cannot be opened
    or read gives {"path": path, "error": {"type": class name, "text": ...}}
    and nothing else."""
    path = os.fspath(path)
    try:
        with _open_engine(path, config=_ONE_THREAD, untrusted=untrusted) as engine:
            info = engine.info
        is_file = "://" not in path or os.path.exists(path)
        record: Dict[str, Any] = {"path": path}
        if is_file:
            record["size"] = os.path.getsize(path)
            record["quick_hash"] = quick_hash(path)
        record.update(info)
        return record
    except Exception as exc:  # a record, whatever went wrong
        return {"path": path, "error": _error_of(exc)}


def _png_chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def encode_png(rgb: np.ndarray) -> bytes:
    """An H x W x 3 uint8 RGB picture as PNG bytes (8-bit truecolour, no
    filter on the rows; zlib level 6). Written here so that thumbnails need
    no imaging library."""
    rgb = np.ascontiguousarray(rgb, dtype=np.uint8)
    height, width, channels = rgb.shape
    if channels != 3:
        raise ValueError(f"encode_png takes H x W x 3 RGB, not {rgb.shape}")
    rows = np.empty((height, 1 + width * 3), dtype=np.uint8)
    rows[:, 0] = 0  # filter type None
    rows[:, 1:] = rgb.reshape(height, width * 3)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header) +
            _png_chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + _png_chunk(b"IEND", b""))


def thumbnail(path: str, seconds: Optional[float] = None, size: Size = (320, None),
              untrusted: bool = False) -> Optional[bytes]:
    """The picture at ``seconds`` (default: 10% into the file; the first
    frame of a still or of a source without a duration) as PNG bytes,
    resized in the engine to ``size`` = (width, height) with bilinear
    filtering (a side None keeps the aspect, as ffmpeg's scale=320:-1; size
    None keeps the picture's own). The picture is the first frame at or
    after the time, converted to RGB by the frame's own matrix and range:
    the picture ``ffmpeg -ss T -i F -frames:v 1 -vf scale=320:-1:flags=bilinear``
    gives. None for a source without video, or when no frame reaches the
    time and the file has no first frame either. Raises vorn.Error when the
    file does not open."""
    width, height = size or (None, None)
    video = _config.output_config("rgb", width, height, "bilinear")
    video.update(_ONE_THREAD["video"])
    with _open_engine(os.fspath(path), video_format="rgb", config={"video": video}, untrusted=untrusted) as engine:
        if engine.video_stream is None:
            return None
        duration = engine.duration
        target = seconds if seconds is not None else (0.1 * duration if duration else 0.0)
        frame = None
        if target > 0:
            engine.seek(target)
            frame = next(iter(engine.frames()), None)
            if frame is None:  # past the end: fall back to the first picture
                engine.seek(0.0)
        if frame is None:
            frame = next(iter(engine.frames()), None)
        return None if frame is None else encode_png(frame.array)


def _report_lines(report: str) -> List[str]:
    # The "#software" line names the FFmpeg build that wrote the report, not
    # the pictures: left out, so the digest is the same on every machine.
    return [line for line in report.splitlines() if line and not line.startswith("#software")]


def checksum(path: str, untrusted: bool = False) -> str:
    """A digest of the decoded pictures of every video stream: "sha256:" and
    the hex SHA-256 over, for each video stream in index order, the line
    "stream N" and the lines of the engine's framemd5 report for it (the
    decoder's own pixel format; the "#software" line left out). The report
    covers video only, so audio-only files give the digest of nothing.
    Stable across runs and machines with the same decoders' output. Raises
    vorn.Error when the file does not open."""
    digest = hashlib.sha256()
    path = os.fspath(path)
    with _open_engine(path, config=_ONE_THREAD, untrusted=untrusted) as engine:
        streams = [s.index for s in engine.streams if s.kind == "video"]
    for index in streams:
        # A report decodes from where the engine stands: a fresh engine per
        # stream starts every one at the beginning.
        with _open_engine(path, config=_ONE_THREAD, untrusted=untrusted) as engine:
            report = engine.framemd5(stream=index)
        digest.update(f"stream {index}\n".encode())
        digest.update("\n".join(_report_lines(report)).encode() + b"\n")
    return "sha256:" + digest.hexdigest()


def sample_frames(path: str, n: int, size: Size = None, untrusted: bool = False) -> np.ndarray:
    """``n`` frames evenly spaced over the video (frame (2i+1)*len/(2n) for
    i < n: the middles of n equal spans) as an n x H x W x 3 uint8 RGB
    array, read through a VideoReader's batch planner (decoded forward where
    that is cheaper than a seek). ``size`` as for thumbnail()."""
    from .reader import VideoReader

    if n < 0:
        raise ValueError("n must be 0 or more")
    width, height = size or (None, None)
    with VideoReader(os.fspath(path), format="rgb", threads=1, width=width, height=height,
                     untrusted=untrusted) as reader:
        count = len(reader)
        indices = [min(count - 1, ((2 * i + 1) * count) // (2 * n)) for i in range(n)] if count else []
        if n and not count:
            raise IndexError(f"{path}: the video has no frames")
        return reader.get_frames_at(indices).data


# ---- one batch, on a worker ---------------------------------------------------------

def report_name(path: str) -> str:
    """The file name the report page of ``path`` is written under by
    scan(reports=...): as thumbnail_name(), with ".html"."""
    return hashlib.sha256(os.fsencode(path)).hexdigest()[:20] + ".html"


def report(path: str, folder: str, untrusted: bool = False) -> str:
    """Writes the report page of ``path`` (see vorn.report()) into ``folder``
    under report_name(path) and answers the page's path."""
    from .report import report as _report

    target = os.path.join(folder, report_name(path))
    _report(path, target, untrusted=untrusted)
    return target


def _task_name(task: Task) -> str:
    if isinstance(task, str):
        return task
    inner = getattr(task, "func", task)  # functools.partial
    return getattr(inner, "__name__", repr(task))


def _check_tasks(tasks: Sequence[Task]) -> List[Task]:
    tasks = [tasks] if isinstance(tasks, str) or callable(tasks) else list(tasks)
    for task in tasks:
        if isinstance(task, str) and task not in TASKS:
            raise ValueError(f"unknown task {task!r}: one of {', '.join(TASKS)} or a function of a path")
        if not isinstance(task, str) and not callable(task):
            raise TypeError(f"a task is a name or a function of a path, not {type(task).__name__}")
    return tasks


def _run_one(path: str, tasks: Sequence[Task], untrusted: bool) -> Dict[str, Any]:
    # probe runs first and, when the file does not open, its record is the
    # whole answer: the other tasks would only fail the same way.
    record: Dict[str, Any] = {"path": path}
    if "probe" in tasks:
        record = probe(path, untrusted)
        if "error" in record:
            return record
    for task in tasks:
        if task == "probe":
            continue
        name = _task_name(task)
        try:
            if task == "thumbnail":
                record[name] = thumbnail(path, untrusted=untrusted)
            elif task == "checksum":
                record[name] = checksum(path, untrusted)
            else:
                record[name] = task(path)
        except Exception as exc:
            record[name] = None
            record.setdefault("errors", {})[name] = _error_of(exc)
    return record


def run_batch(paths: Sequence[str], tasks: Sequence[Task] = ("probe",),
              untrusted: bool = False) -> List[Dict[str, Any]]:
    """The records of ``paths``, in order: the function each worker runs for a
    batch of files."""
    return [_run_one(p, tasks, untrusted) for p in paths]


def _lost(path: str, why: str) -> Dict[str, Any]:
    return {"path": path, "error": {"type": "WorkerLost", "text": why}}


# ---- scan ---------------------------------------------------------------------------

class _Progress:
    """tqdm on a terminal where it is installed, else a one-line counter on
    stderr; nothing when stderr is not a terminal."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done = total, 0
        self.bar = None
        self.enabled = enabled and hasattr(sys.stderr, "isatty") and sys.stderr.isatty()
        if self.enabled:
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, unit="file", file=sys.stderr)
            except ImportError:
                self.bar = None

    def update(self, n: int) -> None:
        self.done += n
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.update(n)
        else:
            sys.stderr.write(f"\rscan: {self.done}/{self.total} files")
            sys.stderr.flush()

    def close(self) -> None:
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _batches(paths: List[str], workers: int, batch_size: Optional[int]) -> List[List[str]]:
    if batch_size is None:
        # About eight batches per worker: enough to balance uneven files,
        # few enough that tasks of tiny files do not drown the scheduler.
        batch_size = max(1, min(32, math.ceil(len(paths) / (8 * max(1, workers)))))
    return [paths[i:i + batch_size] for i in range(0, len(paths), batch_size)]


def _pool(workers: int) -> concurrent.futures.ProcessPoolExecutor:
    # forkserver: workers are forked from a clean server process that has
    # imported this module and opened nothing, so no engine, decoder thread
    # or lock of the caller's crosses a fork, and a worker starts faster than
    # a spawned interpreter that imports numpy and vorn again.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["vorn.batch"])
    return concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context)


def _submit(pool: concurrent.futures.ProcessPoolExecutor, batch: List[str], tasks: List[Task],
            untrusted: bool) -> concurrent.futures.Future:
    # A pool can break before its results say so (a worker that died, or
    # workers that could not start): the batch is then lost like the others,
    # and is charged an attempt, so that a pool that never starts ends too.
    try:
        return pool.submit(run_batch, batch, tasks, untrusted)
    except BrokenProcessPool as exc:
        future: concurrent.futures.Future = concurrent.futures.Future()
        future.set_exception(exc)
        return future


def _scan_local(batches: List[List[str]], tasks: List[Task], untrusted: bool,
                workers: int) -> Iterator[List[Dict[str, Any]]]:
    # At most one batch per worker is handed to the pool at a time: when a
    # worker dies the pool fails every batch it holds, and only those that
    # may have been running are charged an attempt.
    waiting = collections.deque((batch, 1) for batch in batches)
    while waiting:
        pool = _pool(workers)
        running: Dict[concurrent.futures.Future, Tuple[List[str], int]] = {}
        lost: List[Tuple[List[str], int]] = []
        try:
            while waiting or running:
                while waiting and len(running) < workers and not lost:
                    batch, attempt = waiting.popleft()
                    running[_submit(pool, batch, tasks, untrusted)] = (batch, attempt)
                if not running:
                    break
                done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    batch, attempt = running.pop(future)
                    try:
                        records = future.result()
                    except BrokenProcessPool:
                        # A worker died (killed, out of memory): the pool is
                        # unusable and every batch it held is lost with it.
                        if attempt < 2:
                            lost.append((batch, attempt + 1))
                        else:
                            yield [_lost(p, "the worker process died twice running this file's batch")
                                   for p in batch]
                        continue
                    except Exception as exc:  # cannot happen: run_batch turns failures into records
                        records = [{"path": p, "error": _error_of(exc)} for p in batch]
                    yield records
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
        waiting.extendleft(reversed(lost))


def _scan_dask(client: Any, batches: List[List[str]], tasks: List[Task],
               untrusted: bool) -> Iterator[List[Dict[str, Any]]]:
    from distributed import as_completed

    # The scheduler already moves the tasks of a worker that dies onto
    # others (up to distributed.scheduler.allowed-failures); one that still
    # fails (KilledWorker) or is cancelled is submitted once more from here.
    futures = client.map(run_batch, batches, tasks=tasks, untrusted=untrusted, pure=False)
    owner = {f.key: (batch, 1, f) for f, batch in zip(futures, batches)}
    # with_results: the results are gathered in the client's event loop as
    # each task ends, not one round trip at a time as they are taken here.
    queue = as_completed(futures, with_results=True, raise_errors=False)
    try:
        for future, result in queue:
            batch, attempt, _ = owner.pop(future.key)
            if future.status == "finished":
                future.release()
                yield result
                continue
            why = "cancelled" if future.status == "cancelled" else _describe(future)
            future.release()
            if attempt < 2:
                again = client.submit(run_batch, batch, tasks=tasks, untrusted=untrusted, pure=False)
                owner[again.key] = (batch, attempt + 1, again)
                queue.add(again)
            else:
                yield [_lost(p, f"the batch failed twice on the cluster: {why}") for p in batch]
    finally:
        # A scan left before its end takes its work off the cluster.
        if owner:
            client.cancel([f for _, _, f in owner.values()])


def _describe(future: Any) -> str:
    try:
        exc = future.exception()
    except BaseException as exc2:  # a cancelled future raises instead
        exc = exc2
    return f"{type(exc).__name__}: {exc}"


def _json_default(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode("ascii")
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def thumbnail_name(path: str) -> str:
    """The file name a thumbnail of ``path`` is written under by
    to_jsonl(thumbnail_dir=...): the first 20 hex digits of the SHA-256 of
    the path, so that no name in the library decides where it goes."""
    return hashlib.sha256(os.fsencode(path)).hexdigest()[:20] + ".png"


def write_jsonl_record(out: Any, record: Dict[str, Any], thumbnail_dir: Optional[str] = None) -> None:
    """Writes one record as a JSON line to the text file ``out`` and flushes
    it. PNG bytes under "thumbnail" go to ``thumbnail_dir`` (the record then
    names the file) or, without one, into the line as base64."""
    if thumbnail_dir is not None and isinstance(record.get("thumbnail"), (bytes, bytearray)):
        target = os.path.join(thumbnail_dir, thumbnail_name(record["path"]))
        with open(target, "wb") as f:
            f.write(record["thumbnail"])
        record = dict(record, thumbnail=target)
    out.write(json.dumps(record, default=_json_default, ensure_ascii=False) + "\n")
    out.flush()


class Scan:
    """The records of a scan, as an iterator in completion order.

    to_pandas() and to_jsonl() take the records not yet taken; close() (or
    dropping the scan) stops it."""

    def __init__(self, records: Iterator[Dict[str, Any]]) -> None:
        self._records = records

    def __iter__(self) -> "Scan":
        return self

    def __next__(self) -> Dict[str, Any]:
        return next(self._records)

    def close(self) -> None:
        """Stops the scan: the work not yet done is cancelled (on a cluster)
        or dropped with the local pool."""
        self._records.close()

    def to_pandas(self) -> Any:
        """A pandas DataFrame, one row per record (needs python3-pandas)."""
        import pandas as pd

        return pd.DataFrame.from_records(list(self))

    def to_jsonl(self, path: Union[str, "os.PathLike[str]"], thumbnail_dir: Optional[str] = None,
                 append: bool = False) -> int:
        """Writes the records to ``path`` as JSON lines, each flushed as it
        comes (see write_jsonl_record()); returns how many."""
        count = 0
        with open(path, "a" if append else "w", encoding="utf-8") as out:
            for record in self:
                write_jsonl_record(out, record, thumbnail_dir)
                count += 1
        return count


def _workers_of(client: Any) -> int:
    try:
        return max(1, len(client.scheduler_info().get("workers", {})))
    except Exception:
        return 1


def scan(paths: Iterable[Union[str, "os.PathLike[str]"]], tasks: Sequence[Task] = ("probe",), client: Any = None,
         workers: Optional[int] = None, progress: bool = True, untrusted: bool = False,
         batch_size: Optional[int] = None, reports: Optional[Union[str, "os.PathLike[str]"]] = None) -> Scan:
    """Runs ``tasks`` over every path and gives the records as they finish.

    tasks: "probe" (the record's catalogue keys, see probe()), "thumbnail"
    (PNG bytes under "thumbnail", see thumbnail()), "checksum" (see
    checksum()), or functions of a path (picklable; their value goes under
    the function's name). A record is one dict per path with "path"; a file
    that does not open has "error" and nothing else (when probing); a task
    that fails on a file that opened leaves None under its name and says why
    under "errors".

    client: a dask.distributed Client (of any scheduler: a LocalCluster, a
    cluster reached by its address, ...): batches of ``batch_size`` files go
    through client.map and come back as each finishes. Without one: a local
    process pool of ``workers`` processes (default: the cores this process
    may use). A worker that dies has its batch run once more (elsewhere, on
    a cluster), and its files then become rows with an "error" of type
    "WorkerLost". progress: a bar (tqdm, where installed) or a counter on
    stderr, when it is a terminal. reports: a folder (made when missing,
    seen alike by every worker) where each file's report page is written
    (see report()); the record names the page under "report".
    """
    paths = [os.fspath(p) for p in paths]
    tasks = _check_tasks(tasks)
    if reports is not None:
        folder = os.path.abspath(os.fspath(reports))
        os.makedirs(folder, exist_ok=True)
        tasks.append(functools.partial(report, folder=folder, untrusted=untrusted))
    if client is not None:
        batches = _batches(paths, _workers_of(client), batch_size)
        runs = _scan_dask(client, batches, tasks, untrusted)
    else:
        if workers is None:
            workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
        workers = max(1, int(workers))
        batches = _batches(paths, workers, batch_size)
        runs = _scan_local(batches, tasks, untrusted, workers)

    def records() -> Iterator[Dict[str, Any]]:
        bar = _Progress(len(paths), progress)
        try:
            for batch in runs:
                bar.update(len(batch))
                yield from batch
        finally:
            bar.close()
            runs.close()

    return Scan(records())


__all__ = ["probe", "thumbnail", "checksum", "sample_frames", "scan", "Scan", "run_batch", "quick_hash", "encode_png",
           "thumbnail_name", "report", "report_name", "write_jsonl_record", "TASKS", "MIB"]
