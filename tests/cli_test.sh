#!/bin/sh
# Runs the vorn tool the way a person does and checks exit statuses and the
# output lines scripts rely on.
#
#   sh tests/cli_test.sh PATH_TO_VORN MEDIA_DIR [SECTION]
#
# MEDIA_DIR is what tests/make_media.sh writes (av.mkv, audio.m4a, cues.srt
# and the subtitle clips). ffmpeg and ffprobe are the references and must be
# on PATH. The suite installs them and generates its clips, so a missing tool
# or clip is a failure, never a reason to skip a check.
set -eu

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
    echo "usage: $0 PATH_TO_VORN MEDIA_DIR [SECTION]" >&2
    exit 2
fi
vorn=$1
media=$2
# With a SECTION (the word after one of the "# ---- " lines below), only
# that section's checks run: this part, the section and the end are copied
# into a script of their own, so the suite runs the sections side by side.
# Each section makes the files it reads.
if [ $# -eq 3 ]; then
    part=$(mktemp)
    if ! awk -v want="$3" '
        /^# ---- / { section = $3; if (section == want) found = 1 }
        section == "" || section == want || section == "end" { print }
        END { exit !found }' "$0" >"$part"; then
        rm -f "$part"
        echo "cli_test: no section '$3'" >&2
        exit 2
    fi
    status=0
    sh "$part" "$vorn" "$media" || status=$?
    rm -f "$part"
    exit "$status"
fi
for f in "$vorn" "$media/av.mkv" "$media/audio.m4a" "$media/cues.srt"; do
    if [ ! -e "$f" ]; then
        echo "cli_test: missing $f" >&2
        exit 1
    fi
done
for tool in ffmpeg ffprobe; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "cli_test: $tool is not on PATH; the checks compare against it" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
checks=0

fail() {
    failures=$((failures + 1))
    echo "FAIL: vorn $cmdline: $*" >&2
    echo "----- stdout" >&2
    cat "$work/out" >&2
    echo "----- stderr" >&2
    cat "$work/err" >&2
    echo "-----" >&2
}

# run ARGS...: runs the tool, keeping stdout, stderr and the exit status.
run() {
    cmdline=$*
    status=0
    "$vorn" "$@" >"$work/out" 2>"$work/err" || status=$?
}

expect_status() {
    checks=$((checks + 1))
    [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}

# expect_out TEXT: stdout has a line containing TEXT (fixed string).
expect_out() {
    checks=$((checks + 1))
    grep -F -e "$1" "$work/out" >/dev/null || fail "stdout lacks: $1"
}

expect_no_out() {
    checks=$((checks + 1))
    ! grep -F -e "$1" "$work/out" >/dev/null || fail "stdout should not have: $1"
}

expect_err() {
    checks=$((checks + 1))
    grep -F -e "$1" "$work/err" >/dev/null || fail "stderr lacks: $1"
}

expect_no_err() {
    checks=$((checks + 1))
    [ ! -s "$work/err" ] || fail "stderr should be empty"
}

# expect_usage_error: exit 2 with one line on stderr starting "vorn: ".
expect_usage_error() {
    expect_status 2
    checks=$((checks + 1))
    lines=$(wc -l <"$work/err")
    case $(head -n 1 "$work/err") in
        "vorn: "*) prefixed=yes ;;
        *) prefixed=no ;;
    esac
    if [ "$lines" -ne 1 ] || [ "$prefixed" != yes ]; then
        fail "expected one 'vorn: ' line on stderr"
    fi
}

# expect_out_starts TEXT: the first line of stdout begins with TEXT.
expect_out_starts() {
    checks=$((checks + 1))
    case $(head -n 1 "$work/out") in
        "$1"*) ;;
        *) fail "stdout does not start with: $1" ;;
    esac
}

# expect_picture FILE CODEC WxH [PIX_FMT]: FILE is a picture of that codec
# and size (and pixel format) as ffprobe reads it.
expect_picture() {
    checks=$((checks + 1))
    if [ ! -s "$1" ]; then
        fail "no picture at $1"
        return 0
    fi
    got=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt \
        -of csv=p=0 "$1")
    want="$2,${3%x*},${3#*x}${4:+,$4}"
    case $got in
        "$want" | "$want",*) ;;
        *) fail "$1 is '$got', expected '$want'" ;;
    esac
}

# have_clip NAME...: true when make_media.sh made every clip NAME in
# MEDIA_DIR. A missing one is a failed check, so the checks that need it
# cannot pass unseen; the rest of the run goes on.
have_clip() {
    clips_found=yes
    for clip in "$@"; do
        checks=$((checks + 1))
        if [ ! -e "$media/$clip" ]; then
            failures=$((failures + 1))
            echo "FAIL: $media/$clip is missing: tests/make_media.sh should have made it" >&2
            clips_found=no
        fi
    done
    [ "$clips_found" = yes ]
}

# expect_no_file FILE
expect_no_file() {
    checks=$((checks + 1))
    [ ! -e "$1" ] || fail "$1 should not exist"
}

# expect_equal WHAT GOT WANTED
expect_equal() {
    checks=$((checks + 1))
    [ -n "$2" ] && [ "$2" = "$3" ] || fail "$1 is '$2', expected '$3'"
}
# at_least WHAT VALUE MIN: VALUE (seconds) is a number and not below MIN.
at_least() {
    checks=$((checks + 1))
    awk -v v="$2" -v m="$3" 'BEGIN { exit !(v ~ /^-?[0-9.]+$/ && v + 0 >= m + 0) }' ||
        fail "$1 is '$2', expected at least $3"
}

# ---- version
run version
expect_status 0
expect_out "1.0.0"

run version extra
expect_usage_error

run --version
expect_status 0
expect_out "1.0.0"

run --version extra
expect_usage_error

# ---- config
run config
expect_status 0
expect_out_starts '{"video":{"decoder_mode":0'
expect_out '"queue_max_packets":12'

run config '{"general":{"queue_max_packets":0}}'
expect_status 0
expect_out '"queue_max_packets":1,'

run config '{"general":'
expect_status 2
expect_err "vorn: config: bad config json"

run config '[1,2]'
expect_status 2
expect_err "vorn: config: bad config json: the text is not an object"

# Where the text breaks and why, in RapidJSON's words.
run config '{bad'
expect_usage_error
expect_err "vorn: config: bad config json at offset 1: Missing a name for object member."

run config --pretty
expect_status 0
expect_out_starts '{'
expect_out '  "video": {'
expect_out '    "decoder_mode": 0,'
expect_out '    "default_stream_name": "Video Stream",'
# Numbers keep the digits the engine printed.
expect_out '    "frames_per_second_override": 0.000000'

run config '{"video":{"ffmpeg_video_filters":"a, \"b\": {c}"}}' --pretty
expect_status 0
expect_out '    "ffmpeg_video_filters": "a, \"b\": {c}",'

run config '{"general":{"open_timeout_ms":2500}}' --file "$media/audio.m4a"
expect_status 0
expect_out '"open_timeout_ms":2500}}'

run config --file "$media/missing.mkv"
expect_status 1
expect_err "vorn: cannot open $media/missing.mkv:"

run config '{}' '{}'
expect_usage_error

# ---- open
run open "$media/av.mkv"
expect_status 0
expect_out "duration: 2.0"
expect_out "streams: 5"
expect_out "kind=video codec=h264 size=320x240"
expect_out "kind=audio codec=aac sample_rate=48000 channels=2"
expect_out 'codec=subrip language="eng" title="" default=true forced=false'
expect_out 'language="fre" title="" default=false forced=true'
expect_out "kind=attachment"
expect_out "selected video: 0"
expect_out "selected audio: 1"
expect_out "selected subtitle: 3"
expect_out "chapters: 3"
expect_out 'chapter 0: start=0.000 duration=0.700 title="Opening"'
expect_out 'chapter 1: start=0.700 duration=0.700 title="Middle \"part\""'
expect_out 'chapter 2: start=1.400 duration=0.600 title="End"'
expect_out "attachments: 1"
expect_out 'attachment 0: filename="note.txt" mimetype="text/plain" bytes=21'
expect_out "after close:"
expect_out "  is closed: 1"
expect_out "  stream count: 0"
expect_out "  chapter count: 3"
expect_out "  attachment count: 1"
expect_out "  duration ticks: 20"
expect_out "  last error code: 0"

