#!/bin/sh
# Seek latency on a 1080p long-GOP H.264 clip (30 s, 25 fps, a key frame
# every 10 s, no audio): an accurate seek plus the first video frame, the
# engine in one process against a direct FFmpeg loop (the floor) and against
# the ffmpeg tool run once per target, raw and less the tool's start-up time;
# and the engine's fast seek against its accurate one. bench_seek does the
# rounds and prints the medians. A benchmark, never a test: it does not judge
# the figures and is not run by ctest.
#
#   sh bench/run_seek.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build (it needs bench/bench_seek built), ROUNDS to
# 5, CACHE_DIR (where the clip is kept between runs) to BUILD_DIR/bench-media.
set -eu

build=${1:-build}
rounds=${2:-5}
cache=${3:-$build/bench-media}
bench=$build/bench/bench_seek
if [ ! -x "$bench" ]; then
    echo "run_seek: $bench is missing: build the bench_seek target first" >&2
    exit 1
fi
command -v ffmpeg >/dev/null || { echo "run_seek: ffmpeg is not installed" >&2; exit 1; }
mkdir -p "$cache"

# A fixed GOP of 250 frames and no scene-cut key frames, so that a seek just
# before a key frame has to decode almost ten seconds of pictures.
clip=$cache/h264_1080p_gop250.mkv
if [ ! -s "$clip" ]; then
    echo "making $(basename "$clip") ..."
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 \
        -c:v libx264 -preset veryfast -g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p \
        "$cache/tmp.h264_1080p_gop250.mkv"
    mv "$cache/tmp.h264_1080p_gop250.mkv" "$clip"
fi

echo "rounds: $rounds, cores: $(nproc), $(ffmpeg -hide_banner -version | head -n 1)"
"$bench" "$clip" "$rounds"
