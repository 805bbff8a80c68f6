#!/usr/bin/env bash
# Configures a build folder as ./build.sh needs it:
#   scripts/configure.sh run <build folder>    kst alone, without the app,
#                                              the tests and the benchmarks,
#                                              whose packages the run set of
#                                              scripts/deps.sh leaves out
#   scripts/configure.sh test <build folder>   everything
# Both compile kst's own files alike: a unity build (a few files as one
# source, a third of the cost of compiling each alone; CI's clang build
# compiles each alone, so a missing #include still fails there), through
# ccache wherever it is installed. So `./build.sh test` after
# `./build.sh run` reuses every object the first compiled, and a folder
# made before ccache was installed goes through it from then on. A folder
# configured with everything keeps it. CMAKE_ARGS (extra CMake options,
# several words) is passed at every call.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=$1
build=$2
case "$mode" in
  run | test) ;;
  *) echo "usage: scripts/configure.sh run|test <build folder>" >&2; exit 2 ;;
esac

cache=$build/CMakeCache.txt
everything=(-DKST_APP=ON -DKST_TESTS=ON -DKST_BENCH=ON)
args=()
if [ ! -f "$cache" ]; then
  args=(-G Ninja -DCMAKE_UNITY_BUILD=ON)
  if [ "$mode" = test ]; then
    args+=("${everything[@]}")
  else
    args+=(-DKST_APP=OFF -DKST_TESTS=OFF -DKST_BENCH=OFF)
  fi
elif [ "$mode" = test ] && grep -q '^KST_TESTS:BOOL=OFF$' "$cache"; then
  args=("${everything[@]}")
fi
if command -v ccache >/dev/null 2>&1 &&
   ! grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=.*ccache' "$cache" 2>/dev/null
then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2206  # CMAKE_ARGS holds several words
args+=(${CMAKE_ARGS:-})
if [ ${#args[@]} -gt 0 ]; then
  cmake -S "$here" -B "$build" "${args[@]}" >/dev/null
fi
