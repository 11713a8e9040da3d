#!/bin/sh
# Runs the vorn tool the way a person does and checks exit statuses and the
# output lines scripts rely on.
#
#   sh tests/cli_test.sh PATH_TO_VORN MEDIA_DIR
#
# MEDIA_DIR is what tests/make_media.sh writes (av.mkv, audio.m4a).
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 PATH_TO_VORN MEDIA_DIR" >&2
    exit 2
fi
vorn=$1
media=$2
for f in "$vorn" "$media/av.mkv" "$media/audio.m4a"; do
    if [ ! -e "$f" ]; then
        echo "cli_test: missing $f" >&2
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

# ---- version
run version
expect_status 0
expect_out "1.0.0"

run version extra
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
expect_err "vorn: cannot open $media/no-such-file.mkv: No such file or directory"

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
# expect_equal WHAT GOT WANTED
expect_equal() {
    checks=$((checks + 1))
    [ -n "$2" ] && [ "$2" = "$3" ] || fail "$1 is '$2', expected '$3'"
}

run play "$media/av.mkv" --quiet
expect_status 0
expect_out_starts "stream 0 video: samples="
expect_out "formats=nv12 320x240 first=0.000 last=1.960"
expect_out "formats=s16 2ch 48000Hz first=0.000"
expect_out "total: duration=2.0"
expect_no_out "play:"
checks=$((checks + 1))
[ "$(wc -l <"$work/out")" -eq 3 ] || fail "expected only the summary: two streams and the total"
if command -v ffprobe >/dev/null 2>&1; then
    expect_equal "video samples" "$(summary_value 0 samples)" "$(frames_of v "$media/av.mkv")"
    expect_equal "audio samples" "$(summary_value 1 samples)" "$(frames_of a "$media/av.mkv")"
    # 320x240 NV12 is 115200 bytes a frame.
    expect_equal "video bytes" "$(summary_value 0 bytes)" "$(($(frames_of v "$media/av.mkv") * 115200))"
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
if command -v ffprobe >/dev/null 2>&1; then
    expect_equal "audio.m4a samples" "$(summary_value 0 samples)" "$(frames_of a "$media/audio.m4a")"
fi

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
if command -v ffprobe >/dev/null 2>&1; then
    expect_equal "WAV stream" \
        "$(ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 "$work/frames/stream1.wav")" \
        "pcm_s16le,48000,2"
    expect_equal "WAV size" "$(wc -c <"$work/frames/stream1.wav" | tr -d ' ')" "$(($(summary_value 1 bytes) + 44))"
fi

run play "$media/av.mkv" --packets --quiet --write "$work/packets"
expect_status 0
expect_out "stream 0 video: samples="
expect_out "formats=h264 packets"
expect_out "formats=aac packets"
expect_err "vorn: play: stream 1: aac packets are not written"
if command -v ffprobe >/dev/null 2>&1; then
    expect_equal "video packets" "$(summary_value 0 samples)" "$(packets_of v "$media/av.mkv")"
    expect_equal "audio packets" "$(summary_value 1 samples)" "$(packets_of a "$media/av.mkv")"
    # The start-code stream decodes on its own, to every frame of the source.
    expect_equal "frames of stream0.h264" "$(frames_of v "$work/packets/stream0.h264")" \
        "$(frames_of v "$media/av.mkv")"
    expect_equal "bytes of stream0.h264" "$(wc -c <"$work/packets/stream0.h264" | tr -d ' ')" \
        "$(summary_value 0 bytes)"
fi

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
    first=$(ffprobe -v error -select_streams "$1:0" -show_entries stream=start_time -of csv=p=0 "$2")
    ffprobe -v error -select_streams "$1:0" -show_entries frame=best_effort_timestamp_time -of csv=p=0 "$2" |
        awk -F, -v t="$3" -v s="$first" '$1 != "N/A" && $1 - s >= t - 0.00000005 { n++ } END { print n + 0 }'
}
# at_least WHAT VALUE MIN: VALUE (seconds) is a number and not below MIN.
at_least() {
    checks=$((checks + 1))
    awk -v v="$2" -v m="$3" 'BEGIN { exit !(v ~ /^-?[0-9.]+$/ && v + 0 >= m + 0) }' ||
        fail "$1 is '$2', expected at least $3"
}

# An accurate start: every frame at or after 1 s, and none before.
run play "$media/av.mkv" --start 1 --quiet
expect_status 0
expect_out "stream 0 video: samples="
expect_out "stream 1 audio: samples="
at_least "first video after --start 1" "$(summary_value 0 first)" 1
at_least "first audio after --start 1" "$(summary_value 1 first)" 1
if command -v ffprobe >/dev/null 2>&1; then
    expect_equal "video samples from 1 s" "$(summary_value 0 samples)" "$(frames_from v "$media/av.mkv" 1)"
    expect_equal "audio samples from 1 s" "$(summary_value 1 samples)" "$(frames_from a "$media/av.mkv" 1)"
fi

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
if command -v ffprobe >/dev/null 2>&1; then
    expect_equal "hflip video samples" "$(summary_value 0 samples)" "$(frames_of v "$media/av.mkv")"
    expect_equal "volume audio samples" "$(summary_value 1 samples)" "$(frames_of a "$media/av.mkv")"
fi

run play "$media/av.mkv" --vf scale=160:120 --quiet
expect_status 0
expect_out "formats=nv12 160x120 first=0.000"

run play "$media/av.mkv" --vf 'no_such_filter=1' --quiet
expect_status 0
expect_out "formats=nv12 320x240 first=0.000 last=1.960"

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

run play "$media/av.mkv" --config '{"general":'
expect_status 2
expect_err "vorn: config: bad config json"

run play "$media/no-such-file.mkv"
expect_status 1
expect_err "vorn: cannot open $media/no-such-file.mkv: No such file or directory"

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
expect_out '"general":{"queue_max_packets":256}'
expect_out "--start TIME"
expect_out "--select LIST"
expect_out "--vf CHAIN"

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

# A tag that is not UTF-8 makes the document something strict JSON readers
# refuse; --pretty says so rather than print half a document.
if command -v ffmpeg >/dev/null 2>&1 &&
    ffmpeg -v error -f lavfi -i sine=d=0.2 -metadata title="$(printf 'caf\351')" -c:a pcm_s16le \
        "$work/latin1.mkv" </dev/null; then
    run info "$work/latin1.mkv" --pretty
    if [ "$status" -ne 0 ]; then
        expect_status 1
        expect_err "vorn: info: --pretty: the engine's JSON is not strict JSON at byte"
        checks=$((checks + 1))
        [ ! -s "$work/out" ] || fail "nothing should reach stdout"
    fi
fi

run info "$media/av.mkv" --field video 0 width
expect_status 0
expect_equal "width of the first video stream" "$(cat "$work/out")" 320

run info "$media/av.mkv" --field audio 0 channel_layout
expect_status 0
expect_equal "layout of the first audio stream" "$(cat "$work/out")" stereo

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

# ---- FFmpeg's log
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

for sub in help version config open info codecs play seek; do
    run "$sub" --help
    expect_status 0
    expect_out "  --verbose"
done

# ---- help and bad command lines
run --help
expect_status 0
expect_out "usage: vorn"
for sub in version config open info codecs play seek; do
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

if [ "$failures" -ne 0 ]; then
    echo "cli_test: $failures of $checks checks failed" >&2
    exit 1
fi
echo "cli_test: all $checks checks passed"
