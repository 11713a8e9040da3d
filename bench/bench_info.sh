#!/bin/sh
# Whole-process cost of describing a file: `vorn info F` against
# `ffprobe -v error -show_format -show_streams -of json F`, both started fresh
# each run, so process start, library loading and probing all count.
#
#   sh bench/bench_info.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR (default build) holds the vorn tool; its test-media directory is
# made with tests/make_media.sh when missing. RUNS (default 9, odd) runs of
# each tool alternate, so drift in machine load hits both alike; the median
# wall time of each and their ratio are printed per clip.
set -eu

build=${1:-build}
runs=${2:-9}
here=$(dirname "$0")
vorn=$build/vorn
media=$build/test-media

[ -x "$vorn" ] || { echo "bench_info: no vorn tool at $vorn (build first)" >&2; exit 1; }
command -v ffprobe >/dev/null 2>&1 || { echo "bench_info: ffprobe not found" >&2; exit 1; }
[ -s "$media/av.mkv" ] || sh "$here/../tests/make_media.sh" "$media" >/dev/null

now_ns() { date +%s%N; }

# elapsed_ns CMD...: wall time of one run of CMD in nanoseconds, output dropped.
elapsed_ns() {
    start=$(now_ns)
    "$@" >/dev/null 2>&1 || { echo "bench_info: '$*' failed" >&2; exit 1; }
    echo $(($(now_ns) - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-10s %12s %12s %8s\n' clip vorn_ms ffprobe_ms ratio
for clip in av.mkv h264.mp4; do
    file=$media/$clip
    : >"$build/bench_info.vorn"
    : >"$build/bench_info.ffprobe"
    # One untimed run of each warms the page cache.
    elapsed_ns "$vorn" info "$file" >/dev/null
    elapsed_ns ffprobe -v error -show_format -show_streams -of json "$file" >/dev/null
    i=0
    while [ "$i" -lt "$runs" ]; do
        elapsed_ns "$vorn" info "$file" >>"$build/bench_info.vorn"
        elapsed_ns ffprobe -v error -show_format -show_streams -of json "$file" >>"$build/bench_info.ffprobe"
        i=$((i + 1))
    done
    v=$(median <"$build/bench_info.vorn")
    p=$(median <"$build/bench_info.ffprobe")
    awk -v c="$clip" -v v="$v" -v p="$p" \
        'BEGIN { printf "%-10s %12.2f %12.2f %8.2f\n", c, v / 1e6, p / 1e6, v / p }'
    rm -f "$build/bench_info.vorn" "$build/bench_info.ffprobe"
done
echo "ratio = vorn / ffprobe (median of $runs alternating runs each; below 1 means vorn is faster)"
