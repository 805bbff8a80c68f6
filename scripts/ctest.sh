#!/usr/bin/env bash
# Runs a build folder's suite the way CI and the README's test command do:
# as many tests at once as there are cores (CTEST_JOBS to choose), the
# output of each test that fails, then the ten tests that took longest,
# which is where a slow run's time went, and last each test that skipped
# with its cause (what GoogleTest printed for it, which ctest itself does
# not show).
#
# CTEST_BUDGET=<seconds> runs the suite in about twelve turns (at least
# eight tests per job) and starts no turn that would not end in time: each
# turn ends with its slowest test while the other jobs stand idle, so
# fewer, larger turns waste less of the machine. The tests left are then
# named, one a line, and do not count as failed. CI gives its two
# sanitizer suites what is left of its time on a machine too slow for all
# of it.
#
# Usage: scripts/ctest.sh <build folder> [more ctest options...]
set -euo pipefail
build=$1
shift
jobs=${CTEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
status=0
# Each ctest run rewrites its log, so the skips are gathered after each.
log=$build/Testing/Temporary/LastTest.log
skips=$(mktemp)
trap 'rm -f "$skips"' EXIT
gather_skips() {
  [ -f "$log" ] || return 0
  # A test's output lies between "Output:" (and a line of dashes) and
  # "<end of output>"; a skip is what ctest's skip pattern found there.
  # GoogleTest writes the cause between "<file>:<line>: Skipped" and
  # "[  SKIPPED ]". One "<name>\t<cause>" line for each, the cause's own
  # line breaks as "\n".
  awk '
    output && /^<end of output>$/ { output = 0; next }
    output {
      if (taking && /^\[  SKIPPED \]/) taking = 0
      else if (taking) cause = cause $0 "\\n"
      else if (/: Skipped$/) { taking = 1; cause = "" }
      next
    }
    /^[0-9]+\/[0-9]+ Testing: / {
      name = $0
      sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      cause = ""
      taking = 0
      next
    }
    /^Output:$/ { output = 1; getline; next }
    /^Skip regular expression found in output/ {
      while (cause ~ /(\\n| )$/) sub(/(\\n| )$/, "", cause)
      print name "\t" (cause == "" ? "no cause given" : cause)
    }
  ' "$log" >>"$skips"
}
if [ -z "${CTEST_BUDGET:-}" ]; then
  rm -f "$log"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
  gather_skips
else
  # "Test #<n>: <name>" a line, in the order the numbers run.
  mapfile -t tests < <(ctest --test-dir "$build" -N |
    sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1 \2/p')
  deadline=$((SECONDS + CTEST_BUDGET))
  turn=$(( ${#tests[@]} / 12 > jobs * 8 ? ${#tests[@]} / 12 : jobs * 8 ))
  # Until a turn has been timed, one is guessed to take a minute.
  longest=60
  i=0
  while [ "$i" -lt "${#tests[@]}" ]; do
    # A turn is expected to take as long as the longest one so far.
    [ $((deadline - SECONDS)) -le "$longest" ] && break
    last=$((i + turn < ${#tests[@]} ? i + turn : ${#tests[@]}))
    first_n=${tests[i]%% *}
    last_n=${tests[last - 1]%% *}
    started=$SECONDS
    rm -f "$log"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" \
      -I "$first_n,$last_n" "$@" || status=$?
    gather_skips
    [ $((SECONDS - started)) -gt "$longest" ] && longest=$((SECONDS - started))
    i=$last
  done
  if [ "$i" -lt "${#tests[@]}" ]; then
    echo "ctest: NOT RUN, the ${CTEST_BUDGET} s given to this suite ran" \
      "out: $((${#tests[@]} - i)) of ${#tests[@]} tests:" >&2
    printf '  %s\n' "${tests[@]:i}" | sed 's/^  [0-9]* /  /' >&2
  fi
fi
# ctest keeps each test's last time there, as "<name> <runs> <seconds>".
costs=$build/Testing/Temporary/CTestCostData.txt
if [ -f "$costs" ]; then
  echo "longest tests (s):" >&2
  # awk reads to the end: a reader that stopped early would fail the
  # pipe, and with it the run.
  sed '/^---/,$d' "$costs" | sort -k3 -g -r |
    awk 'NR <= 10 { printf "  %7.1f  %s\n", $3, $1 }' >&2
fi
# Last, where a reader of the run looks: what did not run here, and why,
# by name. A test run more than once (--repeat) is named once.
sort -t "$(printf '\t')" -k1,1 -s -u "$skips" | awk -F '\t' '
  { names[++n] = $1; causes[n] = $2 }
  END {
    if (n == 0) { print "no test was skipped"; exit }
    print "skipped tests (" n "), each with its cause:"
    for (i = 1; i <= n; i++) {
      cause = causes[i]
      gsub(/\\n/, "\n    ", cause)
      print "  " names[i] ": " cause
    }
  }
' >&2
exit "$status"
