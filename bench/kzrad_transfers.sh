#!/usr/bin/env bash
# kzrad's visibility between patches and transfers: compiles a generated
# grid map through kzcsg, kzbsp and kzvis once, then runs kzrad on one
# thread and on all with each visibility method, printing the seconds of
# BuildVisLeafs and MakeScales, the matrix and transfer memory lines, and
# the time to read the transfers file back; then the bounces over those
# transfers (see BOUNCES below). Measures only; never fails.
# Usage: bench/kzrad_transfers.sh [SIZE] [CHOP] [BOUNCES] [METHODS]
#   (default: 6 64 16 "sparse normal off"; METHODS "-" skips the methods)
# Bounces: with the transfers file in place, farm-bench runs kzrad with
# BOUNCES bounces against 1 bounce, paired, on one thread and on all; the
# difference of the medians is BOUNCES - 1 bounces, giving the processor
# nanoseconds per transfer and the speed-up of a bounce.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
n=${1:-6}
chop=${2:-64}
bounces=${3:-16}
methods=${4:-sparse normal off}
[ "$methods" = - ] && methods=
out=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
python3 "$here/genmap.py" --rows "$n" --cols "$n" -o "$work/grid.map" >/dev/null 2>&1
cd "$work"
for tool in kzcsg kzbsp kzvis; do
  "$bin/$tool" -nolog grid >/dev/null 2>&1 || { echo "$tool failed"; exit 0; }
done
cp grid.bsp unlit.bsp
stage() { grep -A1 "^$1" | grep -o '([0-9.]* seconds)' | tr -d '()' | head -1; }
echo "== ${n}x$n rooms, chop $chop"
echo "load: $(uptime)"
for method in $methods; do
  for threads in 1 "$(nproc)"; do
    cp unlit.bsp grid.bsp
    rm -f grid.inc
    out=$("$bin/kzrad" -nolog -chop "$chop" -vismatrix "$method" -incremental -threads "$threads" grid 2>&1)
    patches=$(echo "$out" | grep -o '^[0-9]* base patches' | head -1)
    vis=$(echo "$out" | stage "BuildVisLeafs:")
    scales=$(echo "$out" | stage "MakeScales:")
    echo "$method, $threads threads: $patches; BuildVisLeafs ${vis:-n/a}; MakeScales $scales"
    [ "$threads" = 1 ] || echo "$out" | grep -E "visibility matrix|Transfer Lists|Indices|Data :" | sed 's/^/    /'
  done
done
cp unlit.bsp grid.bsp
start=$(date +%s.%N)
whole=$("$bin/kzrad" -nolog -chop "$chop" -incremental grid 2>&1)
end=$(date +%s.%N)
echo "whole run with the transfers file read back: $(echo "$end - $start" | bc) s ($(stat -c %s grid.inc) bytes)"

# Bounces over the transfers file just written.
command -v farm-bench >/dev/null || { echo "farm-bench not found: bounces not measured"; exit 0; }
transfers=$(echo "$out$whole" | grep -o 'Transfer Lists : *[0-9]*' | grep -o '[0-9]*$' | head -1)
median() { grep "^$1 $2 s" | awk '{print $5}'; }
declare -A wall cpu
for threads in 1 "$(nproc)"; do
  cp unlit.bsp grid.bsp
  fb=$(farm-bench -n 3 --timeout 1800 --vs "$bin/kzrad -nolog -chop $chop -incremental -bounce 1 -threads $threads grid" \
    -- "$bin/kzrad" -nolog -chop "$chop" -incremental -bounce "$bounces" -threads "$threads" grid 2>&1)
  wall[$threads]=$(echo "$(echo "$fb" | median A wall) - $(echo "$fb" | median B wall)" | bc -l)
  cpu[$threads]=$(echo "$(echo "$fb" | median A cpu) - $(echo "$fb" | median B cpu)" | bc -l)
  per=$(echo "${wall[$threads]} / ($bounces - 1)" | bc -l)
  ns=$(echo "${cpu[$threads]} * 1000000000 / (($bounces - 1) * ${transfers:-1})" | bc -l)
  printf 'bounces, %s threads: %.4f s wall per bounce, %.2f processor ns per transfer (%s transfers)\n' \
    "$threads" "$per" "$ns" "${transfers:-?}"
  [ "$threads" = 1 ] || printf '    speed-up of a bounce: %.2f on %s threads\n' \
    "$(echo "${wall[1]} / ${wall[$threads]}" | bc -l)" "$threads"
done
echo "load: $(uptime)"
