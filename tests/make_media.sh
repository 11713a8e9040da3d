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
# Clips of the playback tests. An encoder the local FFmpeg lacks skips its
# clips; the tests that need them skip too.
has_enc() { ffmpeg -hide_banner -encoders 2>/dev/null | grep -q " $1 "; }
if has_enc libx264 && has_enc aac; then
  # B-frames (pts != dts) and a key frame every 12 frames; the index sits in
  # front so that a cut copy still knows every sample.
  clip h264.mp4 -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
    -f lavfi -i 'aevalsrc=sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=2' \
    -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 12 -bf 2 -pix_fmt yuv420p -threads 1 \
    -c:a aac -ac 2 -movflags +faststart -bitexact
  # The same packets in MPEG-TS: start-code form already, and a stream start of 1.4 s.
  clip h264.ts -i h264.mp4 -map 0 -c copy -f mpegts -bitexact
  # Cut at 60 %: the index promises samples the file no longer holds.
  if [ ! -s h264_cut.mp4 ]; then
    head -c $(( $(wc -c < h264.mp4) * 6 / 10 )) h264.mp4 > tmp.h264_cut.mp4 && mv tmp.h264_cut.mp4 h264_cut.mp4
  fi
  # A picture size that is not a multiple of 4 either way.
  clip odd.mkv -f lavfi -i testsrc2=size=1366x766:rate=25 -frames:v 5 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -bitexact
  # Six different tones, one per channel of 5.1.
  clip surround.mkv -f lavfi \
    -i 'aevalsrc=sin(300*2*PI*t)|sin(400*2*PI*t)|sin(500*2*PI*t)|0.3*sin(60*2*PI*t)|sin(700*2*PI*t)|sin(800*2*PI*t):s=48000:d=1:c=5.1' \
    -c:a aac -bitexact
fi
if has_enc libx265; then
  clip hevc10.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx265 -preset ultrafast \
    -pix_fmt yuv420p10le -x265-params log-level=error:pools=1:frame-threads=1 -bitexact
  clip hevc.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx265 -preset ultrafast \
    -pix_fmt yuv420p -x265-params log-level=error:pools=1:frame-threads=1 -bitexact
fi
clip mono16.wav -f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 -c:a pcm_s16le -bitexact
clip stereo16.wav -f lavfi -i 'aevalsrc=sin(500*2*PI*t)|0.5*sin(750*2*PI*t):s=44100:d=1' \
  -c:a pcm_s16le -bitexact
# av.mkv with 4 KiB in its middle overwritten by a fixed byte pattern.
if [ ! -s av_damaged.mkv ]; then
  cp av.mkv tmp.av_damaged.mkv
  head -c 4096 /dev/zero | tr '\000' '\245' |
    dd of=tmp.av_damaged.mkv bs=1 seek=$(( $(wc -c < av.mkv) / 2 )) conv=notrunc 2>/dev/null
  mv tmp.av_damaged.mkv av_damaged.mkv
fi
# One key frame every 4 s (at 0 and 4 s of 6 s): a fast seek's window can
# miss every key frame, or hold exactly one.
if has_enc libx264 && has_enc aac; then
  clip longgop.mp4 -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
    -c:v libx264 -preset ultrafast -g 100 -keyint_min 100 -sc_threshold 0 -pix_fmt yuv420p -threads 1 \
    -c:a aac -ac 2 -bitexact
  # 4 s of MPEG-TS that the duration-extension tests write out in two steps.
  clip grow.ts -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
    -f lavfi -i sine=frequency=660:sample_rate=48000:duration=4 \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -threads 1 -c:a aac -ac 2 -f mpegts -bitexact
fi
echo "media ready in $(pwd)"
