#!/bin/sh
# Generates the small, deterministic clips the tests read, into DIR (default
# ./test-media). A clip that is already there is kept, so reruns are cheap.
# PROG, when given, is the fixture program that writes the bitmap subtitle
# clips (tests/fixtures/make_bitmap_subs.cpp); without it they are skipped.
# Usage: make_media.sh [DIR [PROG]]
set -eu
dir=${1:-test-media}
prog=${2:-}
case $prog in ''|/*) ;; *) prog=$(pwd)/$prog ;; esac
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
# Clips of the playback tests. An encoder the local FFmpeg lacks leaves its
# clips out, and the tests that need them fail naming the clip: the suite
# installs an FFmpeg that has every one.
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

# ---- subtitles ---------------------------------------------------------------
# The same six cues as SRT, ASS and WebVTT, over 5 s: a plain one, two lines,
# non-ASCII text, italic markup, and two plain ones.
cat > cues.srt <<'SRT'
1
00:00:00,500 --> 00:00:01,200
First cue

2
00:00:01,300 --> 00:00:02,000
Two lines
of text

3
00:00:02,100 --> 00:00:02,800
café ünïcode

4
00:00:02,900 --> 00:00:03,500
<i>italic</i> words

5
00:00:03,600 --> 00:00:04,200
Fifth cue

6
00:00:04,300 --> 00:00:04,900
Last cue
SRT
cat > cues.ass <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 384
PlayResY: 288
WrapStyle: 0
ScaledBorderAndShadow: yes

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.50,0:00:01.20,Default,,0,0,0,,First cue
Dialogue: 0,0:00:01.30,0:00:02.00,Default,,0,0,0,,Two lines\Nof text
Dialogue: 0,0:00:02.10,0:00:02.80,Default,,0,0,0,,café ünïcode
Dialogue: 0,0:00:02.90,0:00:03.50,Default,,0,0,0,,{\i1}italic{\i0} words
Dialogue: 0,0:00:03.60,0:00:04.20,Default,,0,0,0,,Fifth cue
Dialogue: 0,0:00:04.30,0:00:04.90,Default,,0,0,0,,Last cue
ASS
cat > cues.vtt <<'VTT'
WEBVTT

00:00:00.500 --> 00:00:01.200
First cue

00:00:01.300 --> 00:00:02.000
Two lines
of text

00:00:02.100 --> 00:00:02.800
café ünïcode

00:00:02.900 --> 00:00:03.500
<i>italic</i> words

00:00:03.600 --> 00:00:04.200
Fifth cue

00:00:04.300 --> 00:00:04.900
Last cue
VTT
# SRT cues from a start, a step and a length (ms), a count, and the text as
# a printf format of the cue number.
srt_time() { printf '%02d:%02d:%02d,%03d' $(($1 / 3600000)) $(($1 / 60000 % 60)) $(($1 / 1000 % 60)) $(($1 % 1000)); }
srt_cues() {
  n=1; t=$1
  while [ $n -le $4 ]; do
    printf '%d\n%s --> %s\n' $n "$(srt_time $t)" "$(srt_time $((t + $3)))"
    printf "$5\n\n" $n
    n=$((n + 1)); t=$((t + $2))
  done
}
# 20 cues each over 8 s, the two tracks interleaved: "eng cue N" at
# 200 + (N-1) * 390 ms for 300 ms, "ger cue N" at 350 + (N-1) * 380 ms for 250 ms.
srt_cues 200 390 300 20 'eng cue %d' > host_eng.srt
srt_cues 350 380 250 20 'ger cue %d' > host_ger.srt
# Two cues per track: at 200-800 and 1000-1600 ms "first track", at
# 400-1000 and 1200-1800 ms "second track".
srt_cues 200 800 600 2 'first track' > first_track.srt
srt_cues 400 800 600 2 'second track' > second_track.srt
: > empty.srt
clip not_subs.wav -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5 -c:a pcm_s16le -bitexact
# The AAC encoder's first packet sits 1024 samples before the audio's start;
# starting the audio 1024 samples late puts it at 0, so the muxer need not
# shift every stream (the cues too) to avoid a negative timestamp.
aac_at_zero='asetpts=PTS+1024/SR/TB'
if has_enc libx264 && has_enc aac; then
  clip subs_text.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=5 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 -i cues.srt -i cues.ass \
    -map 0:v -map 1:a -map 2 -map 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 \
    -af "$aac_at_zero" -c:a aac -ac 2 -c:s:0 srt -c:s:1 ass -bitexact
  clip subs_movtext.mp4 -f lavfi -i testsrc2=size=160x120:rate=25:duration=5 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 -i cues.srt \
    -map 0:v -map 1:a -map 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 \
    -af "$aac_at_zero" -c:a aac -ac 2 -c:s mov_text -bitexact
  clip subs_vtt.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=5 -i cues.vtt \
    -map 0:v -map 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -c:s webvtt -bitexact
  # The host loop's clip: 8 s, a key frame every second, two subtitle tracks.
  clip subs_host.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=8 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -i host_eng.srt -i host_ger.srt \
    -map 0:v -map 1:a -map 2 -map 3 -c:v libx264 -preset ultrafast -g 25 -sc_threshold 0 -pix_fmt yuv420p \
    -threads 1 -af "$aac_at_zero" -c:a aac -ac 2 -ar 48000 -c:s srt -metadata:s:s:0 language=eng -metadata:s:s:1 language=ger -bitexact
  # An external subtitle file that starts with a video stream.
  clip vid_two_subs.mkv -f lavfi -i testsrc2=size=160x120:rate=5:duration=2 \
    -i first_track.srt -i second_track.srt -map 0:v -map 1 -map 2 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -c:s srt -bitexact
  # h264.mp4 with its index behind the samples, as a plain mux leaves it.
  clip h264_tail.mp4 -i h264.mp4 -map 0 -c copy -bitexact
fi
# The host-loop clips, counted sample by sample against ffprobe. x264 keeps
# its default preset (B-frames, so the decoder holds packets before its
# first picture); one encoder thread keeps the bytes the same on any machine.
srt_cues 25000 0 2000 1 'the only cue' > loops_one_cue.srt
# Nine cues 1.5 s to 22.5 s: some between the key frame at 10 s and a seek
# target of 15 s, some after it.
srt_cues 1500 2500 1000 9 'gop cue %d' > loops_gop10.srt
if has_enc libx264 && has_enc aac; then
  clip loops_nosubs.mp4 -f lavfi -i testsrc2=size=320x240:rate=25:duration=10 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
    -map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -threads 1 -af "$aac_at_zero" -c:a aac -ac 2 -bitexact
  # 30 s with a single cue at 25-27 s: mov_text's empty packet at 0 is all
  # the track has before it.
  clip loops_sparse.mp4 -f lavfi -i testsrc2=size=320x240:rate=25:duration=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -i loops_one_cue.srt \
    -map 0:v -map 1:a -map 2 -c:v libx264 -pix_fmt yuv420p -threads 1 \
    -af "$aac_at_zero" -c:a aac -ac 2 -c:s mov_text -bitexact
  # Key frames exactly at 0, 10 and 20 s.
  clip loops_gop10.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=25 -i loops_gop10.srt \
    -map 0:v -map 1:a -map 2 -c:v libx264 -g 250 -sc_threshold 0 -pix_fmt yuv420p -threads 1 \
    -af "$aac_at_zero" -c:a aac -ac 2 -c:s srt -bitexact
fi
# A cue every 200 ms beside 10 s GOPs: a seek to 15 s decodes 5 s of
# picture, over which 25 cues arrive, more than a subtitle queue's 12.
srt_cues 100 200 150 100 'dense cue %d' > dense_cues.srt
if has_enc libx264 && has_enc aac; then
  clip seek_dense_cues.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -i dense_cues.srt \
    -map 0:v -map 1:a -map 2 -c:v libx264 -preset ultrafast -g 250 -sc_threshold 0 -pix_fmt yuv420p \
    -threads 1 -af "$aac_at_zero" -c:a aac -ac 2 -c:s srt -bitexact
fi
# 1080p at 60 fps beside Opus (50 packets a second): many frame threads
# over large pictures. Fixed x265 thread counts keep the bytes the same on
# any machine.
if has_enc libx265 && has_enc libopus; then
  clip loops_hevc1080.mkv -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=2 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
    -map 0:v -map 1:a -c:v libx265 -preset ultrafast -pix_fmt yuv420p \
    -x265-params log-level=error:pools=2:frame-threads=2 -c:a libopus -b:a 64k -bitexact
fi
# Media as users have it, for the host loops. Music with a 300x300 cover
# picture (an attached picture stream, made from one testsrc2 frame) in
# MP3, FLAC and M4A, PNG and JPEG; a small Ogg (pages of one stream at a
# time); an AVI and an MP4 whose muxer grouped each stream into 2 s
# chunks; an MPEG-TS whose audio starts 1 s after its picture.
clip cover.png -f lavfi -i testsrc2=size=300x300:rate=1 -frames:v 1 -bitexact
clip cover.jpg -f lavfi -i testsrc2=size=300x300:rate=1 -frames:v 1 -bitexact
song() { # OUT AUDIO-CODEC COVER COVER-CODEC [MORE...]
  out=$1 acodec=$2 cover=$3 vcodec=$4; shift 4
  clip "$out" -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -i "$cover" \
    -map 0 -map 1 -c:a "$acodec" -ac 1 -c:v "$vcodec" -disposition:v attached_pic "$@" -bitexact
}
if has_enc libmp3lame; then
  song cover_png.mp3 libmp3lame cover.png png -id3v2_version 3
  song cover_jpg.mp3 libmp3lame cover.jpg mjpeg -id3v2_version 3
fi
song cover_png.flac flac cover.png png
song cover_jpg.flac flac cover.jpg mjpeg
if has_enc aac; then
  song cover_jpg.m4a aac cover.jpg mjpeg
  song cover_png.m4a aac cover.png png
fi
if has_enc libvpx && has_enc libvorbis; then
  clip small.ogg -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
    -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 \
    -map 0 -map 1 -c:v libvpx -threads 1 -c:a libvorbis -ac 1 -f ogg -bitexact
fi
if has_enc libmp3lame; then
  clip chunks.avi -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
    -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 \
    -map 0 -map 1 -c:v mpeg4 -c:a libmp3lame -ac 1 -chunk_duration 2000000 -bitexact
fi
if has_enc libx264 && has_enc aac; then
  clip chunks.mp4 -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
    -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 \
    -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -threads 1 -c:a aac -ac 1 -chunk_duration 2000000 -bitexact
  clip late_audio.ts -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 \
    -itsoffset 1 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 \
    -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -threads 1 -c:a aac -ac 2 -bitexact -f mpegts
  # Hostile to the queue budget: one picture, then 40 s of sound alone.
  clip one_picture_then_sound.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=0.04 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=40 \
    -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -threads 1 -c:a aac -ac 1 -b:a 32k -bitexact
fi
# Stream combining: a minute of tiny video with low-rate mono audio, to see
# how the two inputs interleave in the output; and two video streams of
# different sizes where only the second is marked default, so the best one
# is not the first.
if has_enc libx264 && has_enc aac; then
  clip long60.mp4 -f lavfi -i testsrc2=size=160x120:rate=10:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=16000:duration=60 \
    -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -threads 1 \
    -c:a aac -ac 1 -b:a 24k -bitexact
  clip video_pair.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 \
    -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 \
    -map 0:v -map 1:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 \
    -disposition:v:0 0 -disposition:v:1 default -bitexact
fi
# More packets than one subtitle call reads with nothing selected (8595).
clip many_packets.mkv -f lavfi -i anullsrc=r=8000:cl=mono -t 1100 -c:a aac -b:a 8k -bitexact
# DVB and PGS bitmap subtitles, with the facts FFmpeg's decoders read back
# (dvbsub.txt, pgs.txt).
if [ -n "$prog" ]; then
  "$prog" .
  if has_enc libx264; then
    clip dvbsub_av.mkv -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -i dvbsub.mkv \
      -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -c:s copy -bitexact
  fi
fi
# Tiny clips for the damaged-media tests, which play hundreds of cut and
# corrupted copies: 64x64, 1 s, a key frame every 6 pictures.
if has_enc libx264 && has_enc aac; then
  clip dmg.mp4 -f lavfi -i testsrc2=size=64x64:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 \
    -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 6 -bf 2 -pix_fmt yuv420p -threads 1 \
    -c:a aac -ac 1 -b:a 16k -movflags +faststart -bitexact
  clip dmg.mkv -f lavfi -i testsrc2=size=64x64:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -i subs_en.srt \
    -map 0:v -map 1:a -map 2 -c:v libx264 -preset ultrafast -g 6 -pix_fmt yuv420p -threads 1 \
    -c:a aac -ac 1 -b:a 16k -c:s srt -bitexact
  clip dmg.ts -i dmg.mp4 -map 0 -c copy -f mpegts -bitexact
fi
if has_enc libvpx-vp9 && has_enc libopus; then
  clip dmg.webm -f lavfi -i testsrc2=size=64x64:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 6 -threads 1 \
    -c:a libopus -b:a 16k -ac 1 -bitexact
fi
# The player tests play the demo clip itself (10 s of 640x360 H.264 and AAC,
# two subtitle tracks), made by the script that makes it for `make demo`.
# The script sits beside this one's directory; $0 may be relative to where
# we were before the cd above.
if has_enc libx264 && has_enc aac && [ ! -s player_sample.mkv ]; then
  case $0 in /*) tests_dir=$(dirname "$0") ;; *) tests_dir=$OLDPWD/$(dirname "$0") ;; esac
  sh "$tests_dir/../scripts/make-sample" player_sample.mkv >/dev/null
fi
# What a host needs to show the picture: the display aspect and the turn.
# FFmpeg 5.1's tool writes a display matrix for a rotate tag only when it
# copies the stream, so the turned clips are copies of one plain encode
# (the tag's sign is the opposite of ffprobe's rotation: a tag of 90 reads
# back as a counter-clockwise 90). 100 is no quarter turn.
if has_enc libx264; then
  x264_small='-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -bitexact'
  clip disp_plain.mp4 -f lavfi -i testsrc2=size=160x120:rate=5:duration=0.4 $x264_small
  for tag in 90 180 270 100; do
    clip disp_tag$tag.mp4 -i disp_plain.mp4 -map 0 -c copy -metadata:s:v:0 rotate=$tag -bitexact
  done
  # Sample aspects: PAL 4:3 in the bitstream (16:15), PAL 16:9 (64:45),
  # square codec pixels under a container aspect of 16:9, 1280x720 square,
  # and none known at all.
  clip disp_pal43.mp4 -f lavfi -i testsrc2=size=720x576:rate=5:duration=0.2 -vf setsar=16/15 $x264_small
  clip disp_pal169.mkv -f lavfi -i testsrc2=size=720x576:rate=5:duration=0.2 -aspect 16:9 $x264_small
  clip disp_container.mkv -i disp_plain.mp4 -map 0 -c copy -aspect 16:9 -bitexact
  clip disp_hd.mp4 -f lavfi -i testsrc2=size=1280x720:rate=5:duration=0.2 $x264_small
  clip disp_nosar.mkv -f lavfi -i testsrc2=size=320x240:rate=5:duration=0.2 -vf setsar=0 $x264_small
fi
# Colour: clips tagged with each matrix and range, as cameras and other
# tools write them (libx264 full range decodes as yuvj420p; FFV1 keeps
# yuv420p with a full-range tag), for the conversions to RGB.
if has_enc libx264; then
  colour_x264='-c:v libx264 -preset ultrafast -threads 1 -bitexact'
  colour_601='-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m'
  colour_709='-colorspace bt709 -color_primaries bt709 -color_trc bt709'
  colour_qvga='-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.48'
  colour_nhd='-f lavfi -i testsrc2=size=640x360:rate=25:duration=0.48'
  clip colour_601_tv.mp4 $colour_qvga $colour_x264 -pix_fmt yuv420p $colour_601 -color_range tv
  clip colour_601_pc.mp4 $colour_qvga $colour_x264 -pix_fmt yuvj420p $colour_601 -color_range pc
  clip colour_709_tv.mp4 $colour_nhd $colour_x264 -pix_fmt yuv420p $colour_709 -color_range tv
  clip colour_709_pc.mkv $colour_qvga -c:v ffv1 -pix_fmt yuv420p $colour_709 -color_range pc -bitexact
  clip colour_phone.mp4 -f lavfi -i testsrc2=size=1280x720:rate=25:duration=0.2 $colour_x264 -pix_fmt yuvj420p \
    $colour_709 -color_range pc
  clip colour_mjpeg.avi $colour_qvga -c:v mjpeg -pix_fmt yuvj420p -q:v 3 -bitexact
  clip colour_png.mkv $colour_qvga -c:v png -pix_fmt rgb24 -bitexact
  if has_enc libsvtav1; then
    SVT_LOG=1 clip colour_av1.mkv $colour_nhd -c:v libsvtav1 -preset 12 -pix_fmt yuv420p $colour_709 -color_range tv
  fi
  if has_enc libx265; then
    clip colour_2020.mkv $colour_qvga -c:v libx265 -preset ultrafast -x265-params log-level=error:pools=1:frame-threads=1 \
      -pix_fmt yuv420p10le -colorspace bt2020nc -color_primaries bt2020 -color_trc smpte2084 -color_range tv
  fi
fi
# ---- seeks in broadcast TS, track switches, sources read forward only ------
# MPEG-TS with key frames every 1, 2 and 5 s (12 s), H.264 with B-frames and
# MPEG-2: the demuxer lands by decoding time, on packets that are no key
# frames.
if has_enc libx264; then
  for g in 1 2 5; do
    clip ts_h264_gop$g.ts -f lavfi -i testsrc2=size=160x120:rate=25:duration=12 \
      -c:v libx264 -preset veryfast -g $((g * 25)) -keyint_min $((g * 25)) -sc_threshold 0 -pix_fmt yuv420p \
      -threads 1 -f mpegts -bitexact
  done
fi
for g in 1 2 5; do
  clip ts_mpeg2_gop$g.ts -f lavfi -i testsrc2=size=160x120:rate=25:duration=12 \
    -c:v mpeg2video -g $((g * 25)) -bf 2 -threads 1 -f mpegts -bitexact
done
# 6 s of picture with two sound tracks of their own (440 and 660 Hz), for
# switching from one to the other while playing; a key frame every second.
if has_enc libx264 && has_enc aac; then
  clip switch_audio.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=6 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
    -f lavfi -i sine=frequency=660:sample_rate=48000:duration=6 \
    -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -threads 1 \
    -af "$aac_at_zero" -c:a aac -ac 2 -bitexact
  clip switch_audio.mp4 -i switch_audio.mkv -map 0 -c copy -movflags +faststart -bitexact
  clip switch_audio.ts -i switch_audio.mkv -map 0 -c copy -f mpegts -bitexact
fi
# The same 4 s in the containers a source read forward only may hold.
if has_enc libx264 && has_enc aac; then
  clip fwd.mkv -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -threads 1 -c:a aac -ac 2 -bitexact
  clip fwd.mp4 -i fwd.mkv -map 0 -c copy -movflags +faststart -bitexact
  clip fwd.ts -i fwd.mkv -map 0 -c copy -f mpegts -bitexact
  clip fwd.avi -i fwd.ts -map 0 -c copy -bitexact
fi
if has_enc libvpx && has_enc libopus; then
  clip fwd.webm -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 \
    -c:v libvpx -deadline realtime -cpu-used 8 -g 25 -threads 1 -c:a libopus -b:a 32k -bitexact
fi
if has_enc libvorbis; then
  clip fwd.ogg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:a libvorbis -bitexact
fi
clip fwd.flac -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:a flac -bitexact
clip fwd.wav -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:a pcm_s16le -bitexact
# A picture 724 pixels wide, for RGB rows that are no whole runs of 8 pixels.
if has_enc libx264; then
  clip colour_724.mp4 -f lavfi -i testsrc2=size=724x580:rate=25:duration=0.2 -c:v libx264 -preset ultrafast \
    -threads 1 -bitexact -pix_fmt yuv420p
fi
# ---- one clock per input ------------------------------------------------------
# Streams that start apart, reordered pictures indexed by decoding time, an
# elementary stream without timestamps, cover pictures, and cues around long
# or short GOPs. Two B-frames, a key frame every 12 frames, one thread: the
# same bytes each run.
clock_x264='-c:v libx264 -preset veryfast -bf 2 -g 12 -sc_threshold 0 -threads 1 -pix_fmt yuv420p'
clock_picture() { echo "-f lavfi -i testsrc2=size=320x240:rate=25:duration=$1"; }
clock_sound() { echo "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=$1"; }
if has_enc libx264 && has_enc aac; then
  # The sound a second after the picture.
  for ext in mkv ts; do
    clip clock_late_audio.$ext $(clock_picture 2) -itsoffset 1 $(clock_sound 2) -map 0:v -map 1:a $clock_x264 \
      -c:a aac -bitexact
  done
  # x264's B-frames in MP4: an edit list that hides the reorder delay.
  clip clock_bframes.mp4 $(clock_picture 2) $(clock_sound 2) -map 0:v -map 1:a $clock_x264 -c:a aac -bitexact
  # The picture half a second after the sound: an edit list that starts with
  # an empty edit. (The offset is given to a copy: an encoding run would
  # start the picture at 0 again.)
  if [ ! -s clock_late_video.mp4 ]; then
    clip tmp.clock_late_video_src.mp4 $(clock_picture 2) $(clock_sound 2) -map 0:v -map 1:a $clock_x264 \
      -c:a aac -bitexact
    clip clock_late_video.mp4 -itsoffset 0.5 -i tmp.clock_late_video_src.mp4 -i tmp.clock_late_video_src.mp4 \
      -map 0:v -map 1:a -c copy -bitexact
    rm -f tmp.clock_late_video_src.mp4
  fi
  # A playlist of five one-second MPEG-TS segments in a directory of its own
  # (served over loopback HTTP); MPEG-TS starts at 1.4 s, plus the reorder
  # delay.
  if [ ! -s clock_hls/x.m3u8 ]; then
    rm -rf tmp.clock_hls && mkdir tmp.clock_hls
    (cd tmp.clock_hls && ff $(clock_picture 5) $(clock_sound 5) -c:v libx264 -preset veryfast -bf 2 -g 25 \
      -sc_threshold 0 -threads 1 -pix_fmt yuv420p -c:a aac -bitexact -f hls -hls_time 1 -hls_playlist_type vod \
      -hls_segment_filename 'seg%d.ts' x.m3u8)
    rm -rf clock_hls && mv tmp.clock_hls clock_hls
  fi
  clip clock_bf_h264.avi $(clock_picture 2) $(clock_sound 2) $clock_x264 -c:a pcm_s16le -bitexact
  # An elementary stream: no container, no timestamps.
  clip clock_raw.h264 $(clock_picture 3) $clock_x264 -bitexact -f h264
fi
# Reordered pictures where the index knows decoding times only.
clip clock_bf_mpeg4.avi $(clock_picture 2) $(clock_sound 2) -c:v mpeg4 -g 12 -bf 2 -threads 1 -c:a pcm_s16le -bitexact
# Sound with a 64x64 cover picture.
clip clock_cover.png -f lavfi -i testsrc2=size=64x64 -frames:v 1 -bitexact
clock_cover() { # OUT AUDIO-CODEC [MORE...]
  out=$1 acodec=$2; shift 2
  clip "$out" -f lavfi -i sine=sample_rate=44100:duration=4 -i clock_cover.png -map 0 -map 1 \
    -disposition:v attached_pic -c:a "$acodec" -c:v png "$@" -bitexact
}
if has_enc libmp3lame; then clock_cover clock_cover.mp3 libmp3lame -id3v2_version 3; fi
clock_cover clock_cover.flac flac
if has_enc aac; then clock_cover clock_cover.m4a aac; fi
# Four one-second cues between key frames 10 s apart (25 s, a key frame
# every 10 s); three half-second ones, one in each second of a clip with a
# key frame every second (4 s).
cat > clock_cues_far.srt <<'SRT'
1
00:00:11,000 --> 00:00:12,000
eleven

2
00:00:13,000 --> 00:00:14,000
thirteen

3
00:00:16,000 --> 00:00:17,000
sixteen

4
00:00:18,000 --> 00:00:19,000
eighteen
SRT
cat > clock_cues_near.srt <<'SRT'
1
00:00:01,000 --> 00:00:01,500
one

2
00:00:02,000 --> 00:00:02,500
two

3
00:00:03,000 --> 00:00:03,500
three
SRT
clock_cues() { # OUT SECONDS GOP SRT SUBTITLE-CODEC
  clip "$1" -f lavfi -i testsrc2=size=160x120:rate=25:duration=$2 -f lavfi -i sine=sample_rate=48000:duration=$2 \
    -i "$4" -map 0:v -map 1:a -map 2 -c:v libx264 -preset veryfast -g $3 -sc_threshold 0 -threads 1 \
    -pix_fmt yuv420p -c:a aac -c:s "$5" -bitexact
}
if has_enc libx264 && has_enc aac; then
  clock_cues clock_cues_far.mkv 25 250 clock_cues_far.srt srt
  clock_cues clock_cues_far.mp4 25 250 clock_cues_far.srt mov_text
  clock_cues clock_cues_near.mkv 4 25 clock_cues_near.srt srt
  clock_cues clock_cues_near.mp4 4 25 clock_cues_near.srt mov_text
fi
# ---- colour tags, checksums ---------------------------------------------------
# Colour tags as the encoder writes them: two video streams that differ in
# their primaries, BT.2020 alone, and the transfers of HDR10, HLG and SDR.
if has_enc libx264; then
  tags_src='-f lavfi -i testsrc2=size=64x64:rate=5:duration=0.4'
  tags_x264='-c:v libx264 -preset ultrafast -threads 1 -bitexact'
  clip two_video.mkv $tags_src $tags_src -map 0 -map 1 $tags_x264 -color_primaries:v:0 bt709 \
    -color_primaries:v:1 bt2020
  clip bt2020.mkv $tags_src $tags_x264 -color_primaries bt2020
  clip pq.mkv $tags_src $tags_x264 -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc
  clip hlg.mkv $tags_src $tags_x264 -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc
  clip sdr.mkv $tags_src $tags_x264 -color_primaries bt709 -color_trc bt709 -colorspace bt709
  # Raw H.264 in two picture sizes, which the checksum tests join into one
  # stream that changes its size.
  for size in 64x48 90x34; do
    clip md5_part_$size.h264 -f lavfi -i testsrc2=size=$size:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p \
      -threads 1 -bitexact
  done
fi
# PNG pictures in Matroska, which decode to PAL8.
clip md5_pal8.mkv -f lavfi -i testsrc=size=99x37:rate=10:duration=0.5 -pix_fmt pal8 -c:v png -bitexact
echo "media ready in $(pwd)"
