#!/usr/bin/env bash
# Set-up, build and run in one step:
#   ./build.sh run [kst arguments]   installs what kst needs, builds kst, runs it
#   ./build.sh test                  installs everything, builds everything
#                                    (the app, the tests, the benchmarks),
#                                    runs every test
# JOBS sets how many compilers and tests run at once (default: the cores).
# BUILD_DIR picks the build folder (default: build); extra CMake options go
# in CMAKE_ARGS (for example CMAKE_ARGS=-DKST_SANITIZE=ON).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:-run}
[ $# -gt 0 ] && shift

case "$mode" in
  run) "$here/scripts/deps.sh" run ;;
  test) "$here/scripts/deps.sh" all ;;
  *)
    echo "usage: ./build.sh run [kst arguments] | ./build.sh test" >&2
    exit 2
    ;;
esac

build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# Paths under the checkout count as relative to it in ccache's keys, so a
# clone in another folder (CI's) reuses what this one compiled.
export CCACHE_BASEDIR=$here

"$here/scripts/configure.sh" "$mode" "$build"

case "$mode" in
  run)
    cmake --build "$build" -j "$jobs" --target kst
    exec "$build/kst" "$@"
    ;;
  test)
    cmake --build "$build" -j "$jobs"
    CTEST_JOBS=$jobs exec "$here/scripts/ctest.sh" "$build" --timeout 300
    ;;
esac
