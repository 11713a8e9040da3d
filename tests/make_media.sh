#!/bin/sh
# Generates the small, deterministic clips the tests read, into DIR (default
# ./test-media). A clip that is already there is kept, so reruns are cheap.
set -eu
dir=${1:-test-media}
mkdir -p "$dir"
cd "$dir"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# Each clip is written under a temporary name and renamed when complete.
clip() { out=$1; shift; [ -s "$out" ] && return 0; ff "$@" "tmp.$out" && mv "tmp.$out" "$out"; }

cat > subs_en.srt <<'SRT'
1
00:00:00,200 --> 00:00:00,900
Hello "quoted" world

2
00:00:01,000 --> 00:00:01,800
Second line
SRT
cat > subs_forced.srt <<'SRT'
1
00:00:00,300 --> 00:00:01,200
Forced text
SRT
cat > chapters3.txt <<'META'
;FFMETADATA1
[CHAPTER]
TIMEBASE=1/1000
START=0
END=700
title=Opening
[CHAPTER]
TIMEBASE=1/1000
START=700
END=1400
title=Middle "part"
[CHAPTER]
TIMEBASE=1/1000
START=1400
END=2000
title=End
META
cat > chapter1.txt <<'META'
;FFMETADATA1
[CHAPTER]
TIMEBASE=1/1000
START=0
END=2000
title=Only
META
printf 'vorn test attachment\n' > note.txt

# 2 s of 320x240 H.264 + AAC stereo, two SRT tracks (the second forced),
# three chapters and one attachment.
clip av.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
  -i subs_en.srt -i subs_forced.srt -i chapters3.txt \
  -map 0:v -map 1:a -map 2 -map 3 -map_metadata 4 -map_chapters 4 \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -c:s srt \
  -metadata:s:s:0 language=eng -metadata:s:s:1 language=fre \
  -disposition:s:0 default -disposition:s:1 forced \
  -attach note.txt -metadata:s:t mimetype=text/plain -bitexact

# The same with a single chapter, which makes no chapter list.
clip one_chapter.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -i chapter1.txt \
  -map 0:v -map_chapters 1 -c:v libx264 -preset ultrafast -bitexact

# Audio only.
clip audio.m4a -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 -c:a aac -bitexact

# About 1 MB of video, for reading through host callbacks.
clip big.mkv -f lavfi -i testsrc2=size=640x360:rate=25:duration=8 \
  -c:v libx264 -preset ultrafast -qp 10 -bitexact

# An MPEG-TS segment for the playlist tests.
clip seg.ts -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 -preset ultrafast -bitexact
# Chapters around a container start time of 10 s: the first chapter of
# choff.mkv begins 2 s before the start and lasts 5 s; the first of
# chdrop.mkv ends before the start.
chapters() {
  printf ';FFMETADATA1\n'
  while [ $# -gt 0 ]; do
    printf '[CHAPTER]\nTIMEBASE=1/1000\nSTART=%s\nEND=%s\ntitle=c%s\n' "$1" "$2" "$1"
    shift 2
  done
}
chapters 8000 13000 13000 15000 > choff.txt
chapters 0 5000 10000 15000 > chdrop.txt
for c in choff chdrop; do
  clip $c.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -i $c.txt -map 0:v -map_chapters 1 \
    -c:v libx264 -preset ultrafast -output_ts_offset 10 -bitexact
done
echo "media ready in $(pwd)"
