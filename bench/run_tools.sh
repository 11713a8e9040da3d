#!/bin/sh
# The tools of the engine against the ffmpeg tool doing the same work, on a
# 10 s 1920x1080 H.264 + AAC clip (25 fps, a key frame every 2 s). Each task
# runs as a whole process, the vorn tool and then the ffmpeg tool or the
# other way round, turning from round to round:
#   - framemd5: `vorn framemd5 F` against `ffmpeg -i F -map 0:v:0 -f framemd5 -`
#     (the video stream only, as the engine hashes only it), both to /dev/null;
#   - grab at each TIME of the table, to PNG and to BMP: `vorn grab F T OUT`
#     against `ffmpeg -ss T -i F -frames:v 1 OUT` in the engine's output
#     format (RGBA PNG, BGRA BMP) with the engine's scaler flags (bilinear);
#   - combine: `vorn combine A V OUT.mkv` against
#     `ffmpeg -i V -i A -map 0:v -map 1:a -c copy OUT.mkv`, A and V the
#     clip's audio and video copied into files of their own.
# Before the rounds one untimed run of each checks that both sides did the
# same work (the same frame hashes, pictures of the clip's size, two streams
# out of the combine) and warms the page cache. Prints per task the median
# seconds of each side and the median of the per-round ratios vorn / ffmpeg.
# A benchmark, never a test: it does not judge the figures and is not run by
# ctest. For a machine of two cores: taskset -c 0,1 sh bench/run_tools.sh ...
#
#   sh bench/run_tools.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build (it needs the vorn tool built), ROUNDS to 5,
# CACHE_DIR (where the clips are kept between runs) to BUILD_DIR/bench-media.
set -eu

build=${1:-build}
rounds=${2:-5}
cache=${3:-$build/bench-media}
vorn=$build/vorn
grab_times="1 4.5 9"

fail() {
    echo "run_tools: $*" >&2
    exit 1
}
[ -x "$vorn" ] || fail "$vorn is missing: build the vorn_cli target first"
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"
command -v ffprobe >/dev/null || fail "ffprobe is not installed"
mkdir -p "$cache"

clip=$cache/tools_1080p.mp4
audio=$cache/tools_1080p_audio.m4a
video=$cache/tools_1080p_video.mkv
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
if [ ! -s "$clip" ]; then
    echo "making $(basename "$clip") ..."
    ff -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10,aformat=channel_layouts=stereo" \
        -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$cache/tmp.tools_1080p.mp4"
    mv "$cache/tmp.tools_1080p.mp4" "$clip"
fi
if [ ! -s "$audio" ]; then
    ff -i "$clip" -map 0:a -c copy "$cache/tmp.tools_1080p_audio.m4a"
    mv "$cache/tmp.tools_1080p_audio.m4a" "$audio"
fi
if [ ! -s "$video" ]; then
    ff -i "$clip" -map 0:v -c copy "$cache/tmp.tools_1080p_video.mkv"
    mv "$cache/tmp.tools_1080p_video.mkv" "$video"
fi

work=$(mktemp -d)
results=$work/results
trap 'rm -rf "$work"' EXIT INT TERM

# The commands of one task, by side: "vorn" or "ffmpeg", then the task name
# (framemd5, grab-png-T, grab-bmp-T, combine).
side() {
    who=$1
    task=$2
    case $task in
        framemd5)
            if [ "$who" = vorn ]; then
                "$vorn" framemd5 "$clip" >/dev/null
            else
                ff -i "$clip" -map 0:v:0 -f framemd5 - >/dev/null
            fi
            ;;
        grab-*)
            kind=${task#grab-}
            kind=${kind%%-*}
            at=${task#grab-*-}
            if [ "$who" = vorn ]; then
                "$vorn" grab "$clip" "$at" "$work/vorn.$kind" >/dev/null
            else
                format=rgba
                [ "$kind" = bmp ] && format=bgra
                ff -ss "$at" -i "$clip" -frames:v 1 -pix_fmt $format -sws_flags bilinear "$work/ffmpeg.$kind"
            fi
            ;;
        combine)
            if [ "$who" = vorn ]; then
                "$vorn" combine "$audio" "$video" "$work/vorn.mkv" >/dev/null
            else
                ff -i "$video" -i "$audio" -map 0:v -map 1:a -c copy "$work/ffmpeg.mkv"
            fi
            ;;
    esac
}

