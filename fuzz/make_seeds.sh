#!/bin/sh
# Writes the seed inputs of fuzz_open_io into OUTDIR. Media binaries are never
# committed, so the seeds are made at test time: the beginnings of the test
# clips (MEDIADIR, else $VORN_TEST_MEDIA; skipped when neither exists), lists
# that name local files (which a callback source must never open), bytes from
# a fixed pseudo-random sequence, and empty input.
#
# Each seed starts with the byte that fuzz_open_io reads as its choice of host
# table and name (see the top of fuzz_open_io.cpp); the source bytes follow.
set -eu
out=${1:?usage: make_seeds.sh OUTDIR [MEDIADIR]}
media=${2:-${VORN_TEST_MEDIA:-}}
mkdir -p "$out"
rm -f "$out"/*.seed

# Choice bits.
SEEK=1 SIZE=2 INTERRUPT=4 SMALL_READS=8
NAME_NONE=0 NAME_NULL=16 NAME_EMPTY=32 NAME_TS=48 NAME_MKV=64 NAME_M3U8=80 NAME_FFCONCAT=96 NAME_M4A=112

choice() { printf "\\$(printf %03o "$1")"; }

# seed NAME CHOICE: the choice byte, then standard input.
seed() { { choice "$2"; cat; } > "$out/$1.seed"; }

# The same bytes as a deterministic pseudo-random sequence, alike under every
# awk (an own generator: srand/rand differ between implementations).
noise() {
  LC_ALL=C awk -v n="$1" -v x="$2" 'BEGIN { for (i = 0; i < n; i++) { x = (x * 75 + 74) % 65537; printf "%c", x % 256 } }'
}

if [ -n "$media" ] && [ -d "$media" ]; then
  clip() {  # clip FILE NAMEBITS
    f=$media/$1
    [ -s "$f" ] || { echo "missing $f, skipped"; return 0; }
    base=$(echo "$1" | tr . _)
    for k in 4 32; do
      head -c $((k * 1024)) "$f" | seed "${base}_${k}k_table_named" $((SEEK | SIZE | $2))
      head -c $((k * 1024)) "$f" | seed "${base}_${k}k_read_only" 0
    done
  }
  clip av.mkv $NAME_MKV
  clip one_chapter.mkv $NAME_MKV
  clip audio.m4a $NAME_M4A
  clip seg.ts $NAME_TS
  # Whole clips reach the chapters, attachments and subtitle streams. The
  # interrupt comes after 8 reads of 16 KiB: inside the probe of av.mkv, and
  # only once the smaller clips were read whole.
  for f in av.mkv one_chapter.mkv seg.ts; do
    [ -s "$media/$f" ] || continue
    base=$(echo "$f" | tr . _)
    seed "${base}_whole_table" $((SEEK | SIZE)) < "$media/$f"
    seed "${base}_whole_interrupted" $((SEEK | SIZE | INTERRUPT)) < "$media/$f"
  done
  if [ -s "$media/av.mkv" ]; then
    seed av_mkv_whole_short_reads $((SEEK | SMALL_READS | NAME_NULL)) < "$media/av.mkv"
  fi
  local_clip=$media/seg.ts
else
  echo "no test media; only crafted seeds"
  local_clip=/nonexistent/seg.ts
fi

playlist() {
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n'
  for uri in /etc/passwd file:///etc/passwd "$local_clip"; do printf '#EXTINF:1.0,\n%s\n' "$uri"; done
  printf '#EXT-X-ENDLIST\n'
}
playlist | seed hls_local_files_named $((SEEK | SIZE | NAME_M3U8))
playlist | seed hls_local_files_probed $((SEEK | SIZE))
printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n%s\n' "$local_clip" | seed hls_variant_local_file $((SEEK | NAME_M3U8))

concat() { printf "ffconcat version 1.0\nfile '/etc/passwd'\nfile '%s'\nduration 1\n" "$local_clip"; }
concat | seed ffconcat_local_files_named $((SEEK | SIZE | NAME_FFCONCAT))
concat | seed ffconcat_local_files_probed $((SEEK | SIZE))

noise 2048 1 | seed noise_table $((SEEK | SIZE))
noise 2048 2 | seed noise_read_only_ts $NAME_TS
{ printf '\032\105\337\243'; noise 4096 3; } | seed noise_after_ebml_magic $((SEEK | SIZE | NAME_MKV))
{ for i in 1 2 3 4 5 6 7 8; do printf 'G'; noise 187 "$i"; done; } | seed noise_in_ts_packets $((SEEK | SIZE))

: | seed choice_only $((SEEK | SIZE | NAME_EMPTY))
: > "$out/empty.seed"
echo "open_io seeds ready in $out"
