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
# The skips are read from a report of each ctest run's own, never from
# the build folder's Testing/Temporary/LastTest.log: any ctest that looks
# at the folder meanwhile (a test that lists the suite with `ctest -N`, a
# user's terminal) rewrites that log, and its causes with it.
report=$(mktemp)
skips=$(mktemp)
trap 'rm -f "$report" "$skips"' EXIT
gather_skips() {
  [ -s "$report" ] || return 0
  # ctest's JUnit report: each test a <testcase name="..."> element,
  # which holds <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/> when
  # ctest's skip pattern was found in its output, and that output between
  # <system-out> and </system-out>, escaped as XML, so that none of these
  # tags can stand in it. GoogleTest writes the cause between
  # "<file>:<line>: Skipped" and "[  SKIPPED ]". One "<name>\t<cause>" line
  # for each skip, the cause's own line breaks as "\n".
  awk '
    function unxml(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function take(line) {
      line = unxml(line)
      if (taking && line ~ /^\[  SKIPPED \]/) taking = 0
      else if (taking) cause = cause line "\\n"
      else if (line ~ /: Skipped$/) { taking = 1; cause = "" }
    }
    !output && /^[ \t]*<system-out>/ {
      sub(/^[ \t]*<system-out>/, "")
      output = 1
    }
    output {
      end = index($0, "</system-out>")
      if (end == 0) { take($0); next }
      if (end > 1) take(substr($0, 1, end - 1))
      output = 0
      next
    }
    /^[ \t]*<testcase / {
      match($0, /name="[^"]*"/)
      name = unxml(substr($0, RSTART + 6, RLENGTH - 7))
      skipped = 0; cause = ""; taking = 0
      next
    }
    /^[ \t]*<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/ {
      skipped = 1
      next
    }
    /^[ \t]*<\/testcase>/ {
      if (!skipped) next
      while (cause ~ /(\\n| )$/) sub(/(\\n| )$/, "", cause)
      print name "\t" (cause == "" ? "no cause given" : cause)
      skipped = 0
    }
  ' "$report" >>"$skips"
}
if [ -z "${CTEST_BUDGET:-}" ]; then
  : >"$report"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" \
    --output-junit "$report" "$@" || status=$?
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
    : >"$report"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" \
      --output-junit "$report" -I "$first_n,$last_n" "$@" || status=$?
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