# Without the forced-track preference the default track is chosen.
run open --config='{"subtitles":{"auto_select_forced":false}}' "$media/av.mkv"
expect_status 0
expect_out "selected subtitle: 2"

run open "$media/av.mkv" --config '{"subtitles":'
expect_status 2
expect_err "vorn: config: bad config json"

run open "$media/audio.m4a" --config '{"audio":{"downmix_to_stereo":true}}'
expect_status 0
expect_out "streams: 1"
expect_out "kind=audio codec=aac sample_rate=44100 channels=1"
expect_out "selected video: none"
expect_out "chapters: 0"
expect_no_out "chapter 0:"

run open "$media/no-such-file.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv: no such file"

run open "$media"
expect_status 1
expect_err "cannot open $media: is a directory"

printf 'plain text, not media\n' >"$work/notes.txt"
run open "$work/notes.txt"
expect_status 1
expect_err "cannot open $work/notes.txt: not a media source FFmpeg can open"

run open
expect_usage_error

run open "$media/av.mkv" "$media/audio.m4a"
expect_usage_error

run open "$media/av.mkv" --bogus
expect_usage_error

run open "$media/av.mkv" --config
expect_usage_error

# ---- codecs
run codecs h264
expect_status 0
expect_out "h264: supported"

run codecs nosuchcodec
expect_status 1
expect_out "nosuchcodec: not supported"

run codecs aac nosuchcodec
expect_status 1
expect_out "aac: supported"

run codecs
expect_usage_error

# ---- play
# frames_of TYPE FILE / packets_of TYPE FILE: what ffprobe decodes or reads
# for the first stream of TYPE (v or a).
frames_of() {
    ffprobe -v error -select_streams "$1:0" -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$2"
}
packets_of() {
    ffprobe -v error -select_streams "$1:0" -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$2"
}
# summary_value N KEY: KEY's value on the "stream N ..." line of the summary.
summary_value() {
    sed -n "s/^stream $1 [a-z]*: .*$2=\([^ ]*\).*/\1/p" "$work/out"
}
# expect_same_bytes WHAT GOT WANTED: file GOT is byte for byte file WANTED,
# which is not empty.
expect_same_bytes() {
    checks=$((checks + 1))
    if [ ! -s "$3" ] || ! cmp -s "$2" "$3"; then
        fail "$1: $2 ($(wc -c <"$2" | tr -d ' ') bytes) differs from $3 ($(wc -c <"$3" | tr -d ' ') bytes): $(cmp "$2" "$3" 2>&1 | head -n 1)"
    fi
}
# pcm_of FILE ARGS...: the first audio stream of FILE as ffmpeg decodes it
# to interleaved 16-bit samples, after the output options ARGS.
pcm_of() {
    file=$1
    shift
    ffmpeg -nostdin -v error -i "$file" -map 0:a:0 "$@" -f s16le -
}

run play "$media/av.mkv" --quiet
expect_status 0
expect_out_starts "stream 0 video: samples="
expect_out "formats=nv12 320x240 first=0.000 last=1.960"
# The sound starts 21 ms before the picture (ffprobe: 0.000 and 0.021), and
# both count from the picture's start.
expect_out "formats=s16 2ch 48000Hz first=-0.021"
expect_out "total: duration=2.0"
expect_no_out "play:"
checks=$((checks + 1))
[ "$(wc -l <"$work/out")" -eq 3 ] || fail "expected only the summary: two streams and the total"
expect_equal "video samples" "$(summary_value 0 samples)" "$(frames_of v "$media/av.mkv")"
expect_equal "audio samples" "$(summary_value 1 samples)" "$(frames_of a "$media/av.mkv")"
# 320x240 NV12 is 115200 bytes a frame.
expect_equal "video bytes" "$(summary_value 0 bytes)" "$(($(frames_of v "$media/av.mkv") * 115200))"
expect_equal "video packets lost" "$(summary_value 0 dropped)" 0
expect_equal "audio packets lost" "$(summary_value 1 dropped)" 0

# Fragments hold a second of video, then that second's audio: with room for
# two packets a stream, pulling in time order still loses nothing, as the
# queue of a stream being played may pass its bound while another stream's
# pull reads across such a gap.
ffmpeg -nostdin -loglevel error -y -i "$media/av.mkv" -map 0:v -map 0:a -c copy \
    -movflags +frag_keyframe+empty_moov -frag_duration 1000000 "$work/frag.mp4"
run play "$work/frag.mp4" --quiet --packets --config '{"general":{"queue_max_packets":2}}'
expect_status 0
expect_no_err
expect_equal "video packets lost across fragments" "$(summary_value 0 dropped)" 0
expect_equal "audio packets lost across fragments" "$(summary_value 1 dropped)" 0

# What the engine lets go on purpose is no loss: a seek into an MPEG-TS
# whose sound starts 1 s after its picture decodes the picture from its key
# frame at 0, discarding the sound before the target and what the landings
# it gave up had read. Every sample from the target on arrives, so nothing
# is counted and the tool does not warn. A file of one picture and then
# 40 s of sound alone passes the engine's queue budget: that loss is real,
# counted and warned about.
if have_clip late_audio.ts one_picture_then_sound.mkv; then
    run play "$media/late_audio.ts" --quiet --start 1.5
    expect_status 0
    expect_equal "video packets lost after a seek" "$(summary_value 0 dropped)" 0
    expect_equal "audio packets lost after a seek" "$(summary_value 1 dropped)" 0
    checks=$((checks + 1))
    ! grep -F "lost at a full queue" "$work/err" >/dev/null || fail "warned of a loss after a seek"
    run play "$media/one_picture_then_sound.mkv" --quiet
    expect_status 0
    expect_err "vorn: play: stream 1: "
    expect_err " packets were lost at a full queue; its samples are incomplete"
    checks=$((checks + 1))
    [ "$(summary_value 1 dropped)" -gt 0 ] || fail "the sound past the queue budget is not counted"
fi

run play "$media/av.mkv"
expect_status 0
expect_out "play: $media/av.mkv (2.0"
expect_out "  stream 0: video h264"
expect_out "  stream 1: audio aac"
expect_out "stream 1 audio: samples="

run play "$media/audio.m4a" --quiet --config '{"video":{"max_decoder_threads":1}}'
expect_status 0
expect_out_starts "stream 0 audio: samples="
expect_out "formats=s16 1ch 44100Hz"
expect_no_out "video"
expect_equal "audio.m4a samples" "$(summary_value 0 samples)" "$(frames_of a "$media/audio.m4a")"

run play "$media/av.mkv" --quiet --streams 1
expect_status 0
expect_out_starts "stream 1 audio: samples="
expect_no_out "stream 0"

run play "$media/av.mkv" --write "$work/frames"
expect_status 0
expect_out "wrote $work/frames/stream1.wav"
expect_err "vorn: play: stream 0: h264 frames are not written"
checks=$((checks + 1))
[ -s "$work/frames/stream1.wav" ] && [ ! -e "$work/frames/stream0.h264" ] || fail "expected stream1.wav alone"
expect_equal "WAV stream" \
    "$(ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 "$work/frames/stream1.wav")" \
    "pcm_s16le,48000,2"
expect_equal "WAV size" "$(wc -c <"$work/frames/stream1.wav" | tr -d ' ')" "$(($(summary_value 1 bytes) + 44))"
# The samples are those ffmpeg decodes from the source.
pcm_of "$work/frames/stream1.wav" >"$work/frames.got" || fail "ffmpeg cannot read stream1.wav"
pcm_of "$media/av.mkv" -ac 2 >"$work/frames.want" || fail "ffmpeg cannot decode av.mkv"
expect_same_bytes "audio of stream1.wav" "$work/frames.got" "$work/frames.want"

run play "$media/av.mkv" --packets --quiet --write "$work/packets"
expect_status 0
expect_out "stream 0 video: samples="
expect_out "formats=h264 packets"
expect_out "formats=aac packets"
expect_err "vorn: play: stream 1: aac packets are not written"
expect_equal "video packets" "$(summary_value 0 samples)" "$(packets_of v "$media/av.mkv")"
expect_equal "audio packets" "$(summary_value 1 samples)" "$(packets_of a "$media/av.mkv")"
# The start-code stream decodes on its own, to every frame of the source.
expect_equal "frames of stream0.h264" "$(frames_of v "$work/packets/stream0.h264")" \
    "$(frames_of v "$media/av.mkv")"
