#!/bin/sh
# vorn-player against ffplay and mpv on a 20 s 1920x1080 25 fps H.264 +
# stereo AAC clip, each playing it at 1x in the same Xvfb server:
# vorn-player in a 1920x1080 window with SDL's software renderer and SDL's
# disk audio driver (which takes the sound at the pace of real time), ffplay
# the same way, mpv with `--vo=x11 --ao=null` (its picture converted on the
# CPU and put to the server as vorn-player's is). Each round runs `vorn-player
# F --size 1920x1080`, `ffplay -autoexit F` and `mpv --no-config --vo=x11
# --ao=null F`, in an order that turns each round, and reads the CPU time
# (user + system) of each from the shell's `times`; prints the median CPU
# seconds of each side, the medians of the per-round ratios vorn-player /
# ffplay and vorn-player / mpv, and the frames each dropped (vorn-player's
# summary, ffplay's fd=, mpv's Dropped:).
# Then the throughput without a clock: `vorn-player F --benchmark` (every
# frame drawn as it comes) in frames per second, beside `vorn play F` (the
# same pulls without drawing) in frames per second.
# A benchmark, never a test: it does not judge the figures and is not run by
# ctest. ffplay and mpv are peers for the figures only (Debian's ffmpeg and
# mpv packages: apt-get install mpv). Pin all three to the same cores, for a
# machine of two: taskset -c 0,1 sh bench/run_player.sh ...
#
#   sh bench/run_player.sh [BUILD_DIR [ROUNDS [CACHE_DIR]]]
#
# BUILD_DIR defaults to ./build (vorn-player and the vorn tool built), ROUNDS
# to 3, CACHE_DIR (where the clip is kept between runs) to BUILD_DIR/bench-media.
set -eu

build=${1:-build}
rounds=${2:-3}
cache=${3:-$build/bench-media}
player=$build/vorn-player
vorn=$build/vorn

fail() {
    echo "run_player: $*" >&2
    exit 1
}
[ -x "$player" ] || fail "$player is missing: build the vorn_player target first"
[ -x "$vorn" ] || fail "$vorn is missing: build the vorn_cli target first"
for tool in ffmpeg ffplay Xvfb; do
    command -v $tool >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done
command -v mpv >/dev/null || fail "mpv is not installed (apt-get install mpv)"
mkdir -p "$cache"
clip=$cache/h264_1080p_20s.mkv
if [ ! -s "$clip" ]; then
    ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" \
        -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k \
        -bitexact "$clip.tmp.mkv"
    mv "$clip.tmp.mkv" "$clip"
fi

work=$(mktemp -d)
xpid=""
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A server of our own: -displayfd tells which display it took.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
i=0
while [ ! -s "$work/display" ]; do
    i=$((i + 1))
    [ $i -gt 100 ] && fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.1
done
DISPLAY=:$(cat "$work/display")
SDL_AUDIODRIVER=disk
SDL_DISKAUDIOFILE=/dev/null
SDL_RENDER_DRIVER=software
export DISPLAY SDL_AUDIODRIVER SDL_DISKAUDIOFILE SDL_RENDER_DRIVER

# CPU seconds (children's user + system) of one command, from `times`.
cpu_of() {
    sh -c '"$@" >/dev/null 2>"'"$work"'/err"; times' sh "$@" | tail -n 1 |
        awk '{ split($1, u, "m"); split($2, s, "m"); printf "%.2f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One side's run, its CPU seconds in $cpu and the frames it dropped in $dropped.
run_vorn() {
    cpu=$(cpu_of "$player" "$clip" --size 1920x1080)
    dropped=$(sed -n 's/.*dropped=\([0-9]*\).*/\1/p' "$work/err")
}
run_ffplay() {
    cpu=$(cpu_of ffplay -autoexit -stats -loglevel warning "$clip")
    dropped=$(tr '\r' '\n' <"$work/err" | sed -n 's/.*fd= *\([0-9]*\).*/\1/p' | tail -n 1)
}
# mpv's status line names the dropped frames only once there are some.
run_mpv() {
    cpu=$(cpu_of mpv --no-config --vo=x11 --ao=null "$clip")
    dropped=$(tr '\r' '\n' <"$work/err" | grep 'AV:' | tail -n 1 | sed -n 's/.*Dropped: *\([0-9]*\).*/\1/p')
    dropped=${dropped:-0}
}

: >"$work/vorn" ; : >"$work/ffplay" ; : >"$work/mpv" ; : >"$work/ratio_ffplay" ; : >"$work/ratio_mpv"
r=1
while [ $r -le "$rounds" ]; do
    case $((r % 3)) in
        1) order="vorn ffplay mpv" ;;
        2) order="ffplay mpv vorn" ;;
        *) order="mpv vorn ffplay" ;;
    esac
    line="round $r:"
    for side in $order; do
        "run_$side"
        eval "cpu_$side=\$cpu"
        [ "$side" = vorn ] && name=vorn-player || name=$side
        line="$line  $name cpu=${cpu}s dropped=${dropped:-?}"
    done
    echo "$line"
    echo "$cpu_vorn" >>"$work/vorn"
    echo "$cpu_ffplay" >>"$work/ffplay"
    echo "$cpu_mpv" >>"$work/mpv"
    awk -v a="$cpu_vorn" -v b="$cpu_ffplay" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio_ffplay"
    awk -v a="$cpu_vorn" -v b="$cpu_mpv" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio_mpv"
    r=$((r + 1))
done
echo "1x playback, CPU seconds (median of $rounds): vorn-player $(median <"$work/vorn")  ffplay $(median <"$work/ffplay")  mpv $(median <"$work/mpv")"
echo "ratios (median of the rounds): vorn-player / ffplay $(median <"$work/ratio_ffplay")  vorn-player / mpv $(median <"$work/ratio_mpv")"

bench=$("$player" "$clip" --size 1920x1080 --benchmark 2>/dev/null)
play=$("$vorn" play "$clip" --quiet | sed -n 's/.*wall=\([0-9.]*\).*/\1/p')
frames=$(echo "$bench" | sed -n 's/benchmark: \([0-9]*\) frames.*/\1/p')
echo "$bench"
awk -v n="$frames" -v w="$play" 'BEGIN { printf "vorn play: %d frames in %.3f s, %.1f fps\n", n, w, n / w }'
