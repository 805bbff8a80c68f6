#!/usr/bin/env bash
# Installs the Debian packages that Kestrine needs, and only those that are
# missing, so it costs nothing once a machine has them. Every package the
# project needs is named here and nowhere else.
#   scripts/deps.sh run   what building and running kst needs
#   scripts/deps.sh       everything: the menu-bar app, the tests, the
#                         benchmarks and CI's other builds besides
set -euo pipefail

# Building and running kst.
run_packages=(
  # build
  cmake g++ ninja-build pkg-config
  # libraries (kst links their static archives)
  libssl-dev libcurl4-openssl-dev libre2-dev libfmt-dev libpng-dev libjpeg-dev
  libacl1-dev
  # the Android view-tree server that kst carries (android/): smali
  # assembles its dex, the JDK's jar packs it
  default-jdk-headless libsmali-java
  # tools the program runs
  procps lsof git openssl
  # keeps rebuilds short, and lets the test build reuse what the run build
  # compiled
  ccache
)

# The tests need no program newer than Debian 12 (bookworm) ships:
#   node      18 (Debian 12: 18.20): --inspect, --inspect-port, SIGUSR1
#             opening the inspector; no WebSocket global, no --experimental
#             flag
#   chromium  132 or later, where --headless is the headless mode that
#             loads extensions (Debian 12's security updates follow
#             Chromium's stable releases)
#   java      17 (Debian 12's default-jdk-headless), compiling the JVM
#             tests for Java 8
all_packages=(
  "${run_packages[@]}"
  make
  # the menu-bar app: grapheme clusters, headless drawing, audio conversion
  libicu-dev libcairo2-dev libpango1.0-dev librsvg2-dev fonts-inter libsoxr-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real speech for the narration tests
  espeak-ng sox
  # a sandbox of the kind agents run in (a user namespace), for the tests
  # of the home folder's check; and newuidmap, through which, run as a
  # plain user, the tests that need root run as root of a user namespace
  # of their own (testkit/as_root.h)
  bubblewrap uidmap
  # a real browser for the DevTools tests, and Node's inspector standing in
  # for the JavaScript runtimes of Electron main processes and React Native
  chromium nodejs
  # the view-tree server's tests: dexdump checks its dex and enjarify turns
  # it into class files for the JVM
  dexdump enjarify
  # the second build of CI (lock analysis, dangling views) and the
  # libFuzzer targets; older clang cannot build the tree with GCC 12's
  # standard library
  clang-19 libclang-rt-19-dev
  # CI fails on a C++ file that .clang-format would change
  clang-format-19
  # mold links the test programs in a fraction of the system linker's time
  mold
)

case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${all_packages[@]}") ;;
  *) echo "usage: scripts/deps.sh [run | all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: missing: ${missing[*]}" >&2
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
fi
# sudo resets the environment, so the front end that never asks is passed
# through env, past it. dpkg writes four lines or more for each package:
# only "Setting up <package>" is shown, and all of it when apt-get fails.
# apt-get reads nothing from the terminal (sudo asks for the password on
# the terminal itself): given the terminal as its input, Debian 12's sudo
# (use_pty) runs it in a terminal of its own and holds the user's in raw
# mode meanwhile, where each line shown would start where the last ended.
apt_quiet() {
  local log
  log=$(mktemp)
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -qq -o Dpkg::Use-Pty=0 "$@" </dev/null 2>&1 | tee "$log" |
      { grep --line-buffered '^Setting up' | sed -u 's/ (.*//' || true; } >&2
  then
    cat "$log" >&2
    rm -f "$log"
    echo "apt-get $1 failed (above)" >&2
    return 1
  fi
  rm -f "$log"
}
echo "deps.sh: updating the package lists (apt-get update)" >&2
apt_quiet update
# A new machine downloads for minutes before dpkg says anything: first say
# how much is coming. apt-get works both out as any user, without
# installing anything: -s lists each package it would install, those the
# missing ones need included, and --print-uris each file it would
# download, with its size.
count=$(apt-get -s -qq install --no-install-recommends "${missing[@]}" \
  2>/dev/null | grep -c '^Inst ' || true)
bytes=$(apt-get -qq --print-uris install --no-install-recommends \
  "${missing[@]}" 2>/dev/null | awk '{ n += $3 } END { print n + 0 }')
if [ "$count" -gt 0 ]; then
  size=$(awk -v n="$bytes" 'BEGIN {
    if (n < 1e6) print "under 1 MB"; else printf "about %.0f MB", n / 1e6 }')
  echo "deps.sh: installing $count packages, the ${#missing[@]} missing and" \
    "what they need: $size to download first" >&2
fi
apt_quiet install -y --no-install-recommends "${missing[@]}"
