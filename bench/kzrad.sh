#!/usr/bin/env bash
# kzrad's tracing and patches: compiles generated grid maps through kzcsg,
# kzbsp and kzvis once, then runs bench_traces_patches on each level: nanoseconds per
# TestLine, patches per second and the triangulations' seconds and bytes per
# patch on one thread and on all. Measures only;
# never fails a build. Build bench_traces_patches first (--target bench_traces_patches).
# Usage: bench/kzrad.sh [SIZE[:SLABS]...]   (default: 6 12 25:10)
#        KZRAD_CHOP=16 bench/kzrad.sh 12   (a smaller chop: more patches)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
. "$here/common.sh"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(6 12 25:10)
work=$(mktemp -d)
echo "load: $(uptime)"
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
for sizearg in "${sizes[@]}"; do
  split_size_arg "$sizearg"
  map=grid$n
  if compile_grid_level "$work" "$map" "$n" "$n" "$slabs"; then
    echo "== ${n}x$n rooms (slabs $slabs)"
    if [ -n "${KZRAD_CHOP:-}" ]; then
      echo "   (chop ${KZRAD_CHOP})"
    fi
    "$bin/bench_traces_patches" "$map.bsp" 2000000 1 "$(nproc)"
  fi
  cd - >/dev/null
done
