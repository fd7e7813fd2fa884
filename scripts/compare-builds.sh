#!/usr/bin/env bash
# Compiles the example maps and a small generated map through every tool
# with two builds (by default release and i386) and fails when any level
# file differs: the two builds must write the same bytes.
# Usage: scripts/compare-builds.sh [build-dir-a] [build-dir-b]
set -euo pipefail
cd "$(dirname "$0")/.."
a=$(cd "${1:-build/release}/bin" && pwd)
b=$(cd "${2:-build/i386}/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for side in a b; do
  bin=$a; [ "$side" = b ] && bin=$b
  mkdir -p "$work/$side"
  cp examples/example.map examples/room_classic.map "$work/$side/"
  python3 bench/genmap.py --rows 3 --cols 3 -o "$work/$side/grid3.map" >/dev/null 2>&1
  "$bin/kzmakewad" "$work/$side" >/dev/null
  for map in example room_classic grid3; do
    ( cd "$work/$side" &&
      "$bin/kzcsg" -nolog "$map" >/dev/null &&
      "$bin/kzbsp" -nolog "$map" >/dev/null &&
      "$bin/kzvis" -nolog "$map" >/dev/null &&
      "$bin/kzrad" -nolog "$map" >/dev/null ) || { echo "$map: a tool failed with $bin"; status=1; }
  done
done
for map in example room_classic grid3; do
  if cmp -s "$work/a/$map.bsp" "$work/b/$map.bsp"; then
    echo "$map.bsp: the same bytes from both builds"
  else
    echo "$map.bsp: the builds differ"; status=1
  fi
done
exit $status