expect_equal "bytes of stream0.h264" "$(wc -c <"$work/packets/stream0.h264" | tr -d ' ')" \
    "$(summary_value 0 bytes)"

# Subtitles are not played; neither is a stream the file does not have.
run play "$media/av.mkv" --streams 2
expect_status 2
expect_err "vorn: play: stream 2 is subtitle, not video or audio"

run play "$media/av.mkv" --streams 0,9
expect_status 2
expect_err "vorn: play: no stream 9"

run play "$media/av.mkv" --streams 0,x
expect_usage_error
expect_err "bad stream index 'x'"

run play "$media/av.mkv" --streams ,
expect_usage_error

run play "$media/av.mkv" --streams 1,1
expect_usage_error

# frames_from TYPE FILE T: frames ffprobe decodes for the first stream of
# TYPE whose time on the engine's timeline (the stream's start time taken
# off) is at or after T seconds; half a tick of slack for the decimals.
frames_from() {
    # Every stream of a file counts from the picture's start.
    first=$(ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 "$2")
    ffprobe -v error -select_streams "$1:0" -show_entries frame=best_effort_timestamp_time -of csv=p=0 "$2" |
        awk -F, -v t="$3" -v s="$first" '$1 != "N/A" && $1 - s >= t - 0.00000005 { n++ } END { print n + 0 }'
}

# An accurate start: every frame at or after 1 s, and none before.
run play "$media/av.mkv" --start 1 --quiet
expect_status 0
expect_out "stream 0 video: samples="
expect_out "stream 1 audio: samples="
at_least "first video after --start 1" "$(summary_value 0 first)" 1
at_least "first audio after --start 1" "$(summary_value 1 first)" 1
expect_equal "video samples from 1 s" "$(summary_value 0 samples)" "$(frames_from v "$media/av.mkv" 1)"
expect_equal "audio samples from 1 s" "$(summary_value 1 samples)" "$(frames_from a "$media/av.mkv" 1)"

run play "$media/av.mkv" --start 00:00:00.500
expect_status 0
expect_out "  start: 0.500 s, accurate seek, position 0."
at_least "first video after --start 00:00:00.500" "$(summary_value 0 first)" 0.5

run play "$media/av.mkv" --start 1 --fast --quiet
expect_status 0
expect_out "stream 0 video: samples="

run play "$media/av.mkv" --start -2 --quiet
expect_status 0
expect_out "formats=nv12 320x240 first=0.000 last=1.960"

run play "$media/av.mkv" --start 1.x
expect_usage_error
expect_err "bad time '1.x' for --start"

run play "$media/av.mkv" --fast
expect_usage_error
expect_err "--fast needs --start"

# Host filter chains: the scaler shows in the delivered size.
run play "$media/av.mkv" --vf hflip --af volume=0.5 --quiet
expect_status 0
expect_out "formats=nv12 320x240 first=0.000 last=1.960"
expect_out "formats=s16 2ch 48000Hz"
expect_equal "hflip video samples" "$(summary_value 0 samples)" "$(frames_of v "$media/av.mkv")"
expect_equal "volume audio samples" "$(summary_value 1 samples)" "$(frames_of a "$media/av.mkv")"

# The chain's sound itself, against ffmpeg's volume filter on the same
# input. The engine converts decoded audio to s16 and runs the chain on
# that (volume computes in float and the sink converts back to s16), so
# ffmpeg is given the same order: s16 first, then the chain. Volume on the
# decoder's float samples rounds differently.
run play "$media/av.mkv" --vf hflip --af volume=0.5 --quiet --write "$work/chains"
expect_status 0
expect_out "formats=s16 2ch 48000Hz"
pcm_of "$work/chains/stream1.wav" >"$work/volume.got" || fail "ffmpeg cannot read stream1.wav"
pcm_of "$media/av.mkv" -af aformat=sample_fmts=s16,volume=0.5 -ac 2 >"$work/volume.want" ||
    fail "ffmpeg cannot decode av.mkv through volume=0.5"
expect_same_bytes "audio through --af volume=0.5" "$work/volume.got" "$work/volume.want"

run play "$media/av.mkv" --vf scale=160:120 --quiet
expect_status 0
expect_out "formats=nv12 160x120 first=0.000"

# A chain that does not build stops the run with FFmpeg's reason, told
# once (FFmpeg's own log lines come once too, not once per frame).
run play "$media/av.mkv" --vf 'no_such_filter=1' --quiet
expect_status 2
expect_err "vorn: play: --vf no_such_filter=1: No such filter: 'no_such_filter'"
expect_no_out "total:"
expect_equal "stderr lines of a bad --vf" "$(grep -c 'No such filter' "$work/err")" 2

run play "$media/av.mkv" --af volume=abc --quiet
expect_status 2
expect_err "vorn: play: --af volume=abc: Error initializing filter 'volume' with args 'abc': Invalid argument"
expect_equal "our lines for a bad --af" "$(grep -c '^vorn: ' "$work/err")" 1
checks=$((checks + 1))
[ "$(wc -l <"$work/err")" -le 8 ] || fail "a bad --af should not log per frame"

run play "$media/av.mkv" --vf volume=2 --quiet
expect_status 2
expect_err "vorn: play: --vf volume=2: Media type mismatch: 'volume' takes audio, the chain is given video"

# Standard input, read forward once like a pipe.
run play - --quiet <"$media/av.mkv"
expect_status 0
expect_out "stream 0 video: samples=50 bytes=5760000 formats=nv12 320x240 first=0.000 last=1.960"
expect_out "stream 1 audio: samples="

run play - <"$media/av.mkv"
expect_status 0
expect_out_starts "play: standard input ("

run play - --start 1 <"$media/av.mkv"
expect_usage_error
expect_err "--start needs a FILE that can seek, not standard input"

run play - --quiet </dev/null
expect_status 1
expect_err "vorn: cannot open standard input: the source is empty"

# An MP4 whose index follows its samples cannot be read through a pipe: the
# reason is told once and nothing is played.
run play - <"$media/h264_tail.mp4"
expect_status 1
expect_err "vorn: cannot open standard input: the MP4 index is at the end of a source that cannot seek: play the file itself"
checks=$((checks + 1))
[ "$(grep -c '^vorn:' "$work/err")" -eq 1 ] || fail "the reason is printed once"

# Selection.
run play "$media/av.mkv" --select audio=1 --quiet
expect_status 0
expect_out "stream 1 audio: samples="
expect_out "stream 0 video: samples="

run play "$media/av.mkv" --select video=-1,subtitle=2 --quiet
expect_status 0
expect_out_starts "stream 1 audio: samples="
expect_no_out "video"

run play "$media/av.mkv" --select audio=0
expect_status 1
expect_err "vorn: play: --select audio=0: stream 0 is not an audio stream"

run play "$media/av.mkv" --select subtitle=9
expect_status 1
expect_err "stream 9 is not a subtitle stream"

run play "$media/av.mkv" --select picture=0
expect_usage_error
expect_err "unknown stream kind 'picture'"

run play "$media/av.mkv" --select audio=one
expect_usage_error

run play "$media/av.mkv" --select audio=1,audio=1
expect_usage_error

