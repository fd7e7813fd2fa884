#!/usr/bin/env bash
# kzvis scaling: compiles generated grid maps through kzcsg and kzbsp once,
# then times kzvis on 1, 2, 4 ... all threads and prints the speed-ups and
# the average visible leaves. Measures only; never fails a build.
# Usage: bench/kzvis.sh [grid sizes...]   (default: 6 12 16)
#        KZVIS_MODE=-full bench/kzvis.sh 12   (or -fast)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(6 12 16)
mode=${KZVIS_MODE:-}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
counts=()
for ((t = 1; t < cores; t *= 2)); do counts+=("$t"); done
counts+=("$cores")

for n in "${sizes[@]}"; do
  map=grid$n
  python3 "$here/genmap.py" --rows "$n" --cols "$n" -o "$work/$map.map" >/dev/null 2>&1
  cd "$work"
  if ! "$bin/kzcsg" -nolog "$map" >/dev/null 2>&1 || ! "$bin/kzbsp" -nolog "$map" >/dev/null 2>&1; then
    echo "${n}x$n: kzcsg or kzbsp failed"; cd - >/dev/null; continue
  fi
  cp "$map.bsp" "$map.bsp.orig"
  echo "== ${n}x$n rooms: $(head -1 "$map.prt") portal leaves, $(sed -n 2p "$map.prt") portals ${mode:+($mode)}"
  printf "%8s %10s %9s %11s %9s\n" threads seconds speed-up efficiency visible
  single=
  for t in "${counts[@]}"; do
    cp "$map.bsp.orig" "$map.bsp"
    start=$(date +%s.%N)
    out=$("$bin/kzvis" -nolog -threads "$t" $mode "$map" 2>&1)
    end=$(date +%s.%N)
    avg=$(printf "%s\n" "$out" | awk '/average leafs visible/ { print $4 }')
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    [ -n "$single" ] || single=$secs
    awk -v t="$t" -v s="$secs" -v one="$single" -v avg="$avg" \
      'BEGIN { sp = one / s; printf "%8d %10.2f %9.2f %10.0f%% %9s\n", t, s, sp, 100 * sp / t, avg }'
  done
  echo
  cd - >/dev/null
done
