#!/usr/bin/env bash
# kzrad's position maps: compiles generated grid maps through kzcsg, kzbsp
# and kzvis once, then runs kzrad on one thread and on THREADS threads
# (default 15) and prints the seconds the pool reports for
# "FindFacePositions:" and the speed-up. Measures only; never fails a build.
# Usage: bench/positions.sh [SIZE[:SLABS]...]   (default: 25:10)
#        THREADS=8 bench/positions.sh 12
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
threads=${THREADS:-15}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(25:10)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
# Seconds of the pool run that follows the "FindFacePositions:" line.
stage_seconds() {
  grep -A1 '^FindFacePositions:' "$1" | grep -o '([0-9.]* seconds)' | tr -dc '0-9.'
}
for sizearg in "${sizes[@]}"; do
  n=${sizearg%%:*}
  slabs=1
  [ "$sizearg" = "$n" ] || slabs=${sizearg#*:}
  map=grid$n
  python3 "$here/genmap.py" --rows "$n" --cols "$n" --slabs "$slabs" -o "$work/$map.map" >/dev/null 2>&1
  cd "$work"
  ok=1
  for tool in kzcsg kzbsp kzvis; do
    "$bin/$tool" -nolog "$map" >/dev/null 2>&1 || { echo "${n}x$n: $tool failed"; ok=0; break; }
  done
  if [ $ok = 1 ]; then
    cp "$map.bsp" unlit.bsp
    "$bin/kzrad" -nolog -threads 1 "$map" >one.txt 2>&1
    cp unlit.bsp "$map.bsp"
    "$bin/kzrad" -nolog -threads "$threads" "$map" >many.txt 2>&1
    one=$(stage_seconds one.txt)
    many=$(stage_seconds many.txt)
    faces=$(grep -m1 '^[0-9]* faces$' one.txt | cut -d' ' -f1)
    echo "== ${n}x$n rooms (slabs $slabs): $faces faces"
    awk -v a="$one" -v b="$many" -v t="$threads" \
      'BEGIN { printf "   FindFacePositions: %.2f s on 1 thread, %.2f s on %d threads, speed-up %.1f\n", a, b, t, (b > 0 ? a / b : 0) }'
  fi
  cd - >/dev/null
done
