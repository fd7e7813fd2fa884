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
  awk '/^FindFacePositions:/ {getline; if (match($0, /\(([0-9.]+) seconds\)/, m)) print m[1]; exit}'
}
for spec in "${sizes[@]}"; do
  n=${spec%%:*}
  slabs=1
  [ "$spec" = "$n" ] || slabs=${spec#*:}
  map=grid$n
  python3 "$here/genmap.py" --rows "$n" --cols "$n" --slabs "$slabs" -o "$work/$map.map" >/dev/null 2>&1
  cd "$work"
  ok=1
  for tool in kzcsg kzbsp kzvis; do
    "$bin/$tool" -nolog "$map" >/dev/null 2>&1 || { echo "${n}x$n: $tool failed"; ok=0; break; }
  done
  if [ $ok = 1 ]; then
    cp "$map.bsp" unlit.bsp
    one=$("$bin/kzrad" -nolog -threads 1 "$map" | stage_seconds)
    cp unlit.bsp "$map.bsp"
    many=$("$bin/kzrad" -nolog -threads "$threads" "$map" | stage_seconds)
    faces=$("$bin/kzrad" -nolog -threads "$threads" "$map" 2>/dev/null | awk '/ faces$/ {print $1; exit}')
    echo "== ${n}x$n rooms (slabs $slabs): $faces faces"
    awk -v a="$one" -v b="$many" -v t="$threads" \
      'BEGIN { printf "   FindFacePositions: %.2f s on 1 thread, %.2f s on %d threads, speed-up %.1f\n", a, b, t, (b > 0 ? a / b : 0) }'
  fi
  cd - >/dev/null
done
