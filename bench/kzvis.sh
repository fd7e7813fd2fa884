#!/usr/bin/env bash
# kzvis scaling: compiles generated maps through kzcsg and kzbsp once, then
# times kzvis on 1, 2, 4 ... all threads and prints the speed-ups and the
# average visible leaves. Measures only; never fails a build.
# Usage: bench/kzvis.sh [maps...]   (default: 6 12 16)
#   N              a grid of N x N rooms
#   open:N[:K]     an open map of N x N cells (K stacked slabs per brush)
#        KZVIS_MODE=-full bench/kzvis.sh 12   (or -fast)
#        KZVIS_THREADS="1 15" bench/kzvis.sh open:10
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
maps=("$@")
[ ${#maps[@]} -gt 0 ] || maps=(6 12 16)
mode=${KZVIS_MODE:-}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
if [ -n "${KZVIS_THREADS:-}" ]; then
  read -r -a counts <<<"$KZVIS_THREADS"
else
  counts=()
  for ((t = 1; t < cores; t *= 2)); do counts+=("$t"); done
  counts+=("$cores")
fi

for entry in "${maps[@]}"; do
  if [[ $entry == open:* ]]; then
    IFS=: read -r _ n slabs <<<"$entry"
    slabs=${slabs:-1}
    map=open${n}_$slabs
    brushes=$(python3 "$here/genmap.py" --kind open --size "$n" --slabs "$slabs" -o "$work/$map.map" 2>&1 | awk '{print $1}')
    title="open map of ${n}x$n cells, $brushes brushes"
  else
    n=$entry
    map=grid$n
    brushes=$(python3 "$here/genmap.py" --rows "$n" --cols "$n" -o "$work/$map.map" 2>&1 | awk '{print $1}')
    title="${n}x$n rooms, $brushes brushes"
  fi
  cd "$work"
  if ! "$bin/kzcsg" -nolog "$map" >/dev/null 2>&1 || ! "$bin/kzbsp" -nolog "$map" >/dev/null 2>&1; then
    echo "$entry: kzcsg or kzbsp failed"; cd - >/dev/null; continue
  fi
  cp "$map.bsp" "$map.bsp.orig"
  echo "== $title: $(head -1 "$map.prt") portal leaves, $(sed -n 2p "$map.prt") portals ${mode:+($mode)}"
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
