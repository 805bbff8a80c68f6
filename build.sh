#!/usr/bin/env bash
# Set-up, build and run in one step:
#   ./build.sh run [kst arguments]   installs what is missing, builds, runs kst
#   ./build.sh test                  installs what is missing, builds, runs every test
# BUILD_DIR picks the build folder (default: build); extra CMake options go
# in CMAKE_ARGS (for example CMAKE_ARGS=-DKST_SANITIZE=ON).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:-run}
[ $# -gt 0 ] && shift

"$here/scripts/deps.sh"

build=${BUILD_DIR:-$here/build}
jobs=$(nproc 2>/dev/null || echo 2)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
fi

case "$mode" in
  run)
    cmake --build "$build" -j "$jobs"
    if [ -x "$build/kst" ]; then
      exec "$build/kst" "$@"
    fi
    echo "built everything in $build" >&2
    ;;
  test)
    cmake --build "$build" -j "$jobs"
    cd "$build"
    exec ctest --output-on-failure -j "$jobs" --timeout 300
    ;;
  *)
    echo "usage: ./build.sh run [kst arguments] | ./build.sh test" >&2
    exit 2
    ;;
esac