now() { date +%s%N; }
# timed WHO TASK: one run, its wall time in seconds on stdout.
timed() {
    t0=$(now)
    side "$1" "$2"
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tasks=framemd5
for t in $grab_times; do tasks="$tasks grab-png-$t grab-bmp-$t"; done
tasks="$tasks combine"

echo "rounds: $rounds, cores: $(nproc), $(ffmpeg -hide_banner -version | head -n 1)"
echo "clip: $clip ($(du -k "$clip" | cut -f1) KiB), grab times: $grab_times"

# The untimed check runs.
"$vorn" framemd5 "$clip" | grep -v '^#' | awk -F', *' '{ print $5, $6 }' >"$work/vorn.md5"
ff -i "$clip" -map 0:v:0 -f framemd5 - | grep -v '^#' | awk -F', *' '{ print $5, $6 }' >"$work/ffmpeg.md5"
cmp -s "$work/vorn.md5" "$work/ffmpeg.md5" || fail "the frame hashes of vorn and ffmpeg differ"
echo "framemd5: $(wc -l <"$work/vorn.md5") frames, the same sizes and hashes"
# Which frame a picture shows: its place among the clip's frames as RGBA
# (the engine's conversion: bilinear), counted from 0, or "none".
ff -i "$clip" -map 0:v:0 -pix_fmt rgba -sws_flags bilinear -f framemd5 - |
    grep -v '^#' | awk -F', *' '{ print NR - 1, $6 }' >"$work/frames.md5"
frame_of() {
    sum=$(ff -i "$1" -f rawvideo -pix_fmt rgba - | md5sum | cut -d' ' -f1)
    n=$(awk -v h="$sum" '$2 == h { print $1; exit }' "$work/frames.md5")
    echo "${n:-none}"
}
for t in $grab_times; do
    for kind in png bmp; do
        for who in vorn ffmpeg; do
            side $who "grab-$kind-$t"
            got=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$work/$who.$kind")
            [ "$got" = "1920,1080" ] || fail "$who grab $kind at $t: a picture of $got"
        done
        echo "grab $kind at $t: vorn frame $(frame_of "$work/vorn.$kind"), $(wc -c <"$work/vorn.$kind") bytes;" \
            "ffmpeg frame $(frame_of "$work/ffmpeg.$kind"), $(wc -c <"$work/ffmpeg.$kind") bytes"
    done
done
for who in vorn ffmpeg; do
    side $who combine
    got=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$work/$who.mkv" | tr '\n' ' ')
    [ "$got" = "video audio " ] || fail "$who combine: streams $got"
done
echo "combine: vorn $(wc -c <"$work/vorn.mkv") bytes, ffmpeg $(wc -c <"$work/ffmpeg.mkv") bytes, video then audio"

i=0
while [ $i -lt "$rounds" ]; do
    i=$((i + 1))
    line="round $i:"
    for task in $tasks; do
        # Turn the order each round, so neither side always runs second.
        if [ $((i % 2)) -eq 1 ]; then
            v=$(timed vorn "$task")
            f=$(timed ffmpeg "$task")
        else
            f=$(timed ffmpeg "$task")
            v=$(timed vorn "$task")
        fi
        echo "$task $v $f" >>"$results"
        line="$line $task=$v/$f"
    done
    echo "  $line"
done

echo "median s (vorn, ffmpeg) and median ratio vorn/ffmpeg:"
for task in $tasks; do
    v=$(awk -v t="$task" '$1 == t { print $2 }' "$results" | median)
    f=$(awk -v t="$task" '$1 == t { print $3 }' "$results" | median)
    r=$(awk -v t="$task" '$1 == t { print $2 / $3 }' "$results" | median)
    printf '  %-14s vorn=%-8s ffmpeg=%-8s ratio=%.3f\n' "$task" "$v" "$f" "$r"
done
