#!/usr/bin/env bash
# Prints nanoseconds per Winding split operation, double and float builds.
# Usage: bench/winding.sh [rounds]   (default 200000)
# Measures only; never fails a build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${KZ_BIN:-$here/../build/release/bin}
rounds=${1:-200000}
for flavour in double float; do
  if [ -x "$bin/bench_winding_$flavour" ]; then
    "$bin/bench_winding_$flavour" "$rounds"
  else
    echo "bench_winding_$flavour not built in $bin (cmake --build <dir> --target bench_winding_$flavour)"
  fi
done
exit 0
