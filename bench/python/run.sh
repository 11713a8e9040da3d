#!/bin/sh
# The Python package against PyAV and OpenCV (bench_decode.py says what is
# timed): the decode floor and the YUV and RGB ratios to it, every frame to
# NumPy as YUV and as RGB, 50 random frame-exact reads and four threads on
# four files. Makes the H.264 clips once (1080p 8 s and 10 s and 360p 60 s at
# 30 fps with x264's default GOP, the 360p one again with a key frame every
# 2 s for the random reads, four 360p 20 s clips for the threads) and runs
# Debian's python3 on the package staged in BUILD_DIR/python: once on every
# core, and once more pinned to the two cores CORES names (default 0,1) with
# taskset, when taskset is there.
# A benchmark, never a test: it prints medians and ratios and judges nothing.
#
#   [CORES=X,Y] [ONLY=floors,...] sh bench/python/run.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build-h, ROUNDS to 5, CACHE_DIR (where the clips
# are kept between runs) to BUILD_DIR/bench-media-python; ONLY picks
# workloads (bench_decode.py --only).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-h}
rounds=${2:-5}
cache=${3:-$build/bench-media-python}
python=/usr/bin/python3
. "$here/preflight.sh"

# Each clip is written under a temporary name and renamed when complete. Light
# noise on the test pattern gives the decoder residuals to work on, as camera
# pictures do; a flat pattern decodes unrealistically fast. GOP "default" is
# x264's own (a key frame every 250 frames at most), what a plain encode gives.
clip() {
    out=$cache/$1; size=$2; seconds=$3; hue=$4; gop=$5
    [ -s "$out" ] && return 0
    echo "making $1 ..."
    keys=""
    [ "$gop" = default ] || keys="-g $gop"
    # shellcheck disable=SC2086
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=$size:rate=30:duration=$seconds" \
        -vf "hue=h=$hue,noise=alls=6:allf=t" \
        -c:v libx264 -preset veryfast $keys -bf 3 -pix_fmt yuv420p "$cache/tmp.$1"
    mv "$cache/tmp.$1" "$out"
}
clip h264-1080p-8s.mp4 1920x1080 8 0 default
clip h264-1080p-10s.mp4 1920x1080 10 0 default
clip h264-360p-60s.mp4 640x360 60 0 default
clip h264-360p-60s-gop60.mp4 640x360 60 0 60
for k in 0 1 2 3; do clip "h264-360p-20s-$k.mp4" 640x360 20 $((k * 90)) default; done

cores=${CORES:-0,1}
only=${ONLY:+--only $ONLY}
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
echo "cores: $(nproc), $(ffmpeg -hide_banner -version | head -n 1)"
# shellcheck disable=SC2086
"$python" "$here/bench_decode.py" "$cache" --rounds "$rounds" $only
if command -v taskset >/dev/null; then
    echo "pinned to cores $cores (taskset)"
    # shellcheck disable=SC2086
    taskset -c "$cores" "$python" "$here/bench_decode.py" "$cache" --rounds "$rounds" $only
fi
