#!/usr/bin/env bash
# kzrad's tracing and patches: compiles generated grid maps through kzcsg,
# kzbsp and kzvis once, then runs bench_rad on each level: nanoseconds per
# TestLine and patches per second on one thread and on all. Measures only;
# never fails a build. Build bench_rad first (--target bench_rad).
# With KZRAD_STAGES set (words such as "CreateTriangulations: AddPatchLights:")
# it also runs kzrad -fast on 1 and THREADS (default 15) threads and prints
# the seconds the pool reports for each named stage and the speed-up.
# Usage: bench/kzrad.sh [SIZE[:SLABS]...]   (default: 6 12 25:10)
#        KZRAD_CHOP=16 bench/kzrad.sh 12   (a smaller chop: more patches)
#        KZRAD_STAGES="CreateTriangulations: AddPatchLights:" bench/kzrad.sh 25:10
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(6 12 25:10)
threads=${THREADS:-15}
work=$(mktemp -d)
echo "load: $(uptime)"
# Seconds of the pool run that follows the line "$2" in log $1.
stage_seconds() {
  grep -A1 -F -x "$2" "$1" | grep -o '([0-9.]* seconds)' | tr -dc '0-9.'
}
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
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
    echo "== ${n}x$n rooms (slabs $slabs)"
    if [ -n "${KZRAD_CHOP:-}" ]; then
      echo "   (chop ${KZRAD_CHOP})"
    fi
    "$bin/bench_rad" "$map.bsp" 2000000 1 "$(nproc)"
    if [ -n "${KZRAD_STAGES:-}" ]; then
      cp "$map.bsp" unlit.bsp
      "$bin/kzrad" -nolog -fast -threads 1 "$map" >one.txt 2>&1
      cp unlit.bsp "$map.bsp"
      "$bin/kzrad" -nolog -fast -threads "$threads" "$map" >many.txt 2>&1
      cp unlit.bsp "$map.bsp"
      for stage in $KZRAD_STAGES; do
        awk -v s="$stage" -v a="$(stage_seconds one.txt "$stage")" -v b="$(stage_seconds many.txt "$stage")" \
          -v t="$threads" 'BEGIN { printf "   %s %.2f s on 1 thread, %.2f s on %d threads, speed-up %.1f\n", s, a, b, t, (b > 0 ? a / b : 0) }'
      done
      echo "   load after: $(uptime)"
    fi
  fi
  cd - >/dev/null
done
