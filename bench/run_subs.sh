#!/bin/sh
# Reading every cue of a long subtitle track: a Matroska clip with 5,000 SRT
# cues (one every 0.5 s, 0.4 s long) beside ~42 minutes of tiny H.264 video
# and 8 kHz mono AAC. Each round runs, in an order that turns from round to
# round, each started fresh and timed as a whole process:
#   - the engine handing out every cue of the SRT stream (bench_subs FILE);
#   - the ffmpeg tool writing the track out as SRT to /dev/null;
#   - a direct FFmpeg loop, the other streams discarded (the floor);
#   - the direct loop reading the video and audio packets too and dropping
#     them, as the engine does while it pulls only cues.
# The medians of the per-round ratios are printed, then the heap allocations
# per cue in the steady state (cues 1,000 to 4,000) of the engine and both
# loops. All must find 5,000 cues, and the engine and the loops the same
# payloads, or the run stops. A benchmark, never a test: it does not judge
# the figures and is not run by ctest.
#
#   sh bench/run_subs.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build (it needs bench/bench_subs built), ROUNDS to
# 5, CACHE_DIR (where the clip is kept between runs) to BUILD_DIR/bench-media.
set -eu

build=${1:-build}
rounds=${2:-5}
cache=${3:-$build/bench-media}
bench=$build/bench/bench_subs
cues=5000
if [ ! -x "$bench" ]; then
    echo "run_subs: $bench is missing: build the bench_subs target first" >&2
    exit 1
fi
command -v ffmpeg >/dev/null || { echo "run_subs: ffmpeg is not installed" >&2; exit 1; }
mkdir -p "$cache"

# Length from the cue count: one cue every 0.5 s, the last one ending 0.1 s
# before the video and audio do.
clip=$cache/subs_${cues}cues.mkv
if [ ! -s "$clip" ]; then
    echo "making $(basename "$clip") ..."
    seconds=$((cues / 2))
    srt=$cache/tmp.subs_${cues}cues.srt
    awk -v n="$cues" '
        function stamp(ms) {
            return sprintf("%02d:%02d:%02d,%03d", int(ms / 3600000), int(ms / 60000) % 60, int(ms / 1000) % 60, ms % 1000)
        }
        BEGIN {
            for (i = 0; i < n; i++)
                printf "%d\n%s --> %s\nCue %d of %d, line %d\n\n", i + 1, stamp(i * 500), stamp(i * 500 + 400), i + 1, n, i % 7
        }' >"$srt"
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=160x120:rate=5:duration=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
        -i "$srt" -map 0:v -map 1:a -map 2:s \
        -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -ac 1 -b:a 16k -c:s srt \
        "$cache/tmp.subs_${cues}cues.mkv"
    mv "$cache/tmp.subs_${cues}cues.mkv" "$clip"
    rm -f "$srt"
fi

now() { date +%s%N; }
# field NAME: the value of NAME=VALUE from the text on stdin.
field() { tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fail() {
    echo "run_subs: $*" >&2
    exit 1
}

tool() { ffmpeg -v error -nostdin -i "$clip" -map 0:s:0 -f srt -; }

out=$(mktemp)
line=$(mktemp)
trap 'rm -f "$out" "$line"' EXIT

# check WHO LINE: the cue count and the payload hash of one bench_subs run.
expected_hash=
check() {
    n=$(echo "$2" | field cues)
    h=$(echo "$2" | field hash)
    [ "$n" = "$cues" ] || fail "$1 found $n cues, not $cues: $2"
    [ -z "$expected_hash" ] && expected_hash=$h
    [ "$h" = "$expected_hash" ] || fail "$1 read other cue payloads than the engine (hash $h, not $expected_hash)"
}

# run WHO: one timed process; sets $wall (whole process, s) and $own (the
# program's own figure, s; the tool has none).
run() {
    case $1 in
        ffmpeg)
            t0=$(now)
            tool >/dev/null
            t1=$(now)
            own=-
            ;;
        *)
            flag=--$1
            [ "$1" = engine ] && flag=
            t0=$(now)
            "$bench" ${flag:+"$flag"} "$clip" >"$line"
            t1=$(now)
            check "$1" "$(cat "$line")"
            own=$(field wall <"$line")
            ;;
    esac
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
}

echo "rounds: $rounds, cores: $(nproc), $(ffmpeg -hide_banner -version | head -n 1)"
echo "clip: $clip ($(du -k "$clip" | cut -f1) KiB)"

# First runs, untimed: they warm the page cache and give the counts and the
# allocations (the same in every run: nothing else allocates in the window).
first_engine=$("$bench" "$clip")
first_direct=$("$bench" --direct "$clip")
first_all=$("$bench" --direct-all "$clip")
check engine "$first_engine"
check direct "$first_direct"
check direct-all "$first_all"
n=$(tool | grep -c -e '-->' || true)
[ "$n" = "$cues" ] || fail "the ffmpeg tool wrote $n cues, not $cues"
echo "cues: engine=$cues ffmpeg=$n direct=$cues direct-all=$cues (engine and loops: the same payloads)"

i=0
while [ $i -lt "$rounds" ]; do
    # Turn the order each round, so no side always runs on a warmer machine.
    case $((i % 4)) in
        0) order="engine ffmpeg direct direct-all" ;;
        1) order="ffmpeg direct direct-all engine" ;;
        2) order="direct direct-all engine ffmpeg" ;;
        *) order="direct-all engine ffmpeg direct" ;;
    esac
    i=$((i + 1))
    for who in $order; do
        run "$who"
        case $who in
            engine) e=$wall e_own=$own ;;
            ffmpeg) t=$wall ;;
            direct) d=$wall d_own=$own ;;
            direct-all) a=$wall a_own=$own ;;
        esac
    done
    echo "$e $t $d $a $e_own $d_own $a_own" >>"$out"
    echo "  round $i: process s engine=$e ffmpeg=$t direct=$d direct-all=$a;" \
        "in-process s engine=$e_own direct=$d_own direct-all=$a_own"
done

col() { awk -v c="$1" '{ print $c }' "$out" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$out" | median; }
printf 'median process s: engine=%s ffmpeg=%s direct=%s direct-all=%s\n' "$(col 1)" "$(col 2)" "$(col 3)" "$(col 4)"
printf 'median in-process s: engine=%s direct=%s direct-all=%s\n' "$(col 5)" "$(col 6)" "$(col 7)"
printf 'median ratio (process): engine/ffmpeg=%.3f engine/direct=%.3f engine/direct-all=%.3f\n' \
    "$(ratio 1 2)" "$(ratio 1 3)" "$(ratio 1 4)"
printf 'median ratio (in-process): engine/direct=%.3f engine/direct-all=%.3f\n' "$(ratio 5 6)" "$(ratio 5 7)"
echo "allocations per cue, cues 1000 to 4000: engine=$(echo "$first_engine" | field allocs_per_cue)" \
    "direct=$(echo "$first_direct" | field allocs_per_cue)" \
    "direct-all=$(echo "$first_all" | field allocs_per_cue)"
