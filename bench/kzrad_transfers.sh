#!/usr/bin/env bash
# kzrad's visibility between patches and transfers: compiles a generated
# grid map through kzcsg, kzbsp and kzvis once, then runs kzrad on one
# thread and on all with each visibility method, printing the seconds of
# BuildVisLeafs and MakeScales, the matrix and transfer memory lines, and
# the time to read the transfers file back. Measures only; never fails.
# Usage: bench/kzrad_transfers.sh [SIZE] [CHOP]   (default: 6 64)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
n=${1:-6}
chop=${2:-64}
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
for method in sparse normal off; do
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
"$bin/kzrad" -nolog -chop "$chop" -incremental grid >/dev/null 2>&1
end=$(date +%s.%N)
echo "whole run with the transfers file read back: $(echo "$end - $start" | bc) s ($(stat -c %s grid.inc) bytes)"
