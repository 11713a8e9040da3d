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

# ---- help and bad command lines
run --help
expect_status 0
expect_out "usage: vorn"
for sub in version config open codecs; do
    expect_out "  $sub "
done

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
