#!/bin/sh
# The report page of a long file: `vorn report` against `ffprobe
# -show_packets` on the same file, the reference for reading every packet
# once. Two files, made once and kept in CACHE_DIR:
#   - 10 min of 1920x1080 H.264 at 25 fps (a key frame every 2 s) with
#     stereo AAC, in MP4: the time of a report with its default 8
#     thumbnails and the audio envelope, of one with --no-audio --thumbs 0
#     (the packet pass alone), of ffprobe -show_packets, and the ratios;
#   - 2 h of 320x180 H.264 at 25 fps with AAC: the page's size, which
#     depends on the plots' 1000 columns, not on the file's length (the
#     packets falling into a column are summed, their spread drawn as one
#     stroke; the key frame times are listed, the per-second bit rates too).
# The sides take turns, ROUNDS times; prints the medians and the median of
# the per-round ratios vorn / ffprobe. A benchmark, never a test. For a
# machine of two cores: taskset -c 0,1 sh bench/run_report.sh ...
#
#   sh bench/run_report.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build (it needs the vorn tool built), ROUNDS to 3,
# CACHE_DIR to BUILD_DIR/bench-media.
set -eu

build=${1:-build}
rounds=${2:-3}
cache=${3:-$build/bench-media}
vorn=$build/vorn

fail() {
    echo "run_report: $*" >&2
    exit 1
}
[ -x "$vorn" ] || fail "$vorn is missing: build the vorn_cli target first"
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"
command -v ffprobe >/dev/null || fail "ffprobe is not installed"
mkdir -p "$cache"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# make NAME SIZE SECONDS: a testsrc2 clip with a tone, once.
make_clip() {
    out=$cache/$1
    [ -s "$out" ] && return 0
    echo "making $1 ..."
    ff -f lavfi -i "testsrc2=size=$2:rate=25:duration=$3" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$3,aformat=channel_layouts=stereo" \
        -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$cache/tmp.$1"
    mv "$cache/tmp.$1" "$out"
}
make_clip report_10min_1080p.mp4 1920x1080 600
make_clip report_2h_180p.mp4 320x180 7200
long=$cache/report_10min_1080p.mp4
longest=$cache/report_2h_180p.mp4
page=$cache/report.html

now() { date +%s.%N; }
# seconds CMD...: the command's wall time, its output discarded.
seconds() {
    t0=$(now)
    "$@" >/dev/null 2>&1 || fail "failed: $*"
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

full=""; pass=""; probe=""; full_ratio=""; pass_ratio=""
round=1
while [ "$round" -le "$rounds" ]; do
    p=$(seconds ffprobe -v error -show_packets -of compact "$long")
    f=$(seconds "$vorn" report "$long" -o "$page")
    a=$(seconds "$vorn" report "$long" -o "$page.pass" --no-audio --thumbs 0)
    probe="$probe $p"; full="$full $f"; pass="$pass $a"
    full_ratio="$full_ratio $(echo "$f / $p" | bc -l)"
    pass_ratio="$pass_ratio $(echo "$a / $p" | bc -l)"
    round=$((round + 1))
done
m() { echo "$1" | tr ' ' '\n' | grep . | median; }
printf '10 min 1080p (%s):\n' "$(basename "$long")"
printf '  ffprobe -show_packets          %8.2f s\n' "$(m "$probe")"
printf '  vorn report                    %8.2f s  ratio %.2f  page %d bytes\n' "$(m "$full")" \
    "$(m "$full_ratio")" "$(wc -c <"$page")"
printf '  vorn report --no-audio -t 0    %8.2f s  ratio %.2f  page %d bytes\n' "$(m "$pass")" \
    "$(m "$pass_ratio")" "$(wc -c <"$page.pass")"
"$vorn" report "$longest" -o "$page.2h" >/dev/null 2>&1 || fail "failed: report of $longest"
printf '2 h 180p (%s): page %d bytes\n' "$(basename "$longest")" "$(wc -c <"$page.2h")"
