#!/bin/sh
# Prints what GoogleTest prints for the test named $1 whose outcome is $2:
# pass, fail, skip (with a cause of two lines, the second with marks that
# a report in XML escapes) or bare (a skip that names no cause).
echo "[ RUN      ] $1"
case $2 in
  pass) echo "[       OK ] $1 (0 ms)" ;;
  fail)
    printf 'x_test.cc:9: Failure\nValue of: 1 == 2\n[  FAILED  ] %s (0 ms)\n' "$1"
    exit 1
    ;;
  skip)
    printf 'x_test.cc:7: Skipped\nnode is not installed (nodejs)\n  and a line of its own: <a> & "b" '"'c'"'\n\n[  SKIPPED ] %s (0 ms)\n' "$1"
    ;;
  bare) printf 'x_test.cc:7: Skipped\n\n[  SKIPPED ] %s (0 ms)\n' "$1" ;;
esac
