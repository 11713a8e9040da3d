#!/bin/sh
# Runs the libFuzzer builds of the fuzz targets, one after the other, each for
# SECONDS seconds of wall time with WORKERS processes (libFuzzer's fork mode:
# a crash, timeout or out-of-memory is saved and fuzzing goes on).
#
# Usage: run_fuzzers.sh BUILD SECONDS WORKERS TARGET...
#   BUILD   a tree configured with VORN_LIBFUZZER=ON (and VORN_SANITIZE=ON),
#           where <target>_libfuzzer are built
#
# Everything it writes stays in BUILD: the test media and seeds
# (BUILD/test-media, BUILD/fuzz-seeds), the corpus each target grows
# (BUILD/fuzz-corpus/<target>, the first corpus directory, so new entries
# never land in the source tree), the inputs that failed
# (BUILD/fuzz-artifacts/<target>/) and the logs (BUILD/fuzz-logs). A failing
# input worth keeping is minimized (-minimize_crash=1) and committed under
# fuzz/corpus/<target>/ by hand, once its bug is fixed.
set -eu
build=${1:?usage: run_fuzzers.sh BUILD SECONDS WORKERS TARGET...}
seconds=${2:?}
workers=${3:?}
shift 3
src=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$(pwd)/$build ;; esac

# The test media of another tree may be used ($VORN_TEST_MEDIA); else it is
# made here, with the bitmap subtitle clips when their program was built.
media=${VORN_TEST_MEDIA:-$build/test-media}
seeds=$build/fuzz-seeds
prog=$build/tests/make_bitmap_subs
[ -x "$prog" ] || prog=
[ -n "${VORN_TEST_MEDIA:-}" ] || sh "$src/tests/make_media.sh" "$media" $prog
sh "$src/fuzz/make_seeds.sh" "$seeds" "$media"
sh "$src/fuzz/make_config_seeds.sh" "$seeds/config"
sh "$src/fuzz/make_playlist_seeds.sh" "$seeds/playlist"

export VORN_FUZZ_BASE=$seeds/base.mkv
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# FFmpeg's own leaks, which the engine cannot free (see the file).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$src/fuzz/lsan.supp}
mkdir -p "$build/fuzz-logs"

summary=
for target in "$@"; do
  name=${target#fuzz_}
  bin=$build/${target}_libfuzzer
  [ -x "$bin" ] || { echo "$bin is not built" >&2; exit 1; }
  corpus=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  # Every seed directory that exists: the generated seeds, the committed
  # corpus (hand-made inputs and past crashes).
  dirs=
  for d in "$seeds/$name" "$src/fuzz/corpus/$name"; do [ -d "$d" ] && dirs="$dirs $d"; done
  # The size caps of the targets: inputs past them only cost time.
  case $name in
    open_io) max_len=524291 ;;
    alloc_fail) max_len=524295 ;;
    subtitle_io) max_len=65537 ;;
    config) max_len=65536 ;;
    image) max_len=4096 ;;
    playlist) max_len=4097 ;;
    *) max_len=4096 ;;
  esac
  log=$build/fuzz-logs/$target.log
  echo "== $target: $seconds s, $workers workers, log $log"
  start=$(date +%s)
  # shellcheck disable=SC2086  # the directory list is split on purpose
  "$bin" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len="$max_len" \
    -artifact_prefix="$artifacts/" "$corpus" $dirs > "$log" 2>&1 || :
  wall=$(( $(date +%s) - start ))
  execs=$(grep -o 'exec/s: [0-9]*\|^#[0-9]*' "$log" | sed -n 's/^#//p' | tail -n 1)
  crashes=$(find "$artifacts" -name 'crash-*' | wc -l)
  timeouts=$(find "$artifacts" -name 'timeout-*' | wc -l)
  ooms=$(find "$artifacts" -name 'oom-*' | wc -l)
  line="$target: ${execs:-0} executions, ~$((wall * workers)) CPU-s ($wall s x $workers), corpus $(ls "$corpus" | wc -l), crashes $crashes, timeouts $timeouts, ooms $ooms"
  echo "$line"
  summary="$summary$line
"
done
echo "== summary"
printf %s "$summary"
