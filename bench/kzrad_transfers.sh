#!/usr/bin/env bash
# kzrad's visibility between patches and transfers: compiles a generated
# grid map through kzcsg, kzbsp and kzvis once per size, then runs kzrad
# with each visibility method on one thread and on all, printing the
# seconds of BuildVisLeafs and MakeScales, the processor seconds and peak
# memory of the run, the matrix lines and the predicted against the made
# transfer bytes, and the time to read the transfers file back; then the
# bounces over those transfers (see BOUNCES below). Measures only; never
# fails.
# Usage: bench/kzrad_transfers.sh [SIZE[,SIZE...]] [CHOP] [BOUNCES] [METHODS]
#   (default: 6 64 16 "sparse normal off"; METHODS "-" skips the methods)
#   SIZE is N (N x N rooms) or RxC (R rows of C rooms).
#   THREADS="1 <all>" chooses the thread counts of the method runs (a
#   method whose patch limit the map exceeds reports that and goes on).
#   KZRAD=path runs another kzrad build (the i386 one) on the same levels.
#   READBACK=0 skips the transfers-file read-back run; BOUNCES 0 the bounces.
# Bounces: with the transfers file in place, farm-bench runs kzrad with
# BOUNCES bounces against 1 bounce, paired, on one thread and on all; the
# difference of the medians is BOUNCES - 1 bounces, giving the processor
# nanoseconds per transfer and the speed-up of a bounce.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
. "$here/common.sh"
kzrad=${KZRAD:-$bin/kzrad}
[ "${kzrad:0:1}" = / ] || kzrad=$PWD/$kzrad
sizes=${1:-6}
chop=${2:-64}
bounces=${3:-16}
methods=${4:-${METHODS:-sparse normal off}}
[ "$methods" = - ] && methods=
threadlist=${THREADS:-1 $(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
stage() { grep -A1 "^$1" | grep -o '([0-9.]* seconds)' | tr -dc '0-9.' | head -1; }
# The number of a log line "label : N ..." (the memory report's form).
figure() { grep "^ *$1 :" | head -1 | awk -F: '{gsub(/ /, "", $2); print $2}'; }
median() { grep "^$1 $2 s" | awk '{print $5}'; }
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "kzrad: $kzrad ($(file -b "$kzrad" | cut -d, -f1))"
for size in ${sizes//,/ }; do
  rows=${size%x*}
  cols=${size#*x}
  map=grid${rows}x$cols
  if compile_grid_level "$work" "$map" "$rows" "$cols"; then
    cp "$map.bsp" unlit.bsp
    echo "== $rows x $cols rooms, chop $chop"
    transfers=
    for method in $methods; do
      for threads in $threadlist; do
        cp unlit.bsp "$map.bsp"
        rm -f "$map.inc"
        out=$(/usr/bin/time -f "TIME %e %U %S %M" "$kzrad" -nolog -chop "$chop" -vismatrix "$method" \
                -incremental -threads "$threads" "$map" 2>&1)
        code=$?
        patches=$(echo "$out" | grep -o '^[0-9]* base patches' | head -1)
        read -r _ wall user sys rss <<<"$(echo "$out" | grep '^TIME' | tail -1)"
        if echo "$out" | grep -q "Exceeded MAX_PATCHES"; then
          echo "$method, $threads threads: $patches; exceeds the method's patch limit (exit $code)"
          continue
        fi
        vis=$(echo "$out" | stage "BuildVisLeafs:")
        scales=$(echo "$out" | stage "MakeScales:\|MakeRGBScales:")
        cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        echo "$method, $threads threads: $patches; BuildVisLeafs ${vis:-n/a} s; MakeScales ${scales:-n/a} s;" \
             "run ${wall} s, ${cpu} processor s, peak $((rss / 1024)) MiB, exit $code"
        [ "$code" = 0 ] || echo "$out" | grep -iE "error|assume|memory" | head -3 | sed 's/^/    /'
        [ -f "$map.inc" ] && mv "$map.inc" kept.inc && kept=$method
        made=$(echo "$out" | figure "Transfer Lists")
        [ -n "$made" ] && transfers=$made
        if [ "$threads" != 1 ] || [ "$threadlist" = 1 ]; then
          echo "$out" | grep -E "visibility (matrix|rows)|predicted transfers" | sed 's/^/    /'
          index=$(echo "$out" | figure "Indices")
          data=$(echo "$out" | figure "Data")
          [ -n "$made" ] && awk -v m="$made" -v i="${index:-0}" -v d="${data:-0}" 'BEGIN {
              printf "    made: %d transfers in %.1f MiB (runs %.1f MiB, values %.1f MiB)\n",
                     m, (i + d) / 1048576, i / 1048576, d / 1048576 }'
        fi
      done
    done
    if [ -f kept.inc ]; then
      mv kept.inc "$map.inc"
    else
      # No method ran: the default method's transfers file, for the bounces.
      kept=sparse
      cp unlit.bsp "$map.bsp"
      out=$("$kzrad" -nolog -chop "$chop" -incremental "$map" 2>&1)
      transfers=$(echo "$out" | figure "Transfer Lists")
    fi
    if [ "${READBACK:-1}" != 0 ] && [ -f "$map.inc" ]; then
      # The transfers file of the last run that made one, read back.
      cp unlit.bsp "$map.bsp"
      out=$(/usr/bin/time -f "TIME %e %U %S %M" "$kzrad" -nolog -chop "$chop" -vismatrix "$kept" \
              -incremental "$map" 2>&1)
      read -r _ wall user sys rss <<<"$(echo "$out" | grep '^TIME' | tail -1)"
      echo "whole run with the $kept transfers file read back: ${wall} s, peak $((rss / 1024)) MiB" \
           "($(stat -c %s "$map.inc") bytes)"
      [ -n "$transfers" ] || transfers=$(echo "$out" | figure "Transfer Lists")
    fi
    # Bounces over the transfers file just written.
    if [ "$bounces" != 0 ] && [ -f "$map.inc" ]; then
      if ! command -v farm-bench >/dev/null; then
        echo "farm-bench not found: bounces not measured"
      else
        declare -A bwall bcpu
        for threads in 1 "$(nproc)"; do
          cp unlit.bsp "$map.bsp"
          fb=$(farm-bench -n 3 --timeout 1800 \
                 --vs "$kzrad -nolog -chop $chop -vismatrix $kept -incremental -bounce 1 -threads $threads $map" \
                 -- "$kzrad" -nolog -chop "$chop" -vismatrix "$kept" -incremental -bounce "$bounces" \
                 -threads "$threads" "$map" 2>&1)
          bwall[$threads]=$(echo "$(echo "$fb" | median A wall) - $(echo "$fb" | median B wall)" | bc -l)
          bcpu[$threads]=$(echo "$(echo "$fb" | median A cpu) - $(echo "$fb" | median B cpu)" | bc -l)
          per=$(echo "${bwall[$threads]} / ($bounces - 1)" | bc -l)
          ns=$(echo "${bcpu[$threads]} * 1000000000 / (($bounces - 1) * ${transfers:-1})" | bc -l)
          printf 'bounces, %s threads: %.4f s wall per bounce, %.2f processor ns per transfer (%s transfers)\n' \
            "$threads" "$per" "$ns" "${transfers:-?}"
          [ "$threads" = 1 ] || printf '    speed-up of a bounce: %.2f on %s threads\n' \
            "$(echo "${bwall[1]} / ${bwall[$threads]}" | bc -l)" "$threads"
        done
      fi
    fi
  fi
  rm -f "$work"/grid* "$work"/kept.inc "$work"/unlit.bsp
  cd - >/dev/null
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
