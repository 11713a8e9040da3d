#!/bin/sh
# Uses the build the way a host project and a user would:
#  - installed into a scratch prefix, then moved: the installed programs find
#    the installed library by themselves (no LD_LIBRARY_PATH), pkg-config
#    gives a C program its flags, find_package(vorn) serves a CMake project;
#  - the build tree itself as a CMake package (-Dvorn_DIR=BUILD);
#  - a Release build of the library, the tool and the example loop in a
#    fresh tree with the default options: VORN_WERROR stays off, and not a
#    warning (the optimiser's false positives appear at -O2 and up only).
#   install_test.sh BUILD SOURCE CLIP
set -eu
build=$1 src=$2 clip=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Whatever the caller's environment: the programs must find their library.
unset LD_LIBRARY_PATH

# Moved after the install, so nothing may depend on the prefix's name.
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}

# The installed library must be the one loaded, not one left on the system
# by an earlier `make install`.
uses_library_in() {  # PROGRAM DIR
  ldd "$1" | grep -F "libvorn.so.1 => $2/" >/dev/null ||
    { echo "$1 does not load libvorn.so.1 from $2:"; ldd "$1"; exit 1; }
}
"$prefix/bin/vorn" version >/dev/null || { echo "the installed vorn does not start"; exit 1; }
uses_library_in "$prefix/bin/vorn" "$prefix"
if [ -e "$prefix/bin/vorn-player" ]; then uses_library_in "$prefix/bin/vorn-player" "$prefix"; fi

# pkg-config: the flags of the moved prefix (vorn.pc is relative to itself).
# Such a program carries no run path; LD_LIBRARY_PATH is its host's to set.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$src/examples/open_file.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vorn) -o "$work/open_file"
LD_LIBRARY_PATH=$libdir "$work/open_file" "$clip" | grep -q "streams=5" ||
  { echo "the pkg-config example gave no stream count"; exit 1; }
# ... or, with the run path the README shows beside the command, none.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$src/examples/open_file.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vorn) \
  -Wl,-rpath,"$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=libdir vorn)" -o "$work/open_file_rpath"
"$work/open_file_rpath" "$clip" | grep -q "streams=5" ||
  { echo "the pkg-config example with its run path does not run"; exit 1; }
uses_library_in "$work/open_file_rpath" "$prefix"

# `make install PREFIX=DIR` installs into DIR. Only its install command is
# run: the recipe's configure step would re-set this tree's build type.
make_install=$(make -s -n -C "$src" install BUILD="$build" PREFIX="$work/made" | grep '^cmake --install ') ||
  { echo "make install has no cmake --install step"; exit 1; }
eval "$make_install" >/dev/null
"$work/made/bin/vorn" version >/dev/null || { echo "make install PREFIX=$work/made did not install there"; exit 1; }
uses_library_in "$work/made/bin/vorn" "$work/made"

# One host project, configured against the moved prefix and against the
# build tree. CMake gives its programs a run path to the library it found.
mkdir -p "$work/proj"
cat > "$work/proj/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(vorn 1.0 REQUIRED)
add_executable(host open_file.c)
target_link_libraries(host PRIVATE vorn::vorn)
CM
cp "$src/examples/open_file.c" "$work/proj/open_file.c"
host_against() {  # NAME DIR-OF-LIBVORN CMAKE-ARGUMENT
  if ! { cmake -S "$work/proj" -B "$work/host-$1" "$3" && cmake --build "$work/host-$1"; } >"$work/host-$1.log" 2>&1
  then
    cat "$work/host-$1.log"; echo "the host project does not build against the $1"; exit 1
  fi
  "$work/host-$1/host" "$clip" | grep -q "streams=5" || { echo "the host built against the $1 fails"; exit 1; }
  uses_library_in "$work/host-$1/host" "$2"
}
host_against prefix "$prefix" -DCMAKE_PREFIX_PATH="$prefix"
host_against build-tree "$build" -Dvorn_DIR="$build"

# A user's Release build.
release=$work/release
cmake -S "$src" -B "$release" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; echo "the Release build does not configure"; exit 1; }
grep -q '^VORN_WERROR:BOOL=OFF$' "$release/CMakeCache.txt" ||
  { echo "VORN_WERROR is on by default"; exit 1; }
cmake --build "$release" -j"$(nproc)" --target vorn_cli play_loop >>"$work/release.log" 2>&1 ||
  { tail -n 60 "$work/release.log"; echo "the Release build fails"; exit 1; }
if grep -q 'warning:' "$work/release.log"; then
  grep -A 8 'warning:' "$work/release.log" | head -n 60
  echo "the Release build warns"
  exit 1
fi
"$release/vorn" version >/dev/null || { echo "the Release vorn does not start"; exit 1; }
echo "installed interface ok"
