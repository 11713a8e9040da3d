#!/bin/sh
# Writes the seed inputs of the fuzz targets that read media into OUTDIR, one
# directory per target, and the fixed clip fuzz_subtitle_io adds its tracks
# to (OUTDIR/base.mkv). Media binaries are never committed, so the seeds are
# made at test time from the test clips (MEDIADIR, else $VORN_TEST_MEDIA;
# skipped when neither exists) and from small clips made here with ffmpeg:
#   open_io/      the beginnings and wholes of the test clips, lists that name
#                 local files (which a callback source must never open), bytes
#                 from a fixed pseudo-random sequence, empty input;
#   alloc_fail/   the open_io seeds, each behind the number of the allocation
#                 to fail and the mode (the libFuzzer form of fuzz_alloc_fail;
#                 its replay sweeps the open_io seeds themselves);
#   subtitle_io/  the subtitle files and clips of the test media, and crafted
#                 texts;
#   annexb/       decoder configuration records and packets of tiny H.264 and
#                 HEVC clips, in the layout fuzz_annexb reads;
#   image/        picture sizes, strides and names, with pixels of a frame of
#                 a test clip.
# Each seed starts with the bytes its target reads as choices (see the top of
# each target's source); the data follows.
set -eu
top=${1:?usage: make_seeds.sh OUTDIR [MEDIADIR]}
media=${2:-${VORN_TEST_MEDIA:-}}
mkdir -p "$top/open_io" "$top/alloc_fail" "$top/subtitle_io" "$top/annexb" "$top/image"
rm -f "$top"/*/*.seed
out=$top/open_io
have_ffmpeg=false
command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 && command -v xxd >/dev/null 2>&1 &&
  have_ffmpeg=true
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Choice bits of byte 0.
SEEK=1 SIZE=2 INTERRUPT=4 SMALL_READS=8
NAME_NONE=0 NAME_NULL=16 NAME_EMPTY=32 NAME_TS=48 NAME_MKV=64 NAME_M3U8=80 NAME_FFCONCAT=96 NAME_M4A=112
PACKETS_FIRST=128
# Byte 1: the seek and grab target (0-7), accurate, the report's format
# (16 x 0-7), cues first.
ACCURATE=8 CUES_FIRST=128
# Byte 2: two decoder threads per stream.
THREADS=1

choice() { printf "\\$(printf %03o "$1")"; }

# seed NAME CHOICE [PARAMS]: the three choice bytes, then standard input. The
# parameters cycle through the targets and formats when not given, and every
# other seed has decoder threads.
n_seed=0
seed() {
  params=${3:-$(( (n_seed % 8) | (n_seed * 3 % 8) * 16 | (n_seed % 2) * ACCURATE | (n_seed / 2 % 2) * CUES_FIRST ))}
  decoding=$(( (n_seed % 2) * THREADS ))
  n_seed=$((n_seed + 1))
  { choice "$2"; choice "$params"; choice "$decoding"; cat; } > "$out/$1.seed"
}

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
      head -c $((k * 1024)) "$f" | seed "${base}_${k}k_read_only" $PACKETS_FIRST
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
    seed "${base}_whole_packets_first" $((SEEK | SIZE | PACKETS_FIRST)) $((3 | ACCURATE | 2 * 16)) < "$media/$f"
    seed "${base}_whole_interrupted" $((SEEK | SIZE | INTERRUPT)) < "$media/$f"
  done
  if [ -s "$media/av.mkv" ]; then
    seed av_mkv_whole_short_reads $((SEEK | SMALL_READS | NAME_NULL)) < "$media/av.mkv"
    seed av_mkv_whole_past_end $((SEEK | SIZE)) $((7 | ACCURATE)) < "$media/av.mkv"
  fi
  # Sources with subtitles, bitmap ones included, and H.264 in MP4.
  for f in vid_two_subs.mkv dvbsub_av.mkv h264.mp4 hevc.mkv; do
    [ -s "$media/$f" ] || continue
    [ "$(wc -c < "$media/$f")" -le 524288 ] || continue
    base=$(echo "$f" | tr . _)
    seed "${base}_whole_cues_first" $((SEEK | SIZE)) $((1 | CUES_FIRST | 4 * 16)) < "$media/$f"
  done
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

# ---- alloc_fail: 3 bytes of N (little-endian) and the mode byte first ------
# N from early in the open to late in a whole clip, every fourth failing from
# N on; fuzzing moves them.
n_seed=0
for f in "$out"/*.seed; do
  case $((n_seed % 5)) in 0) at=1 ;; 1) at=24 ;; 2) at=200 ;; 3) at=900 ;; *) at=3000 ;; esac
  { choice $((at % 256)); choice $((at / 256 % 256)); choice $((at / 65536)); choice $((n_seed % 4 == 3));
    cat "$f"; } > "$top/alloc_fail/$(basename "$f")"
  n_seed=$((n_seed + 1))
done
echo "alloc_fail seeds ready in $top/alloc_fail"

# ---- subtitle_io: byte 0 is the table, name, language and cue index ---------
out=$top/subtitle_io
S_SEEK=1 S_SIZE=2
S_NULL=0 S_EMPTY=4 S_SRT=8 S_ASS=12 S_VTT=16 S_SUP=20 S_MKV=24 S_MP4=28
L_EMPTY=32 L_ENG=64 L_LONG=96 BY_INDEX=128
sseed() { { choice "$2"; cat; } > "$out/$1.seed"; }
if [ -n "$media" ] && [ -d "$media" ]; then
  sub() {  # sub FILE CHOICE...
    f=$media/$1
    [ -s "$f" ] || { echo "missing $f, skipped"; return 0; }
    base=$(echo "$1" | tr . _)
    shift
    for c in "$@"; do head -c 65536 "$f" | sseed "${base}_$c" "$c"; done
  }
  sub subs_en.srt $((S_SEEK | S_SIZE | S_SRT | L_ENG)) 0
  sub subs_forced.srt $((S_SEEK | S_NULL | L_LONG | BY_INDEX))
  sub cues.srt $((S_SEEK | S_SIZE | S_EMPTY)) $((S_SRT | BY_INDEX))
  sub cues.ass $((S_SEEK | S_SIZE | S_ASS | L_EMPTY)) $((S_SEEK | S_SRT))
  sub cues.vtt $((S_SEEK | S_SIZE | S_VTT)) $((S_SIZE | S_NULL))
  sub host_eng.srt $((S_SEEK | S_SIZE | S_SRT | BY_INDEX))
  sub pgs.sup $((S_SEEK | S_SIZE | S_SUP)) $((S_SEEK | S_NULL | BY_INDEX))
  sub pgs_truncated.sup $((S_SEEK | S_SIZE | S_SUP))
  sub pgs_huge.sup $((S_SEEK | S_SIZE | S_SUP))
  sub dvbsub.mkv $((S_SEEK | S_SIZE | S_MKV)) $((S_NULL | L_ENG))
  sub vid_two_subs.mkv $((S_SEEK | S_SIZE | S_MKV))
  sub subs_movtext.mp4 $((S_SEEK | S_SIZE | S_MP4))
  sub not_subs.wav $((S_SEEK | S_SIZE))
fi
printf '1\n00:00:00,000 --> 99:59:59,999\nlong <i>cue</i>\n\n2\n00:00:05,000 --> 00:00:01,000\nends before it starts\n\n' |
  sseed srt_odd_times $((S_SEEK | S_SIZE | S_SRT))
printf '[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Text\nDialogue: 0,0:00:00.00,0:00:01.00,{\\b1}bold\\Nnext\n' |
  sseed ass_minimal $((S_SEEK | S_SIZE | S_ASS))
printf 'WEBVTT\n\n00:00.000 --> 00:01.000 align:start\n<v Someone>voice &amp; text\n\n' |
  sseed vtt_voice $((S_SEEK | S_VTT))
printf '{0}{25}MicroDVD line|second row\n{25}{50}{y:i}styled\n' | sseed microdvd $((S_SEEK | S_SIZE | S_NULL))
noise 1024 7 | sseed noise $((S_SEEK | S_SIZE))
: | sseed empty_input $((S_SEEK | S_SIZE | S_SRT))
echo "subtitle_io seeds ready in $out"

# ---- the fixed clip of fuzz_subtitle_io, and the media-made seeds -----------
if $have_ffmpeg; then
  scratch=$top/tmp.$$
  mkdir -p "$scratch"
  # A few small frames: opening it costs little next to the track's input.
  ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.4 -c:v mpeg4 -bitexact "$scratch/base.mkv" &&
    mv "$scratch/base.mkv" "$top/base.mkv"

  # annexb: byte 0 the codec and flush interval, two bytes the record length,
  # the record, then packets of at most 255 bytes, each behind a length byte.
  hex_to_bytes() { sed -e 's/^[0-9a-f]*: //' -e 's/  .*$//' | xxd -r -p; }
  record() { ffprobe -v error -select_streams v:0 -show_streams -show_data "$1" |
               sed -n '/^extradata=/,/^[a-z_]*=/{/^[0-9a-f]*: /p}' | hex_to_bytes; }
  packets() {  # packets FILE: each packet's bytes, cut to 255, behind its length byte
    ffprobe -v error -select_streams v:0 -show_packets -show_data "$1" |
      awk '/^data=/ { on = 1; next } /^\[\/PACKET\]/ { on = 0; print "--" } on && /^[0-9a-f]*: / { print }' |
      while :; do
        hex=
        while IFS= read -r line && [ "$line" != "--" ]; do hex="$hex$line
"; done
        [ -n "$hex" ] || break
        printf %s "$hex" | hex_to_bytes | head -c 255 > "$scratch/pkt"
        choice "$(wc -c < "$scratch/pkt")"
        cat "$scratch/pkt"
      done
  }
  annexb_seed() {  # annexb_seed NAME FILE FLAGS
    record "$2" > "$scratch/rec"
    n=$(wc -c < "$scratch/rec")
    { choice "$3"; choice $((n / 256)); choice $((n % 256)); cat "$scratch/rec"; packets "$2"; } \
      > "$top/annexb/$1.seed"
  }
  if ff -f lavfi -i testsrc2=size=32x32:rate=10:duration=0.6 -c:v libx264 -preset ultrafast -qp 51 \
       -bsf:v filter_units=remove_types=6 -bitexact "$scratch/h264.mp4"; then
    annexb_seed h264_clip "$scratch/h264.mp4" 0
    annexb_seed h264_clip_flush_every_2 "$scratch/h264.mp4" 2
  fi
  if ff -f lavfi -i testsrc2=size=32x32:rate=10:duration=0.6 -c:v libx265 -preset ultrafast \
       -x265-params log-level=error:qp=51:info=0 -bitexact "$scratch/hevc.mp4"; then
    annexb_seed hevc_clip "$scratch/hevc.mp4" 1
    annexb_seed hevc_clip_flush_every_3 "$scratch/hevc.mp4" 5
  fi
  if [ -s "$media/h264.ts" ]; then  # start-code form: the packets go out as they came
    { choice 0; choice 0; choice 0; packets "$media/h264.ts" | head -c 4096; } > "$top/annexb/h264_ts_start_codes.seed"
  fi

  # image: width + 2, height + 2, stride - width x 4 + 8, the name; pixels
  # of a frame of a test clip, as BGRA.
  src=$media/av.mkv
  [ -s "$src" ] || src=$top/base.mkv
  ff -i "$src" -frames:v 1 -vf scale=16:12 -pix_fmt bgra -f rawvideo "$scratch/pixels" || : > "$scratch/pixels"
  image_seed() {  # image_seed NAME W H STRIDE_EXTRA NAMEINDEX
    { choice $(($2 + 2)); choice $(($3 + 2)); choice $(($4 + 8)); choice "$5"; cat "$scratch/pixels"; } \
      > "$top/image/$1.seed"
  }
  image_seed png_16x12 16 12 0 0
  image_seed bmp_16x12 16 12 0 1
  image_seed bmp_upper_case_padded 16 12 64 2
  image_seed png_no_extension_1x1 1 1 0 3
  image_seed png_named_bmp_png 7 5 3 4
  image_seed png_mixed_case_bmp 64 64 64 5
  image_seed png_bare_dot 3 64 1 6
  image_seed bmp_dot_only 64 1 0 7
  image_seed stride_too_short 16 12 -1 0
  image_seed zero_width -2 12 0 1
  image_seed zero_height 16 0 0 0
  rm -rf "$scratch"
else
  echo "no ffmpeg: no fixed clip, annexb or image seeds from media"
fi
# Without media or ffmpeg the image target still gets crafted seeds.
printf '\003\003\010\000\377\000\000\200' > "$top/image/png_crafted_1x1.seed"
printf '\005\004\014\001\001\002\003\004' > "$top/image/bmp_crafted_3x2.seed"
echo "annexb and image seeds ready in $top"
