#!/usr/bin/env bash
# kzvis on open maps (most leaves see most others): the fast base pass, the
# default flow and the -full flow, each on one thread and on all, through
# kzvis.sh. Measures only; never fails a build.
# Usage: bench/kzvis_open.sh [SIZE[:SLABS]...]   (default: 8 10)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(8 10)
maps=()
for s in "${sizes[@]}"; do maps+=("open:$s"); done
threads=${KZVIS_THREADS:-"1 $(nproc)"}
for mode in -fast "" -full; do
  echo "### kzvis ${mode:-default}"
  KZVIS_MODE=$mode KZVIS_THREADS=$threads bash "$here/kzvis.sh" "${maps[@]}"
done
