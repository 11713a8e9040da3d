#!/bin/sh
# Installs the build into a scratch prefix and uses it the way a host
# project would: pkg-config for a C program, find_package(vorn) for CMake.
set -eu
build=$1 src=$2 clip=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
export PKG_CONFIG_PATH="$libdir/pkgconfig" LD_LIBRARY_PATH="$libdir"

# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$src/examples/open_file.c" $(pkg-config --cflags --libs vorn) \
  -o "$prefix/open_file"
"$prefix/open_file" "$clip" | grep -q "streams=5" || { echo "example gave no stream count"; exit 1; }

mkdir -p "$prefix/proj"
cat > "$prefix/proj/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(vorn 1.0 REQUIRED)
add_executable(host ../open_file.c)
target_link_libraries(host PRIVATE vorn::vorn)
CM
cp "$src/examples/open_file.c" "$prefix/open_file.c"
mkdir -p "$prefix/proj/b/x"
cmake -S "$prefix/proj" -B "$prefix/proj/b/x" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/proj/b/x" >/dev/null
"$prefix/proj/b/x/host" "$clip" | grep -q "streams=5" || { echo "find_package host failed"; exit 1; }
echo "installed interface ok"
