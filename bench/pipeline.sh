#!/usr/bin/env bash
# Times kzcsg, kzbsp and kzvis on generated grid maps of growing size, on one
# thread and on all threads, and prints brushes per second and the speed-up.
# Usage: bench/pipeline.sh [SIZE[:SLABS]...]   (default: 3 6 12:2 18:5 25:10)
# SIZE rooms a side; SLABS stacked brushes per wall and pillar (more brushes,
# same level size: the largest maps must still fit the level format).
# Measures only; a stage that fails is reported and the next size is tried.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(3 6 12:2 18:5 25:10)
threads=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work"

# Runs one stage and prints its wall time in seconds (or FAIL).
stage() {
  local start end
  start=$(date +%s.%N)
  if "$@" >"$work/stage.log" 2>&1; then
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
  else
    echo FAIL
  fi
}

printf "%6s %8s | %9s %9s %7s %10s | %9s %7s | %9s %9s %7s\n" grid brushes "csg 1t" "csg ${threads}t" speedup "brushes/s" "bsp" check "vis 1t" "vis ${threads}t" speedup
for entry in "${sizes[@]}"; do
  n=${entry%%:*}
  slabs=1
  [[ $entry == *:* ]] && slabs=${entry##*:}
  map=grid${n}_$slabs
  brushes=$(python3 "$here/genmap.py" --rows "$n" --cols "$n" --slabs "$slabs" -o "$work/$map.map" 2>&1 | awk '{print $1}')
  cd "$work"
  c1=$(stage "$bin/kzcsg" -threads 1 -nolog "$map")
  cn=$(stage "$bin/kzcsg" -threads "$threads" -nolog "$map")
  b=$(stage "$bin/kzbsp" -nolog "$map")
  if "$bin/kzlevelcheck" "$map.bsp" $( [ -f "$map.prt" ] && echo "$map.prt" ) >"$work/check.log" 2>&1; then chk=sound; else chk=BROKEN; fi
  cp "$map.bsp" "$map.bsp.orig" 2>/dev/null
  v1=$(stage "$bin/kzvis" -threads 1 -nolog -full "$map")
  cp "$map.bsp.orig" "$map.bsp" 2>/dev/null
  vn=$(stage "$bin/kzvis" -threads "$threads" -nolog -full "$map")
  sp() { [[ $1 == FAIL || $2 == FAIL ]] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
  bps() { [[ $2 == FAIL ]] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", a / (b + 0.001) }'; }
  printf "%6s %8s | %9s %9s %7s %10s | %9s %7s | %9s %9s %7s\n" "${n}x$n" "$brushes" "$c1" "$cn" "$(sp "$c1" "$cn")" \
    "$(bps "$brushes" "$cn")" "$b" "$chk" "$v1" "$vn" "$(sp "$v1" "$vn")"
  cd - >/dev/null
done
