#!/bin/sh
# Fails when a program depends on FFmpeg's libraries directly: the tool and
# the example hosts reach FFmpeg only through libvorn.
#
#   sh tests/check_needed.sh FILE...
set -eu

if [ $# -eq 0 ]; then
    echo "usage: $0 FILE..." >&2
    exit 2
fi
status=0
for file in "$@"; do
    if ! dynamic=$(readelf -d "$file"); then
        echo "check_needed: readelf cannot read $file" >&2
        status=1
        continue
    fi
    # One line a dependency: "... (NEEDED) Shared library: [libavcodec.so.59]".
    needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    if [ -z "$needed" ]; then
        echo "check_needed: $file has no NEEDED entries (not a dynamic program?)" >&2
        status=1
        continue
    fi
    ffmpeg_libs=$(printf '%s\n' "$needed" | grep -E '^lib(av|sw)' || true)
    if [ -n "$ffmpeg_libs" ]; then
        echo "check_needed: $file needs FFmpeg directly:" $ffmpeg_libs >&2
        status=1
    else
        echo "check_needed: $file:" $needed
    fi
done
exit $status