# Subtitle cues beside playback: a track of the file is read only when a
# packet of it is queued, so no video or audio sample is lost for it, and
# the cues come out complete (subs_host.mkv: two SRT tracks of 20 cues).
if have_clip subs_host.mkv; then
    run play "$media/subs_host.mkv" --quiet
    expect_status 0
    expect_no_out "subtitle"
    plain_video=$(summary_value 0 samples)
    plain_audio=$(summary_value 1 samples)
    expect_equal "subs_host.mkv video samples" "$plain_video" 200
    expect_equal "subs_host.mkv audio samples" "$plain_audio" 376

    run play "$media/subs_host.mkv" --subs --select subtitle2=3 --quiet
    expect_status 0
    expect_out "stream 2 subtitle: cues=20 first=0.200 last=7.610"
    expect_out "stream 3 subtitle: cues=20 first=0.350 last=7.570"
    expect_equal "video samples with --subs" "$(summary_value 0 samples)" "$plain_video"
    expect_equal "audio samples with --subs" "$(summary_value 1 samples)" "$plain_audio"
    checks=$((checks + 1))
    [ "$(wc -l <"$work/out")" -eq 5 ] || fail "expected video, audio, two subtitle lines and the total"

    # The primary track alone unless a secondary is selected.
    run play "$media/subs_host.mkv" --subs --quiet
    expect_status 0
    expect_out "stream 2 subtitle: cues=20"
    expect_no_out "stream 3"

    # An external track kept one cue ahead beside both of the file's tracks.
    run play "$media/subs_host.mkv" --subs --external "$media/cues.srt" --select subtitle=2,subtitle2=3
    expect_status 0
    expect_out "  stream 4: subtitle subrip (external)"
    expect_out "stream 2 subtitle: cues=20"
    expect_out "stream 3 subtitle: cues=20"
    expect_out "stream 4 subtitle: cues=6 first=0.500 last=4.300"
    expect_equal "video samples with an external track" "$(summary_value 0 samples)" "$plain_video"
    expect_equal "audio samples with an external track" "$(summary_value 1 samples)" "$plain_audio"

    # The external track becomes the primary selection.
    run play "$media/subs_host.mkv" --subs --external "$media/cues.srt" --quiet
    expect_status 0
    expect_out "stream 4 subtitle: cues=6"
    expect_no_out "stream 2 subtitle"

    # Packets instead of frames take the same cues.
    run play "$media/subs_host.mkv" --subs --select subtitle2=3 --packets --quiet
    expect_status 0
    expect_out "stream 2 subtitle: cues=20"
    expect_out "stream 3 subtitle: cues=20"
fi

# The external track outlasts the 2 s of av.mkv: what the end of the input
# left unread still comes.
run play "$media/av.mkv" --subs --external "$media/cues.srt" --lang eng --quiet
expect_status 0
expect_out "stream 5 subtitle: cues=6 first=0.500 last=4.300"
expect_out "formats=nv12 320x240 first=0.000 last=1.960"

# The forced track is the engine's primary choice for av.mkv.
run play "$media/av.mkv" --subs --quiet
expect_status 0
expect_out "stream 3 subtitle: cues=1 first=0.300 last=0.300"

run play "$media/av.mkv" --subs --select subtitle=2,subtitle2=3 --quiet
expect_status 0
expect_out "stream 2 subtitle: cues=2"
expect_out "stream 3 subtitle: cues=1"

if have_clip dvbsub_av.mkv; then
    run play "$media/dvbsub_av.mkv" --subs --quiet
    expect_status 0
    expect_out "stream 1 subtitle: cues=3 first=1.000 last=5.000"
fi

run play "$media/audio.m4a" --subs
expect_status 1
expect_err "vorn: play: --subs: $media/audio.m4a has no selected subtitle stream"

run play "$media/av.mkv" --subs --external "$media/no-such.srt"
expect_status 1
expect_err "vorn: play: --external $media/no-such.srt: cannot open $media/no-such.srt"

run play "$media/av.mkv" --subs --select subtitle2=0
expect_status 1
expect_err "vorn: play: --select subtitle2=0: stream 0 is not a subtitle stream"

run play "$media/av.mkv" --external "$media/cues.srt"
expect_usage_error
expect_err "--external needs --subs"

run play "$media/av.mkv" --subs --lang eng
expect_usage_error
expect_err "--lang needs --external"

run play "$media/av.mkv" --config '{"general":'
expect_status 2
expect_err "vorn: config: bad config json"

run play "$media/no-such-file.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv: no such file"

run play "$media/av.mkv" --write "$media/av.mkv"
expect_status 1
expect_err "not a directory"

run play
expect_usage_error

run play "$media/av.mkv" --bogus
expect_usage_error

run play --help
expect_status 0
expect_out "usage: vorn play FILE"
expect_out "--streams LIST"
expect_out 'last=S dropped=COUNT'
expect_out "--start TIME"
expect_out "--select LIST"
expect_out "--vf CHAIN"
expect_out "--subs"
expect_out "subtitle2=4"

# ---- seek
# seek_value T KEY: KEY's value on the "seek T: ..." line.
seek_value() {
    sed -n "s/^seek $1: .*$2=\([^ ]*\).*/\1/p" "$work/out"
}

run seek "$media/av.mkv" 1.0 0.5
expect_status 0
expect_out_starts "seek: $media/av.mkv (2.0"
expect_out "accurate seek, frames"
expect_out "seek 1.000: position="
expect_out "seek 0.500: position="
for t in 1.000 0.500; do
    at_least "video time after a seek to $t" "$(seek_value $t video)" $t
    at_least "audio time after a seek to $t" "$(seek_value $t audio)" $t
    # The video stream is the reference: the position is its first frame.
    expect_equal "position ticks after a seek to $t" "$(seek_value $t position_ticks)" "$(seek_value $t video_ticks)"
done
expect_equal "video after 1.0" "$(seek_value 1.000 video)" "1.000"

run seek "$media/av.mkv" 00:01.5 0:00:00.25 -3
expect_status 0
expect_out "seek 1.500: position="
expect_out "seek 0.250: position="
expect_out "seek -3.000: position=0.000 position_ticks=0 video=0.000 video_ticks=0 audio="

# Past the end nothing follows.
run seek "$media/av.mkv" 60
expect_status 0
expect_out "video=end video_ticks=end audio=end audio_ticks=end"

run seek "$media/av.mkv" 1 --fast
expect_status 0
expect_out "fast seek, frames"
expect_equal "position after a fast seek" "$(seek_value 1.000 position_ticks)" "$(seek_value 1.000 video_ticks)"

# Fast seeking switched off in the configuration: the accurate answer.
run seek "$media/av.mkv" 1 --fast --config '{"general":{"fast_seek":false}}'
expect_status 0
expect_equal "video after a fast seek with fast_seek off" "$(seek_value 1.000 video)" "1.000"

# Packets are not dropped up to the target: the demuxer's landing shows.
run seek "$media/av.mkv" 1 --packets
expect_status 0
expect_out "accurate seek, packets"
checks=$((checks + 1))
awk -v v="$(seek_value 1.000 video)" 'BEGIN { exit !(v ~ /^[0-9.]+$/ && v <= 1) }' ||
    fail "first packet after a seek to 1 s should be a key frame at or before it"

run seek "$media/audio.m4a" 0.5
expect_status 0
expect_out "video=none video_ticks=none"
at_least "audio-only position" "$(seek_value 0.500 position)" 0.5

printf '1\n00:00:00,500 --> 00:00:01,000\nonly text\n' >"$work/only.srt"
run seek "$work/only.srt" 1
expect_status 1
expect_err "vorn: seek: no selected stream"

for bad in abc 1e3 1:60 1:60:00 ::1 - 1..5 1:2:3:4 inf; do
    run seek "$media/av.mkv" 1 "$bad"
    expect_usage_error
    expect_err "vorn: seek: bad time '$bad'"
done

run seek "$media/av.mkv"
expect_usage_error

run seek "$media/no-such-file.mkv" 1
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv"

run seek "$media/av.mkv" 1 --config '{"general":'
expect_status 2
expect_err "vorn: config: bad config json"

run seek --help
expect_status 0
expect_out "usage: vorn seek FILE TIME..."
expect_out "--fast"

# ---- subs
# expect_same WHAT FILE: stdout is byte for byte FILE.
expect_same() {
    checks=$((checks + 1))
    cmp -s "$work/out" "$2" || fail "$1: stdout differs from $2 ($(diff "$2" "$work/out" | head -n 6 | tr '\n' '|'))"
}

# FFmpeg's text encoder takes the same text as the tool: the ASS event with
# its override tags removed (its default re-encoding to SRT would turn them
# back into <i> markup). It ends the lines inside a cue with CR LF; the tool
# with LF, as between the cues.
if have_clip subs_text.mkv; then
    ffmpeg -nostdin -v error -i "$media/subs_text.mkv" -map 0:2 -c:s text -f srt - | tr -d '\r' >"$work/srt.want"
    ffmpeg -nostdin -v error -i "$media/subs_text.mkv" -map 0:3 -c:s text -f srt - | tr -d '\r' >"$work/ass.want"
    run subs "$media/subs_text.mkv" --stream 2
    expect_status 0
    expect_same "the SRT track" "$work/srt.want"
    expect_err "stream 2 subtitle: cues=6 first=0.500 last=4.300"

    run subs "$media/subs_text.mkv" --stream 3
    expect_status 0
    expect_same "the ASS track" "$work/ass.want"

    # The same cues from files read by themselves.
    run subs "$media/cues.srt"
    expect_status 0
    expect_same "cues.srt" "$work/srt.want"

    run subs "$media/subs_text.mkv" --external "$media/cues.srt" --lang eng
    expect_status 0
    expect_same "cues.srt as an external track" "$work/srt.want"
    expect_err "stream 4 subtitle: cues=6 first=0.500 last=4.300"

    run subs "$media/subs_text.mkv" --external "$media/cues.ass" --quiet
    expect_status 0
    expect_same "cues.ass as an external track" "$work/srt.want"
    expect_no_err
