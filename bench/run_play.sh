#!/bin/sh
# Playback throughput of the engine against a direct FFmpeg loop (the floor)
# and against the ffmpeg tool doing the same work, on generated clips:
#   - 10 s of 1920x1080 25 fps H.264 + stereo AAC, decoded frames (NV12, S16);
#   - 10 s of 1920x1080 25 fps HEVC Main10 + stereo AAC, decoded frames (P010, S16);
#   - packets (start-code video) of both, and of 5 min of 640x360 H.264 + AAC.
# Every round runs the three in turn; the medians of the per-round ratios are
# printed, then the peak RSS of one 1080p frame run of each. A benchmark,
# never a test: it does not judge the figures and is not run by ctest.
#
#   sh bench/run_play.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build (it needs bench/bench_play built), ROUNDS to
# 5, CACHE_DIR (where the clips are kept between runs) to BUILD_DIR/bench-media.
set -eu

build=${1:-build}
rounds=${2:-5}
cache=${3:-$build/bench-media}
bench=$build/bench/bench_play
if [ ! -x "$bench" ]; then
    echo "run_play: $bench is missing: build the bench_play target first" >&2
    exit 1
fi
for tool in ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "run_play: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$cache"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# clip NAME ARGS...: makes $cache/NAME once; a clip already there is kept.
clip() {
    name=$1
    shift
    [ -s "$cache/$name" ] && return 0
    echo "making $name ..."
    ff "$@" "$cache/tmp.$name" && mv "$cache/tmp.$name" "$cache/$name"
}
tone() { echo "sine=frequency=$1:sample_rate=48000:duration=$2"; }

clip h264_1080p.mkv -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -f lavfi -i "$(tone 440 10)" \
    -c:v libx264 -preset fast -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k
clip hevc10_1080p.mkv -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -f lavfi -i "$(tone 440 10)" \
    -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=error \
    -c:a aac -ac 2 -b:a 128k
clip h264_360p_5min.mp4 -f lavfi -i testsrc2=size=640x360:rate=25:duration=300 -f lavfi -i "$(tone 440 300)" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k

now() { date +%s.%N; }
# field NAME: the value of NAME=VALUE from the text on stdin.
field() { tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# The ffmpeg tool doing what the engine does: decode, convert video to the
# engine's output format with the same scaler flags, audio to S16 (the null
# muxer's default audio codec); or copy packets, rewritten to start codes.
ffmpeg_frames() {
    pix=nv12
    case $(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 "$1") in
        *10le | *10be) pix=p010le ;;
    esac
    ffmpeg -nostdin -v error -i "$1" -map 0:v -map 0:a -pix_fmt $pix -sws_flags bilinear -f null -
}
ffmpeg_packets() {
    codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$1")
    ffmpeg -nostdin -v error -i "$1" -map 0:v -map 0:a -c copy -bsf:v "${codec}_mp4toannexb" -f null -
}

# compare MODE FILE: ROUNDS rounds of engine, direct loop and ffmpeg tool.
compare() {
    mode=$1
    file=$2
    # A first run warms the page cache and shows what each side handed out.
    first=$("$bench" "$mode" "$file" 1 0)
    case $first in
        *skipped*)
            echo "$mode $(basename "$file"): skipped (the library has no packet mode yet)"
            return 0
            ;;
    esac
    echo "$first" | grep -e '^note' -e "^$mode [^m]" || true
    ffmpeg_$mode "$file"
    out=$(mktemp)
    i=0
    while [ $i -lt "$rounds" ]; do
        i=$((i + 1))
        line=$("$bench" "$mode" "$file" 1 0 | grep '^round')
        engine=$(echo "$line" | field engine)
        direct=$(echo "$line" | field direct)
        t0=$(now)
        "ffmpeg_$mode" "$file"
        t1=$(now)
        tool=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
        echo "$engine $direct $tool" >>"$out"
        echo "  round $i: engine=$engine direct=$direct ffmpeg=$tool"
    done
    e=$(awk '{ print $1 / $2 }' "$out" | median)
    t=$(awk '{ print $3 / $2 }' "$out" | median)
    de=$(awk '{ print $1 }' "$out" | median)
    dd=$(awk '{ print $2 }' "$out" | median)
    dt=$(awk '{ print $3 }' "$out" | median)
    printf '%s %s: median s engine=%s direct=%s ffmpeg=%s; ratio engine/direct=%.3f ffmpeg/direct=%.3f engine/ffmpeg=%s\n' \
        "$mode" "$(basename "$file")" "$de" "$dd" "$dt" "$e" "$t" "$(ratio "$de" "$dt")"
    rm -f "$out"
}

echo "rounds: $rounds, cores: $(nproc)"
for f in h264_1080p.mkv hevc10_1080p.mkv; do
    compare frames "$cache/$f"
done
for f in h264_1080p.mkv hevc10_1080p.mkv h264_360p_5min.mp4; do
    compare packets "$cache/$f"
done

# Peak RSS of one 1080p frame run, each in a process of its own.
for f in h264_1080p.mkv hevc10_1080p.mkv; do
    engine=$("$bench" rss "$bench" once engine frames "$cache/$f" | grep peak_rss | field peak_rss_kib)
    direct=$("$bench" rss "$bench" once direct frames "$cache/$f" | grep peak_rss | field peak_rss_kib)
    pix=nv12
    case $f in hevc10*) pix=p010le ;; esac
    tool=$("$bench" rss ffmpeg -nostdin -v error -i "$cache/$f" -map 0:v -map 0:a -pix_fmt $pix \
        -sws_flags bilinear -f null - | grep peak_rss | field peak_rss_kib)
    echo "peak RSS frames $f: engine=$((engine / 1024)) MiB direct=$((direct / 1024)) MiB ffmpeg=$((tool / 1024)) MiB"
done
