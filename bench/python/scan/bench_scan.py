"""vorn.batch.scan over many small files: probe and a thumbnail of each.

Three routes over the same clips, timed in rounds that alternate them, the
median taken:
  serial   one process, file after file (vorn.batch.run_batch)
  pool     scan() without a client: the local process pool of --workers
           processes, its start-up included (every scan makes its pool)
  dask     scan(client=...) on a LocalCluster of --workers processes, one
           thread each, over TCP on 127.0.0.1, made once before the rounds
           (a user's cluster is already running). --trim BYTES starts its
           workers with glibc's trim threshold at BYTES instead of dask's
           64 KiB: dask's nanny sets MALLOC_TRIM_THRESHOLD_, which also turns
           off malloc's adaptive mmap threshold, so every picture buffer over
           128 KiB is then mapped and unmapped again
Prints each route's median and spread, the speed-ups over one process, the
per-file cost of the dask route over the pool's, and the dask workers'
resident memory after each round.
Usage: bench_scan.py MEDIA_DIR [--rounds N] [--workers N] [--trim BYTES]
"""

import argparse
import glob
import os
import statistics
import sys
import time

import vorn.batch as batch

TASKS = ("probe", "thumbnail")


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def timed(run) -> float:
    start = time.perf_counter()
    records = list(run())
    elapsed = time.perf_counter() - start
    bad = [r for r in records if "error" in r]
    if bad:
        sys.exit(f"bench_scan: {len(bad)} files failed, e.g. {bad[0]}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("media")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--trim", type=int, help="MALLOC_TRIM_THRESHOLD_ of the dask workers (default: dask's)")
    args = parser.parse_args()
    paths = sorted(glob.glob(os.path.join(args.media, "*.mkv")))
    if not paths:
        sys.exit(f"bench_scan: no clips in {args.media}")

    import dask
    from distributed import Client, LocalCluster

    os.environ["PYTHONPATH"] = os.pathsep.join(sys.path)  # the workers find the staged package
    # The pool's server process starts now, before a cluster's nanny puts
    # its malloc settings into this process's environment for good (what a
    # user without dask runs).
    timed(lambda: batch.scan(paths[:args.workers], tasks=TASKS, workers=args.workers, progress=False))
    if args.trim:
        dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": args.trim})
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=":0", silence_logs=50)
    client = Client(cluster)
    routes = {
        "serial": lambda: batch.run_batch(paths, TASKS),
        "pool": lambda: batch.scan(paths, tasks=TASKS, workers=args.workers, progress=False),
        "dask": lambda: batch.scan(paths, tasks=TASKS, client=client, progress=False),
    }
    times = {name: [] for name in routes}
    memory = []
    try:
        timed(routes["dask"])  # the workers import numpy and vorn once
        for _ in range(args.rounds):
            for name, run in routes.items():
                times[name].append(timed(run))
            memory.append(sorted(client.run(rss_mib).values()))
    finally:
        client.close()
        cluster.close()

    trim = f"{args.trim} bytes" if args.trim else "dask's 65536"
    print(f"{len(paths)} clips, tasks {', '.join(TASKS)}, {args.workers} workers, {args.rounds} rounds "
          f"(usable cores: {len(os.sched_getaffinity(0))}; dask workers' MALLOC_TRIM_THRESHOLD_: {trim})")
    median = {name: statistics.median(t) for name, t in times.items()}
    for name, t in times.items():
        per_file_ms = 1000 * median[name] / len(paths)
        print(f"  {name:8s}{median[name]:7.3f} s  ({per_file_ms:6.2f} ms a file; spread {min(t):.3f}-{max(t):.3f} s)")
    print(f"  speed-up over one process: pool {median['serial'] / median['pool']:.2f}x, "
          f"dask {median['serial'] / median['dask']:.2f}x")
    print(f"  dask per-file cost / pool's: {median['dask'] / median['pool']:.2f}")
    print("  dask worker RSS after each round (MiB): " +
          "; ".join(", ".join(f"{m:.0f}" for m in round_) for round_ in memory))


if __name__ == "__main__":
    main()
