# Sourced by the Python benchmarks: $build must hold the staged package and
# ffmpeg must be there to make the clips; makes $cache.
if [ ! -d "$build/python/vorn" ]; then
    echo "run.sh: $build/python/vorn is missing: build the Python package first" >&2
    exit 1
fi
command -v ffmpeg >/dev/null || { echo "run.sh: ffmpeg is not installed" >&2; exit 1; }
mkdir -p "$cache"
