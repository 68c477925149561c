#!/bin/sh
# The deploy archive as it ships: the board's programs from a cross build of
# their own (no tests), linked statically, then stripped and archived by
# dist-archive.sh and checked by check-archive.sh. ARCH is armhf or armel;
# further words go to CMake's configure (-DBOARD_WERROR=ON, ...).
#   deploy/build-archive.sh ARCH BUILD ARCHIVE [JOBS [CMAKE_ARG...]]
set -eu
[ $# -ge 3 ] || { echo "usage: $0 ARCH BUILD ARCHIVE [JOBS [CMAKE_ARG...]]" >&2; exit 2; }
arch=$1 build=$2 archive=$3 jobs=${4:-4}
shift $(($# < 4 ? $# : 4))
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
toolchain=$src/cmake/$arch-toolchain.cmake
[ -f "$toolchain" ] || { echo "build-archive: no toolchain for '$arch' (armhf or armel)" >&2; exit 2; }
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBOARD_STATIC=ON -DBOARD_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j"$jobs" --target board_programs >/dev/null
mkdir -p "$(dirname "$archive")"
"$here/dist-archive.sh" "$build" "$archive"
"$here/check-archive.sh" "$archive" "$arch"
