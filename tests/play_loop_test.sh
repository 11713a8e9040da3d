#!/bin/sh
# play_loop, the host guide's loop as a program, against FFmpeg's tools on a
# clip with video, audio and subtitles: from the start every video frame,
# every audio sample and every cue of the selected subtitle track arrives;
# after the seek to the middle every frame and sample from the target on,
# and the cues that the seek keeps; no stream loses a packet.
#   play_loop_test.sh PLAY_LOOP CLIP
set -eu
prog=$1 clip=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$prog" "$clip" >"$out" || { cat "$out"; echo "play_loop failed"; exit 1; }
cat "$out"

fail=0
check() {  # WHAT GOT WANT
  if [ "$2" != "$3" ]; then echo "FAIL: $1: got $2, want $3"; fail=1; fi
}
# "play from S s: frames=N samples=N cues=N": field NAME of pass N (1 or 2).
pass_field() {
  awk -v n="$1" -v k="$2" '/^play from / && ++p == n {
      for (i = 1; i <= NF; ++i) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$out"
}
probe() { ffprobe -v error "$@" "$clip"; }

# The default selection: the first video, audio and subtitle stream.
sub=$(awk '/^stream [0-9]+: subtitle .*\(selected\)$/ { sub(":", "", $2); print $2; exit }' "$out")
[ -n "$sub" ] || { echo "FAIL: no subtitle track selected"; exit 1; }
channels=$(probe -select_streams a:0 -show_entries stream=channels -of csv=p=0)

# From the start: ffmpeg's own counts.
check "frames" "$(pass_field 1 frames)" \
  "$(probe -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0)"
bytes=$(ffmpeg -v error -i "$clip" -map 0:a:0 -f s16le - | wc -c)
check "audio samples" "$(pass_field 1 samples)" $((bytes / (2 * channels)))
check "cues" "$(pass_field 1 cues)" \
  "$(probe -select_streams "$sub" -show_entries packet=pts_time -of csv=p=0 | grep -c .)"

# From the target on, in ticks on the engine's clock (zero at the video's
# start). Frames and samples are exact; a cue that began before the target
# but ends after it may come, one that ends at or before it must not.
target=$(sed -n 's/^seek: target_ticks=\([0-9]*\) .*/\1/p' "$out")
[ -n "$target" ] || { echo "FAIL: no seek line"; exit 1; }
zero=$(probe -select_streams v:0 -show_entries stream=start_time -of csv=p=0)
# Each "key=value|key=value" line of ffprobe's compact output on stdin:
# with t its best time in ticks, d its duration, n its samples.
from_target() {
  awk -F'|' -v zero="$zero" -v target="$target" -v what="$1" '
    { t = ""; d = 0; n = 0
      for (i = 1; i <= NF; ++i) {
        split($i, kv, "=")
        if (kv[1] == "best_effort_timestamp_time" || kv[1] == "pts_time") t = kv[2]
        if (kv[1] == "duration_time" && kv[2] != "N/A") d = kv[2]
        if (kv[1] == "nb_samples") n = kv[2]
      }
      if (t == "" || t == "N/A") next
      start = int((t - zero) * 1e7 + 0.5); end = start + int(d * 1e7 + 0.5)
      if (what == "frames" && start >= target) ++c
      if (what == "samples" && start >= target) c += n
      if (what == "cues_from" && start >= target) ++c
      if (what == "cues_until" && end > target) ++c }
    END { print c + 0 }'
}
check "frames after the seek" "$(pass_field 2 frames)" \
  "$(probe -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of compact=p=0 | from_target frames)"
check "audio samples after the seek" "$(pass_field 2 samples)" \
  "$(probe -select_streams a:0 -show_entries frame=best_effort_timestamp_time,nb_samples -of compact=p=0 |
     from_target samples)"
cues=$(pass_field 2 cues)
packets=$(probe -select_streams "$sub" -show_entries packet=pts_time,duration_time -of compact=p=0)
least=$(printf '%s\n' "$packets" | from_target cues_from)
most=$(printf '%s\n' "$packets" | from_target cues_until)
if [ "$cues" -lt "$least" ] || [ "$cues" -gt "$most" ]; then
  echo "FAIL: cues after the seek: got $cues, want $least to $most"; fail=1
fi

lost=$(awk -F= '/^stream [0-9]+: dropped_packets=/ && $2 != "0"' "$out")
[ -z "$lost" ] || { echo "FAIL: packets lost: $lost"; fail=1; }
[ "$(grep -c '^stream [0-9]*: dropped_packets=' "$out")" -gt 0 ] || { echo "FAIL: no dropped_packets lines"; fail=1; }
[ "$fail" = 0 ] && echo "play_loop counts match ffprobe"
exit "$fail"