fi

# The text of the cues: a line break, non-ASCII bytes, markup gone.
run subs "$media/cues.srt" --quiet
expect_status 0
expect_out_starts "1"
expect_out "00:00:01,300 --> 00:00:02,000"
expect_out "Two lines"
expect_out "of text"
expect_out "café ünïcode"
expect_out "italic words"
expect_no_out "<i>"
expect_no_err

# Without --stream the engine's primary choice: the forced track of av.mkv,
# or its default one when forced tracks are not preferred.
run subs "$media/av.mkv"
expect_status 0
expect_out "Forced text"
expect_err "stream 3 subtitle: cues=1"

run subs "$media/av.mkv" --config '{"subtitles":{"auto_select_forced":false}}'
expect_status 0
expect_out 'Hello "quoted" world'
expect_out "00:00:01,000 --> 00:00:01,800"
expect_err "stream 2 subtitle: cues=2"

# --delay moves every cue; one pushed before 0 starts there and keeps its
# length. It replaces the configured default delay.
run subs "$media/cues.srt" --delay 1.5 --quiet
expect_status 0
expect_out_starts "1"
expect_out "00:00:02,000 --> 00:00:02,700"
expect_out "00:00:05,800 --> 00:00:06,400"

run subs "$media/cues.srt" --delay -1 --quiet
expect_status 0
expect_out "00:00:00,000 --> 00:00:00,700"
expect_out "00:00:00,300 --> 00:00:01,000"
expect_out "00:00:03,300 --> 00:00:03,900"

run subs "$media/cues.srt" --delay 00:01:00.250 --quiet
expect_status 0
expect_out "00:01:00,750 --> 00:01:01,450"

run subs "$media/cues.srt" --config '{"subtitles":{"default_delay_ticks":10000000}}' --quiet
expect_status 0
expect_out "00:00:01,500 --> 00:00:02,200"

run subs "$media/cues.srt" --config '{"subtitles":{"default_delay_ticks":10000000}}' --delay 0 --quiet
expect_status 0
expect_out "00:00:00,500 --> 00:00:01,200"

# --min-duration lengthens the shorter cues only (0.7 s stays, 0.6 s grows),
# and wins over --config.
run subs "$media/cues.srt" --min-duration 0.65 --quiet
expect_status 0
expect_out "00:00:00,500 --> 00:00:01,200"
expect_out "00:00:02,900 --> 00:00:03,550"

run subs "$media/cues.srt" --min-duration 2 --config '{"subtitles":{"minimum_duration_ticks":1}}' --quiet
expect_status 0
expect_out "00:00:00,500 --> 00:00:02,500"
expect_out "00:00:04,300 --> 00:00:06,300"

run subs "$media/cues.srt" --config '{"subtitles":{"minimum_duration_ticks":20000000}}' --quiet
expect_status 0
expect_out "00:00:00,500 --> 00:00:02,500"

# Text cues have no pictures: the directory is made and stays empty.
run subs "$media/cues.srt" --images "$work/text_cues" --quiet
expect_status 0
expect_out "00:00:00,500 --> 00:00:01,200"
checks=$((checks + 1))
[ -d "$work/text_cues" ] && [ -z "$(ls "$work/text_cues")" ] || fail "expected an empty $work/text_cues"

# Bitmap cues as one line each.
if have_clip dvbsub.mkv; then
    run subs "$media/dvbsub.mkv"
    expect_status 0
    printf '%s\n' 1 '00:00:01,000 --> 00:00:02,500' '[bitmap 37x9, 4 palette entries]' '' \
        2 '00:00:03,000 --> 00:00:04,000' '[bitmap 64x16, 16 palette entries]' '' \
        3 '00:00:05,000 --> 00:00:35,000' '[bitmap: nothing to show]' '' >"$work/dvb.want"
    expect_same "dvbsub.mkv" "$work/dvb.want"
    expect_err "stream 0 subtitle: cues=3 first=1.000 last=5.000"

    # One paletted PNG per cue that shows something, named by the cue's
    # number; the directory is made.
    run subs "$media/dvbsub.mkv" --images "$work/cues" --quiet
    expect_status 0
    expect_out "[bitmap 37x9, 4 palette entries: $work/cues/cue-0001.png]"
    expect_out "[bitmap 64x16, 16 palette entries: $work/cues/cue-0002.png]"
    expect_out "[bitmap: nothing to show]"
    checks=$((checks + 1))
    [ "$(ls "$work/cues" | tr '\n' ' ')" = "cue-0001.png cue-0002.png " ] ||
        fail "expected cue-0001.png and cue-0002.png in $work/cues, found: $(ls "$work/cues" | tr '\n' ' ')"
    expect_picture "$work/cues/cue-0001.png" png 37x9 pal8
    expect_picture "$work/cues/cue-0002.png" png 64x16 pal8

    : >"$work/not_a_dir"
    run subs "$media/dvbsub.mkv" --images "$work/not_a_dir"
    expect_status 1
    expect_err "vorn: subs: --images $work/not_a_dir: not a directory"

    run subs "$media/dvbsub.mkv" --images "$work/no/such/dir"
    expect_status 1
    expect_err "vorn: subs: --images $work/no/such/dir: No such file or directory"
fi
if have_clip pgs.sup; then
    run subs "$media/av.mkv" --external "$media/pgs.sup" --quiet
    expect_status 0
    expect_out "00:00:01,000 --> "
    expect_out "[bitmap 37x9, 256 palette entries]"
    expect_out "00:00:02,500 --> "
    expect_out "[bitmap: nothing to show]"
    expect_out "[bitmap 64x16, 256 palette entries]"
    checks=$((checks + 1))
    [ "$(grep -c ' --> ' "$work/out")" -eq 4 ] || fail "expected the 4 display sets of pgs.sup"
fi

# A track without a single cue prints nothing, and says so.
printf '1\n00:00:00,500 --> 00:00:01,000\n\n' >"$work/no_text.srt"
run subs "$work/no_text.srt"
expect_status 0
checks=$((checks + 1))
[ ! -s "$work/out" ] || fail "a track without cues prints nothing"
expect_err "stream 0 subtitle: cues=0 first=none last=none"

run subs "$media/av.mkv" --external "$media/empty.srt"
expect_status 1
expect_err "vorn: subs: --external $media/empty.srt: external subtitle: open failed"

run subs "$media/av.mkv" --stream 0
expect_status 1
expect_err "vorn: subs: stream 0 is not a subtitle stream"

run subs "$media/av.mkv" --stream 99
expect_status 1
expect_err "vorn: subs: no stream 99 (the file has 5)"

if have_clip vid_two_subs.mkv; then
    run subs "$media/vid_two_subs.mkv" --stream 7
    expect_status 1
    expect_err "vorn: subs: no stream 7 (the file has 3)"
fi

run subs "$media/av.mkv" --external "$media/no-such.srt"
expect_status 1
expect_err "vorn: subs: --external $media/no-such.srt: cannot open $media/no-such.srt"

run subs "$media/av.mkv" --external "$media/not_subs.wav"
expect_status 1
expect_err "vorn: subs: --external $media/not_subs.wav: no subtitle stream"

run subs "$media/audio.m4a"
expect_status 1
expect_err "vorn: subs: $media/audio.m4a has no subtitle stream"
checks=$((checks + 1))
[ ! -s "$work/out" ] || fail "nothing should reach stdout"

run subs "$media/no-such-file.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv: no such file"

run subs
expect_usage_error

run subs "$media/av.mkv" "$media/cues.srt"
expect_usage_error

run subs "$media/av.mkv" --bogus
expect_usage_error

for bad in x -1 1.5; do
    run subs "$media/av.mkv" --stream "$bad"
    expect_usage_error
    expect_err "bad stream index '$bad'"
done

run subs "$media/av.mkv" --delay 1e3
expect_usage_error
expect_err "bad time '1e3' for --delay"

run subs "$media/av.mkv" --min-duration -1
expect_usage_error
expect_err "--min-duration must not be negative"

