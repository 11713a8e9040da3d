#!/bin/sh
# vorn.batch over many small files (bench_scan.py says what is timed): probe
# and a thumbnail of each of 200 clips in one process, through the local
# process pool and through a dask LocalCluster, the ratios to one process
# printed. Makes the clips once (2 s of 320x240 H.264 at 25 fps, every tenth
# one with AAC beside it, each of its own hue) and runs Debian's python3 on
# the package staged in BUILD_DIR/python. CORES=a,b,c,d pins the whole run
# with taskset (default: every core); TRIM=BYTES starts the dask workers with
# glibc's MALLOC_TRIM_THRESHOLD_ at BYTES instead of dask's 64 KiB.
# A benchmark, never a test: it prints medians and ratios and judges nothing.
#
#   [CORES=list] [WORKERS=4] [TRIM=BYTES] sh bench/python/scan/run.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build, ROUNDS to 3, CACHE_DIR (where the clips are
# kept between runs) to BUILD_DIR/bench-media-scan.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
rounds=${2:-3}
cache=${3:-$build/bench-media-scan}
workers=${WORKERS:-4}
python=/usr/bin/python3
. "$here/../preflight.sh"

i=0
while [ "$i" -lt 200 ]; do
    out=$cache/clip$(printf %03d "$i").mkv
    if [ ! -s "$out" ]; then
        audio=""
        [ $((i % 10)) -eq 0 ] && audio="-f lavfi -i sine=frequency=440:duration=2 -c:a aac"
        # shellcheck disable=SC2086
        ffmpeg -nostdin -hide_banner -loglevel error -y \
            -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" $audio \
            -vf "hue=h=$((i * 7 % 360))" -c:v libx264 -preset veryfast -pix_fmt yuv420p "$cache/tmp.mkv"
        mv "$cache/tmp.mkv" "$out"
    fi
    i=$((i + 1))
done

trim=${TRIM:+--trim $TRIM}
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
echo "cores: $(nproc)${CORES:+ (pinned to $CORES)}, $(ffmpeg -hide_banner -version | head -n 1)"
if [ -n "${CORES:-}" ]; then
    # shellcheck disable=SC2086
    taskset -c "$CORES" "$python" "$here/bench_scan.py" "$cache" --rounds "$rounds" --workers "$workers" $trim
else
    # shellcheck disable=SC2086
    "$python" "$here/bench_scan.py" "$cache" --rounds "$rounds" --workers "$workers" $trim
fi
