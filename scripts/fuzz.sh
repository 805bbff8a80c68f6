#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for
# the given number of seconds (60 unless said) from its seed corpus, as
# many at once as there are cores (FUZZ_JOBS says otherwise), each in one
# process. New inputs a run finds go to build-fuzz/fuzz/corpus/<target>,
# which later runs start from too; the corpus in the repository is only
# read. A crash, a leak, a timeout or a failed check writes the input to
# build-fuzz/fuzz/artifacts/ and makes the script fail, after every target
# has run.
#
# FUZZ_BUILD names another folder to build them in: one already configured
# with KST_FUZZ on (CI's clang build, which has the tests too) is used as
# it is.
#
# Usage: scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${FUZZ_BUILD:-build-fuzz}

if ! grep -qs '^KST_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DKST_FUZZ=ON \
    -DKST_TESTS=OFF -DKST_BENCH=OFF "${launcher[@]}" >/dev/null
fi

# "<target> <seed corpus>" a line, as the build lists them.
mapfile -t all < "$build/fuzz_targets.txt"
targets=()
for line in "${all[@]}"; do
  [ -n "$line" ] || continue
  name=${line%% *}
  if [ $# -eq 0 ] || [[ " $* " == *" $name "* ]]; then targets+=("$line"); fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no such target: $*" >&2; exit 2; }
cmake --build "$build" -j "$jobs" --target "${targets[@]%% *}"

out=$PWD/$build/fuzz
mkdir -p "$out/logs" "$out/artifacts"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
run() {
  local name=$1 seeds=$2 work=$out/corpus/$1
  mkdir -p "$work"
  local status=0
  "$out/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
    "$work" "$seeds" >"$out/logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$out/logs/$name.status"
}
export -f run
export out seconds
printf '%s\n' "${targets[@]}" |
  xargs -d '\n' -n 1 -P "$jobs" bash -c 'run $1' _

failed=0
for line in "${targets[@]}"; do
  name=${line%% *}
  log=$out/logs/$name.log
  status=$(cat "$out/logs/$name.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
  echo "fuzz: $name ${seconds}s: ${runs:-?} runs, ${cov:-no coverage}, exit $status"
  if [ "$status" != 0 ]; then
    failed=1
    tail -n 60 "$log" >&2
  fi
done
exit "$failed"