run subs "$media/av.mkv" --min-duration abc
expect_usage_error

run subs "$media/av.mkv" --stream 2 --external "$media/cues.srt"
expect_usage_error
expect_err "--stream and --external do not mix"

run subs "$media/av.mkv" --lang eng
expect_usage_error
expect_err "--lang needs --external"

run subs "$media/av.mkv" --config '{"subtitles":'
expect_status 2
expect_err "vorn: config: bad config json"

run subs --help
expect_status 0
expect_out "usage: vorn subs FILE"
expect_out "--external PATH"
expect_out "--min-duration TIME"
expect_out "--images DIR"
expect_out "Exit status: 0 success, 1"

run subs "$media/av.mkv" --images ""
expect_usage_error

# ---- info
run info "$media/av.mkv"
expect_status 0
expect_out_starts '{"format":{"format_name":"matroska,webm"'
checks=$((checks + 1))
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "the document should be one line"

run info "$media/av.mkv" --pretty
expect_status 0
expect_out_starts '{'
expect_out '    "format_name": "matroska,webm",'
expect_out '      "fps": 25.000000,'
expect_out '  "chapters": ['
expect_out '      "title": "Middle \"part\"",'

# Empty arrays stay on one line.
run info "$media/audio.m4a" --pretty
expect_status 0
expect_out '  "chapters": [],'
expect_out '  "video": [],'

# A tag that is not UTF-8 reaches the document as U+FFFD, as ffprobe shows
# it, so strict JSON readers take the document and --pretty prints it; the
# field answer keeps the file's own bytes.
ffmpeg -v error -f lavfi -i sine=d=0.2 -metadata title="$(printf 'caf\351')" -c:a pcm_s16le \
    "$work/latin1.mkv" </dev/null || fail "ffmpeg could not write latin1.mkv"
run info "$work/latin1.mkv" --pretty
expect_status 0
expect_out "$(printf '    "title": "caf\357\277\275",')"
run info "$work/latin1.mkv"
expect_status 0
expect_equal "title as ffprobe shows it" \
    "$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["format"]["title"])' <"$work/out")" \
    "$(ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 "$work/latin1.mkv")"

run info "$media/av.mkv" --field video 0 width
expect_status 0
expect_equal "width of the first video stream" "$(cat "$work/out")" 320

run info "$media/av.mkv" --field audio 0 channel_layout
expect_status 0
expect_equal "layout of the first audio stream" "$(cat "$work/out")" stereo

# What a host needs to show the picture: the display aspect and the
# clockwise turn, in the document and as fields.
if have_clip disp_tag270.mp4 disp_pal43.mp4; then
    run info "$media/disp_tag270.mp4" --field video 0 rotation
    expect_status 0
    expect_equal "turn of a clip with a clockwise display matrix" "$(cat "$work/out")" 90

    run info "$media/disp_tag270.mp4" --pretty
    expect_status 0
    expect_out '      "dar": "4:3",'
    expect_out '      "rotation": 90,'

    run info "$media/disp_pal43.mp4" --field video 0 dar
    expect_status 0
    expect_equal "display aspect of 720x576 at 16:15" "$(cat "$work/out")" 4:3

    run info "$media/disp_pal43.mp4" --field audio 0 rotation
    expect_status 0
    checks=$((checks + 1))
    [ "$(cat "$work/out")" = "" ] || fail "a clip without audio should give an empty line"
fi

# No such stream: the engine's empty answer, not a failure.
run info "$media/av.mkv" --field video 5 width
expect_status 0
checks=$((checks + 1))
[ "$(cat "$work/out")" = "" ] || fail "a missing stream should give an empty line"

run info "$media/av.mkv" --chapters
expect_status 0
expect_out "chapters: 3"
expect_out 'title="Opening"'
expect_out 'title="Middle \"part\""'
expect_out 'title="End"'

run info "$media/av.mkv" --attachments
expect_status 0
expect_out 'attachment 0: filename="note.txt" mimetype="text/plain"'

run info
expect_usage_error

run info "$media/av.mkv" extra
expect_usage_error

run info "$media/av.mkv" --field video 0
expect_usage_error

run info "$media/av.mkv" --field picture 0 width
expect_usage_error
expect_err "unknown stream kind 'picture'"

run info "$media/av.mkv" --field video one width
expect_usage_error

run info "$media/av.mkv" --field video 0 width --pretty
expect_usage_error

run info "$media/av.mkv" --bogus
expect_usage_error

run info "$media/no-such-file.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv"

run info --help
expect_status 0
expect_out "usage: vorn info FILE [--pretty]"
expect_out "--field KIND N NAME"

# ---- grab
run grab "$media/av.mkv" 1.5 "$work/grab.png"
expect_status 0
expect_out "grab 1.500: $work/grab.png"
expect_no_err
expect_picture "$work/grab.png" png 320x240

run grab "$media/av.mkv" 00:00:00.500 "$work/grab.bmp"
expect_status 0
expect_out "grab 0.500: $work/grab.bmp"
expect_picture "$work/grab.bmp" bmp 320x240

run grab "$media/av.mkv" 1 "$work/grab_fast.PNG" --fast
expect_status 0
expect_picture "$work/grab_fast.PNG" png 320x240

# The picture replaces a file of that name.
printf 'old\n' >"$work/grab_old.png"
run grab "$media/av.mkv" 0 "$work/grab_old.png"
expect_status 0
expect_picture "$work/grab_old.png" png 320x240

# Past the last frame: no picture, and no file.
run grab "$media/av.mkv" 30 "$work/grab_past.png"
expect_status 1
expect_err "vorn: grab: no frame at 30.000"
expect_no_file "$work/grab_past.png"

run grab "$media/audio.m4a" 0.5 "$work/grab_audio.png"
expect_status 1
expect_err "vorn: grab: $media/audio.m4a has no video stream"
expect_no_file "$work/grab_audio.png"

run grab "$media/av.mkv" 0.5 "$work/no-such-dir/grab.png"
expect_status 1
expect_err "vorn: grab: cannot write $work/no-such-dir/grab.png"

run grab "$media/no-such-file.mkv" 0.5 "$work/grab_none.png"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv: no such file"

run grab "$media/av.mkv" 1e3 "$work/grab_bad.png"
expect_usage_error
expect_err "bad time '1e3'"

run grab "$media/av.mkv" 0.5 "$work/grab.jpg"
expect_usage_error
expect_err "OUT must end in .png or .bmp"
expect_no_file "$work/grab.jpg"

run grab "$media/av.mkv" 0.5
expect_usage_error
expect_err "vorn: grab: missing OUT ("

run grab "$media/av.mkv"
expect_usage_error
expect_err "vorn: grab: missing TIME and OUT ("

run grab "$media/av.mkv" 0.5 "$work/a.png" "$work/b.png"
expect_usage_error

run grab "$media/av.mkv" 0.5 "$work/grab_cfg.png" --config '{"video":'
expect_status 2
expect_err "vorn: config: bad config json"

run grab --help
expect_status 0
expect_out "usage: vorn grab FILE TIME OUT.png|OUT.bmp"
expect_out "--fast"

# ---- framemd5
# hashes FILE: the size and hash columns of a framemd5 report.
hashes() { grep -v '^#' "$1" | awk -F', *' '{ print $5, $6 }'; }
# expect_hashes WHAT FILE: the report on stdout has FILE's size and hash
# columns, frame for frame.
expect_hashes() {
    checks=$((checks + 1))
    hashes "$work/out" >"$work/md5.got"
    hashes "$2" >"$work/md5.want"
    if [ ! -s "$work/md5.want" ] || ! cmp -s "$work/md5.got" "$work/md5.want"; then
        fail "$1: size and hash columns differ from ffmpeg's ($(diff "$work/md5.want" "$work/md5.got" | head -n 4 | tr '\n' '|'))"
    fi
}
if have_clip h264.mp4; then
    ffmpeg -nostdin -v error -i "$media/h264.mp4" -map 0:v:0 -f framemd5 - >"$work/h264.md5"
    run framemd5 "$media/h264.mp4"
    expect_status 0
    expect_out_starts "#format: frame checksums"
    expect_out "#version: 2"
    expect_hashes "h264.mp4" "$work/h264.md5"
    checks=$((checks + 1))
    [ "$(grep -vc '^#' "$work/out")" -eq 50 ] || fail "expected 50 frames"

    ffmpeg -nostdin -v error -i "$media/h264.mp4" -map 0:v -pix_fmt gray -sws_flags bilinear -f framemd5 - \
        >"$work/h264_gray.md5"
    run framemd5 "$media/h264.mp4" --pix-fmt gray
    expect_status 0
    expect_hashes "h264.mp4 as gray" "$work/h264_gray.md5"

    run framemd5 "$media/h264.mp4" --stream 0
    expect_status 0
    expect_hashes "h264.mp4 stream 0" "$work/h264.md5"

    run framemd5 "$media/h264.mp4" --stream 1
    expect_status 1
    expect_err "vorn: framemd5: stream 1 is not a video stream"
