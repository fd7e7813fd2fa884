#!/usr/bin/env bash
# Peak memory (maximum resident set size) of every tool against the brush
# count, on generated grid maps of growing size (kzrad too, once built).
# Usage: bench/memory.sh [SIZE[:SLABS]...]   (default: 3 6 12:2 18:5 25:10)
# SIZE rooms a side; SLABS stacked brushes per wall and pillar (see
# genmap.py). Each stage runs on all threads (the default), kzvis in its
# full flow. Measures only; a stage that fails is reported as FAIL.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(3 6 12:2 18:5 25:10)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null

# Peak resident memory of one stage in MiB, or FAIL when it fails. GNU
# time (Debian package "time") reads it from the finished child's rusage;
# a wrapper in a larger process would add its own pages to the figure,
# since a forked child counts the pages it shares before exec.
command -v /usr/bin/time >/dev/null || { echo "bench/memory.sh needs GNU time (/usr/bin/time)" >&2; exit 1; }
peak() {
  if /usr/bin/time -f %M -o rss.txt "$@" >stage.log 2>&1; then
    awk '{ printf "%.1f", $1 / 1024 }' rss.txt
  else
    echo FAIL
  fi
}

printf "%6s %8s %8s | %9s %9s %9s %9s %9s  (peak MiB)\n" grid brushes "bsp KiB" kzcsg kzbsp kzvis kzrad lumpex
for entry in "${sizes[@]}"; do
  n=${entry%%:*}
  slabs=1
  [[ $entry == *:* ]] && slabs=${entry##*:}
  map=grid${n}_$slabs
  brushes=$(python3 "$here/genmap.py" --rows "$n" --cols "$n" --slabs "$slabs" -o "$work/$map.map" 2>&1 | awk '{print $1}')
  cd "$work"
  c=$(peak "$bin/kzcsg" -nolog "$map")
  b=$(peak "$bin/kzbsp" -nolog "$map")
  v=$(peak "$bin/kzvis" -nolog -full "$map")
  r=-
  [ -x "$bin/kzrad" ] && r=$(peak "$bin/kzrad" -nolog "$map")
  l=$(peak "$bin/lumpex" -export "$map")
  size=$( [ -f "$map.bsp" ] && echo $(( $(stat -c %s "$map.bsp") / 1024 )) || echo - )
  printf "%6s %8s %8s | %9s %9s %9s %9s %9s\n" "${n}x$n" "$brushes" "$size" "$c" "$b" "$v" "$r" "$l"
  rm -f "$map".*
  cd - >/dev/null
done
