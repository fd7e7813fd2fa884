#!/usr/bin/env bash
# Paired runs of two kzvis builds (before and after a change) on generated
# maps: each map is compiled through kzcsg and kzbsp once, then kzvis of
# each build runs in turn on one thread and on all, ROUNDS times. Prints the
# processor seconds (user + system) and wall seconds of every run and the
# checksum of the level file it wrote (the visibility rows): the two builds
# must write the same bytes. Measures only; never fails a build.
# Usage: bench/kzvis_pair.sh BEFORE_BIN_DIR AFTER_BIN_DIR [maps...]
#   maps as in kzvis.sh: N (grid of N x N rooms), N:K (K slabs), open:N
#   (default: open:8 open:10 25:10)
#   KZVIS_MODE=-full picks the mode, KZVIS_THREADS="1 15" the thread
#   counts, ROUNDS=2 the rounds.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
shift 2
maps=("$@")
[ ${#maps[@]} -gt 0 ] || maps=(open:8 open:10 25:10)
mode=${KZVIS_MODE:-}
threads=${KZVIS_THREADS:-"1 $(nproc)"}
rounds=${ROUNDS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$after/kzmakewad" "$work" >/dev/null

printf "%-10s %7s %6s %-6s %10s %9s  %s\n" map threads round build "cpu s" "wall s" checksum
for entry in "${maps[@]}"; do
  if [[ $entry == open:* ]]; then
    IFS=: read -r _ n slabs <<<"$entry"
    map=open${n}
    python3 "$here/genmap.py" --kind open --size "$n" --slabs "${slabs:-1}" -o "$work/$map.map" >/dev/null 2>&1
  else
    IFS=: read -r n slabs <<<"$entry"
    map=grid${n}
    python3 "$here/genmap.py" --rows "$n" --cols "$n" --slabs "${slabs:-1}" -o "$work/$map.map" >/dev/null 2>&1
  fi
  ( cd "$work" && "$after/kzcsg" -nolog "$map" >/dev/null 2>&1 && "$after/kzbsp" -nolog "$map" >/dev/null 2>&1 ) ||
    { echo "$entry: kzcsg or kzbsp failed"; continue; }
  for t in $threads; do
    for ((r = 1; r <= rounds; r++)); do
      for side in before after; do
        bin=$before; [ $side = after ] && bin=$after
        d=$work/$side; mkdir -p "$d"
        cp "$work/$map.bsp" "$work/$map.prt" "$d/"
        ( cd "$d" && /usr/bin/time -f "%U %S %e" -o "$map.time" "$bin/kzvis" -nolog -threads "$t" $mode "$map" >/dev/null 2>&1 )
        read -r user sys wall <"$d/$map.time"
        sum=$(md5sum <"$d/$map.bsp" | cut -c1-16)
        awk -v m="$entry" -v t="$t" -v r="$r" -v s="$side" -v u="$user" -v y="$sys" -v w="$wall" -v c="$sum" \
          'BEGIN { printf "%-10s %7d %6d %-6s %10.2f %9.2f  %s\n", m, t, r, s, u + y, w, c }'
      done
    done
  done
done