fi

run framemd5 "$media/av.mkv" --stream 9
expect_status 1
expect_err "vorn: framemd5: stream 9 is not a video stream"

run framemd5 "$media/audio.m4a"
expect_status 1
expect_err "vorn: framemd5: $media/audio.m4a has no video stream"
checks=$((checks + 1))
[ ! -s "$work/out" ] || fail "nothing should reach stdout"

run framemd5 "$media/av.mkv" --pix-fmt nosuchformat
expect_usage_error
expect_err "unknown pixel format 'nosuchformat'"

run framemd5 "$media/av.mkv" --stream x
expect_usage_error

run framemd5 "$media/no-such-file.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv"

run framemd5
expect_usage_error

run framemd5 --help
expect_status 0
expect_out "usage: vorn framemd5 FILE"
expect_out "--pix-fmt NAME"

# ---- combine
# streams FILE: "INDEX,TYPE,CODEC" a line, as ffprobe reads them.
streams() { ffprobe -v error -show_entries stream=index,codec_type,codec_name -of csv=p=0 "$1" | tr '\n' ' '; }
if have_clip h264.mp4; then
    # The audio of audio.m4a (44.1 kHz mono), not that of h264.mp4 (48 kHz).
    run combine "$media/audio.m4a" "$media/h264.mp4" "$work/combined.mkv"
    expect_status 0
    expect_out "combine: audio $media/audio.m4a + video $media/h264.mp4 -> $work/combined.mkv"
    expect_out "done: "
    expect_no_err
    checks=$((checks + 1))
    got=$(streams "$work/combined.mkv")
    [ "$got" = "0,h264,video 1,aac,audio " ] || fail "combined.mkv has streams '$got'"
    checks=$((checks + 1))
    rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$work/combined.mkv")
    [ "$rate" = 44100 ] || fail "the audio of combined.mkv is at $rate Hz, not audio.m4a's 44100"

    run combine "$media/h264.mp4" "$media/av.mkv" "$work/combined.out" --format mp4
    expect_status 0
    checks=$((checks + 1))
    got=$(ffprobe -v error -show_entries format=format_name -of csv=p=0 "$work/combined.out")
    case $got in *mp4*) ;; *) fail "combined.out is '$got', not MP4" ;; esac

    # Combining opens its inputs outside any engine; FFmpeg is as quiet there
    # (av.mkv's attachment makes FFmpeg warn at every open).
    run combine "$media/av.mkv" "$media/av.mkv" "$work/combined_quiet.mkv"
    expect_status 0
    expect_no_err

    # Audio first: a video file in the audio place has no audio to give.
    run combine "$media/big.mkv" "$media/h264.mp4" "$work/combined_x.mkv"
    expect_status 1
    expect_err "vorn: combine: no audio stream in $media/big.mkv"

    run combine "$media/h264.mp4" "$media/audio.m4a" "$work/combined_x.mkv"
    expect_status 1
    expect_err "vorn: combine: no video stream in $media/audio.m4a"

    run combine "$media/audio.m4a" "$media/h264.mp4" "$work/combined.nosuchext"
    expect_status 1
    expect_err "vorn: combine: FFmpeg has no muxer for $work/combined.nosuchext"

    run combine "$media/audio.m4a" "$media/h264.mp4" "$work/combined_y.mkv" --format nosuchmuxer
    expect_status 1
    expect_err "vorn: combine: FFmpeg has no muxer 'nosuchmuxer'"
    expect_no_file "$work/combined_y.mkv"

    # A muxer of one stream cannot take two: nothing is left behind.
    run combine "$media/audio.m4a" "$media/h264.mp4" "$work/combined.wav"
    expect_status 1
    expect_err "vorn: combine: FFmpeg has no muxer for $work/combined.wav, or it cannot hold these streams"
    expect_no_file "$work/combined.wav"

    run combine "$media/audio.m4a" "$media/h264.mp4" "$work/no-such-dir/combined.mkv"
    expect_status 1
    expect_err "vorn: combine: cannot write $work/no-such-dir/combined.mkv"

    # Never over an input (a copy stands in for it, should the check fail).
    cp "$media/audio.m4a" "$work/audio_copy.m4a"
    run combine "$work/audio_copy.m4a" "$media/h264.mp4" "$work/audio_copy.m4a"
    expect_usage_error
    expect_err "is the input $work/audio_copy.m4a"
    checks=$((checks + 1))
    cmp -s "$media/audio.m4a" "$work/audio_copy.m4a" || fail "the input was written over"
fi

run combine "$media/no-such-file.m4a" "$media/av.mkv" "$work/combined_z.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.m4a: no such file"

run combine "$media/audio.m4a" "$media/av.mkv"
expect_usage_error
expect_err "vorn: combine: missing OUT_FILE ("

run combine
expect_usage_error
expect_err "vorn: combine: missing AUDIO_FILE, VIDEO_FILE and OUT_FILE ("

run combine "$media/audio.m4a" "$media/av.mkv" "$work/c.mkv" --format ""
expect_usage_error

run combine --help
expect_status 0
expect_out "usage: vorn combine AUDIO_FILE VIDEO_FILE OUT_FILE"
expect_out "--format NAME"

# ---- thumbs
# Tiles at (i + 0.5) / 16 of 2.021 s, row by row; 317 px wide in 1280, the
# height by the 4:3 picture.
run thumbs "$media/av.mkv" "$work/thumbs.png"
expect_status 0
expect_no_err
checks=$((checks + 1))
[ "$(grep -c '^tile ' "$work/out")" -eq 16 ] || fail "expected 16 tile lines"
expect_out_starts "tile 0 0 0.063"
expect_out "tile 0 3 0.442"
expect_out "tile 3 3 1.958"
expect_out "thumbs: 4x4 tiles of 317x238 -> $work/thumbs.png (1280x962)"
expect_picture "$work/thumbs.png" png 1280x962

run thumbs "$media/av.mkv" "$work/thumbs_small.png" --grid 3x2 --width 640
expect_status 0
checks=$((checks + 1))
[ "$(grep -c '^tile ' "$work/out")" -eq 6 ] || fail "expected 6 tile lines"
expect_out "tile 1 2 1.853"
expect_out "thumbs: 3x2 tiles of 210x158 -> $work/thumbs_small.png (640x322)"
expect_picture "$work/thumbs_small.png" png 640x322

run thumbs "$media/av.mkv" "$work/thumbs_one.png" --grid 1x1 --width 100
expect_status 0
expect_out "tile 0 0 1.010"
expect_out "thumbs: 1x1 tiles of 96x72 -> $work/thumbs_one.png (100x76)"
expect_picture "$work/thumbs_one.png" png 100x76

run thumbs "$media/audio.m4a" "$work/thumbs_audio.png"
expect_status 1
expect_err "vorn: thumbs: $media/audio.m4a has no video stream"
expect_no_file "$work/thumbs_audio.png"

run thumbs "$media/av.mkv" "$work/no-such-dir/thumbs.png"
expect_status 1
expect_err "vorn: thumbs: cannot write $work/no-such-dir/thumbs.png: No such file or directory"

run thumbs "$media/no-such-file.mkv" "$work/thumbs_none.png"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv"

for bad in 4 4x 0x4 65x1 4x4x4 ax4; do
    run thumbs "$media/av.mkv" "$work/thumbs_bad.png" --grid "$bad"
    expect_usage_error
    expect_err "bad grid '$bad'"
done

run thumbs "$media/av.mkv" "$work/thumbs_bad.png" --width 0
expect_usage_error

run thumbs "$media/av.mkv" "$work/thumbs_bad.png" --grid 10x1 --width 100
expect_usage_error
expect_err "leaves tiles narrower than 8 pixels"

