#!/usr/bin/env bash
# kzrad's per-face stages on the pool: compiles a generated grid map through
# kzcsg, kzbsp and kzvis once, then runs kzrad (-bounce 0) on 1 thread and
# on THREADS threads, once per variant (plain, and -extra), and prints for
# every stage of STAGES the seconds its pool run reports, the speed-up and
# that speed-up as a share of the thread count, then kzrad's peak memory
# (GNU time) and the load average before each run (the machine may be
# shared: a loaded machine's figures are not the tool's). Measures only;
# never fails a build.
# Usage: bench/kzrad_stages.sh [SIZE[:SLABS]...]        (default: 25:10)
#        THREADS=8 STAGES="BuildFacelights" VARIANTS="extra" bench/kzrad_stages.sh 12
# Stages: any pool run whose log line names it, e.g. FindFacePositions,
# BuildFacelights, CreateTriangulations, AddPatchLights, FinalLightFace.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
. "$here/common.sh"
threads=${THREADS:-15}
stages=${STAGES:-BuildFacelights}
variants=${VARIANTS:-plain extra}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(25:10)
command -v /usr/bin/time >/dev/null || { echo "bench/kzrad_stages.sh needs GNU time (/usr/bin/time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null

# Seconds of the pool run that follows the stage's own line in a log.
stage_seconds() {
  grep -A1 "^$2:" "$1" | grep -o '([0-9.]* seconds)' | tr -dc '0-9.'
}
load() {
  cut -d' ' -f1-3 /proc/loadavg
}
# One kzrad run from the unlit level: its log in $1, its peak MiB in $1.rss.
run() {
  local log=$1 n=$2
  shift 2
  cp unlit.bsp "$map.bsp"
  echo "$(load)" >"$log.load"
  /usr/bin/time -f %M -o "$log.rss" "$bin/kzrad" -nolog -bounce 0 -threads "$n" "$@" "$map" >"$log" 2>&1 ||
    echo "   kzrad $* -threads $n failed"
}

for sizearg in "${sizes[@]}"; do
  split_size_arg "$sizearg"
  map=grid$n
  if compile_grid_level "$work" "$map" "$n" "$n" "$slabs"; then
    cp "$map.bsp" unlit.bsp
    for variant in $variants; do
      opts=()
      [ "$variant" = extra ] && opts=(-extra)
      run one.txt 1 "${opts[@]}"
      run many.txt "$threads" "${opts[@]}"
      faces=$(grep -m1 '^[0-9]* faces$' one.txt | cut -d' ' -f1)
      echo "== ${n}x$n rooms (slabs $slabs): $faces faces, $variant"
      for stage in $stages; do
        awk -v s="$stage" -v a="$(stage_seconds one.txt "$stage")" -v b="$(stage_seconds many.txt "$stage")" \
          -v t="$threads" 'BEGIN { if (a == "" || b == "") { printf "   %s: not run\n", s; exit }
            x = (b > 0 ? a / b : 0)
            printf "   %s: %.2f s on 1 thread, %.2f s on %d threads, speed-up %.1f (%.2f x %d)\n", s, a, b, t, x, x / t, t }'
      done
      awk -v a="$(cat one.txt.rss)" -v b="$(cat many.txt.rss)" -v t="$threads" \
        'BEGIN { printf "   kzrad peak memory: %.0f MiB on 1 thread, %.0f MiB on %d threads\n", a / 1024, b / 1024, t }'
      echo "   load average before the runs: $(cat one.txt.load) (1 thread), $(cat many.txt.load) ($threads threads)"
    done
  fi
  rm -f "$map".* unlit.bsp
  cd - >/dev/null
done