run thumbs "$media/av.mkv" "$work/thumbs.bmp"
expect_usage_error
expect_err "OUT must end in .png"
expect_no_file "$work/thumbs_bad.png"

run thumbs "$media/av.mkv"
expect_usage_error

run thumbs --help
expect_status 0
expect_out "usage: vorn thumbs FILE OUT.png"
expect_out "--grid COLSxROWS"

# The labels show tenths of a second, cut as a clock shows them: two tiles
# 1.01 s apart on a 2 s clip read 0.5 and 1.5, not 00:00:00 and 00:00:01.
# Closer than a tenth, they show milliseconds.
run thumbs "$media/av.mkv" "$work/thumbs_labels.png" --grid 2x1 --width 400
expect_status 0
expect_out "tile 0 0 0.505 00:00:00.5"
expect_out "tile 0 1 1.516 00:00:01.5"

run thumbs "$media/av.mkv" "$work/thumbs_labels_ms.png" --grid 32x1 --width 1000
expect_status 0
expect_out "tile 0 0 0.032 00:00:00.032"
expect_out "tile 0 31 1.989 00:00:01.989"

# A tile exactly the picture's size is the grab itself: the tool's PNG
# holds the pixels of the engine's own picture of the same frame (above
# the label), and FFmpeg reads it with every chunk checksum checked.
run thumbs "$media/av.mkv" "$work/thumbs_exact.png" --grid 1x1 --width 324
expect_status 0
expect_out "thumbs: 1x1 tiles of 320x240 -> $work/thumbs_exact.png (324x244)"
"$vorn" grab "$media/av.mkv" 1.010 "$work/thumbs_exact_grab.png" >/dev/null 2>&1
checks=$((checks + 1))
sheet_md5=$(ffmpeg -nostdin -v error -err_detect crccheck+explode -i "$work/thumbs_exact.png" \
    -vf crop=320:200:2:2 -pix_fmt rgb24 -f md5 - 2>&1)
grab_md5=$(ffmpeg -nostdin -v error -i "$work/thumbs_exact_grab.png" -vf crop=320:200:0:0 -pix_fmt rgb24 \
    -f md5 - 2>&1)
case $sheet_md5 in
    MD5=*) [ "$sheet_md5" = "$grab_md5" ] || fail "the 320x240 tile differs from the grab ($sheet_md5, $grab_md5)" ;;
    *) fail "ffmpeg cannot read $work/thumbs_exact.png: $sheet_md5" ;;
esac

# ---- log
# FFmpeg's own log lines.
# FFmpeg warns that the attachment stream of av.mkv has no codec parameters;
# the tool lets only FFmpeg's errors through unless asked.
run open "$media/av.mkv"
expect_status 0
expect_no_err

run info "$media/av.mkv"
expect_status 0
expect_no_err

run play "$media/av.mkv" --quiet
expect_status 0
expect_no_err

run open "$media/av.mkv" --verbose
expect_status 0
expect_out "streams: 5"
expect_err "Could not find codec parameters for stream 4 (Attachment"

run info "$media/av.mkv" --verbose --pretty
expect_status 0
expect_err "Could not find codec parameters for stream 4 (Attachment"

run version --verbose
expect_status 0
expect_out "1.0.0"

run codecs --verbose h264
expect_status 0

run version --verbose=1
expect_usage_error
expect_err "option --verbose takes no value"

# VORN_FFMPEG_LOG is the library's: FFmpeg's level names or a number set the
# level, anything else leaves FFmpeg as it is (info, with --verbose). A level
# the user set wins over the tool's own default of errors only.
# run_log VALUE ARGS...: run with VORN_FFMPEG_LOG=VALUE ("-" for unset).
run_log() {
    value=$1
    shift
    cmdline="$* (VORN_FFMPEG_LOG=$value)"
    status=0
    if [ "$value" = - ]; then
        env -u VORN_FFMPEG_LOG "$vorn" "$@" >"$work/out" 2>"$work/err" || status=$?
    else
        env VORN_FFMPEG_LOG="$value" "$vorn" "$@" >"$work/out" 2>"$work/err" || status=$?
    fi
}
for value in quiet panic fatal error -8 16; do
    run_log "$value" open "$media/av.mkv" --verbose
    expect_status 0
    expect_no_err
done
for value in warning info verbose debug 24 32 - loud " 16" 16x "" +; do
    run_log "$value" open "$media/av.mkv" --verbose
    expect_status 0
    expect_err "Could not find codec parameters for stream 4 (Attachment"
done
run_log - open "$media/av.mkv"
expect_status 0
expect_no_err

run_log info open "$media/av.mkv"
expect_status 0
expect_err "Could not find codec parameters for stream 4 (Attachment"

for sub in help version config open info codecs play seek subs grab thumbs framemd5 combine; do
    run "$sub" --help
    expect_status 0
    expect_out "  --verbose"
done

# ---- help
# Help, bad command lines, and inputs from strangers.
run --help
expect_status 0
expect_out "usage: vorn"
for sub in version config open info codecs play seek subs grab thumbs framemd5 combine; do
    expect_out "  $sub "
done
expect_out "Every subcommand takes --verbose"

run help
expect_status 0
expect_out "usage: vorn"

run help open
expect_status 0
expect_out "usage: vorn open FILE"

run open --help
expect_status 0
expect_out "--config JSON"

run config --help
expect_status 0
expect_out "--pretty"

run help nosuch
expect_usage_error

run nosuchcommand
expect_usage_error

run --bogus
expect_usage_error

run
expect_usage_error

# Uploads from strangers: a playlist in user B's folder reaching user A's
# file, a sibling it may reach, and --untrusted on every subcommand.
mkdir -p "$work/userA" "$work/userB"
cp "$media/av.mkv" "$work/userA/secret.mkv"
cp "$media/av.mkv" "$work/userB/sib.mkv"
ffmpeg -v error -y -i "$media/av.mkv" -map 0:v -c:v libx264 -preset ultrafast -f mpegts "$work/userA/secret.ts"
cp "$work/userA/secret.ts" "$work/userB/sib.ts"
playlist() {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n%s\n#EXT-X-ENDLIST\n' "$1" >"$work/userB/$2"
}
playlist ../userA/secret.ts up.m3u8
playlist "$work/userA/secret.ts" up.jpg
playlist sib.ts sib.m3u8

for f in up.m3u8 up.jpg; do
    run info "$work/userB/$f"
    expect_status 1
    run grab "$work/userB/$f" 0 "$work/up.png"
    expect_status 1
    expect_no_file "$work/up.png"
done
run info "$work/userB/sib.m3u8"
expect_status 0
expect_out '"format_name":"hls"'
run info --untrusted "$work/userB/sib.m3u8"
expect_status 1
run grab --untrusted "$work/userB/sib.m3u8" 0 "$work/up.png"
expect_status 1
run info --untrusted "$work/userB/sib.mkv"
expect_status 0
expect_out '"format_name":"matroska,webm"'
run grab --untrusted "$work/userB/sib.mkv" 0.5 "$work/sib.png"
expect_status 0
expect_picture "$work/sib.png" png 320x240
run thumbs --untrusted "$work/userB/sib.mkv" "$work/sheet.png"
expect_status 0
run framemd5 --untrusted "$work/userB/sib.mkv"
expect_status 0
run play --untrusted --quiet "$work/userB/sib.mkv"
expect_status 0
run seek --untrusted "$work/userB/sib.mkv" 1
expect_status 0
run subs --untrusted "$work/userB/sib.mkv"
run codecs --untrusted h264
expect_status 0
# The user's keys are applied after the preset.
run config --untrusted '{"general":{"max_streams":5}}'
expect_status 0
expect_out '"max_streams":5'
expect_out '"nested_open":"none"'
# A name that looks like a URL is a file name under --untrusted.
run info --untrusted "concat:$work/userB/sib.mkv|$work/userB/sib.mkv"
expect_status 1
# An output that looks like a URL is a local file: no request leaves.
run combine "$media/av.mkv" "$media/av.mkv" "http://127.0.0.1:9/out.mkv"
expect_status 1
run combine --untrusted "$work/userB/up.m3u8" "$media/av.mkv" "$work/c.mkv"
expect_status 1
expect_no_file "$work/c.mkv"

# ---- end
if [ "$failures" -ne 0 ]; then
    echo "cli_test: $failures of $checks checks failed" >&2
    exit 1
fi
echo "cli_test: all $checks checks passed"
