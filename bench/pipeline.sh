#!/usr/bin/env bash
# Times the whole compile pipeline (kzcsg, kzbsp, kzvis, kzrad) on generated
# grid maps of growing size, once on one thread and once on all threads, and
# prints each run's stage times, each tool's share of the run, the processor
# time, the largest peak memory of a stage, the speed-up of the whole run and
# whether both runs wrote the same level file; the last columns are kzcsg's
# CSG stage alone (its pool run).
# Usage: bench/pipeline.sh [SIZE[:SLABS]...]   (default: 3 6 12:2 18:5 25:10)
# SIZE rooms a side; SLABS stacked brushes per wall and pillar (more brushes,
# same level size: the largest maps must still fit the level format).
# THREADS (default: the online processors) is the thread count of the second
# run; KZVIS_MODE (default -full) is kzvis's mode ("" for the default flow);
# KZRAD_ARGS (default none: 8 bounces) are kzrad's options, TOOLS (default
# "kzcsg kzbsp kzvis kzrad") the stages run, in order.
# Measures only; a stage that fails is reported and the next size is tried.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
. "$here/common.sh"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(3 6 12:2 18:5 25:10)
threads=${THREADS:-$(nproc)}
vismode=${KZVIS_MODE--full}
radargs=${KZRAD_ARGS:-}
read -r -a tools <<<"${TOOLS:-kzcsg kzbsp kzvis kzrad}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null
timer=
[ -x /usr/bin/time ] && timer=/usr/bin/time

# Runs one stage; sets wall (seconds, or FAIL), cpu (user + system seconds)
# and rss (peak MiB).
stage() {
  local start end
  cpu=0 rss=0
  start=$(date +%s.%N)
  if [ -n "$timer" ]; then
    "$timer" -f "%U %S %M" -o "$work/time.txt" "$@" >"$work/stage.log" 2>&1
  else
    "$@" >"$work/stage.log" 2>&1
  fi
  local rc=$?
  end=$(date +%s.%N)
  if [ $rc -ne 0 ]; then
    wall=FAIL
    return
  fi
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  if [ -n "$timer" ]; then
    cpu=$(awk 'END { printf "%.2f", $1 + $2 }' "$work/time.txt")
    rss=$(awk 'END { printf "%.0f", $3 / 1024 }' "$work/time.txt")
  fi
}

# Seconds of kzcsg's CSG stage (the pool run after "CSGBrush:") in the stage log.
csgstage() {
  awk '/^CSGBrush:/ { getline; if (sub(/.*\(/, "") && sub(/ seconds.*/, "")) print; exit }' "$work/stage.log"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)   kzvis mode: ${vismode:-default}"
header=$(printf "%8s %7s %7s |" grid brushes threads)
for tool in "${tools[@]}"; do header+=$(printf " %7s" "$tool"); done
header+=$(printf " %8s |" total)
for tool in "${tools[@]}"; do header+=$(printf " %5s" "${tool#kz}%"); done
header+=$(printf " | %8s %8s | %7s %5s | %9s %7s" "cpu s" "peak MiB" speedup same "csg stage" speedup)
echo "$header"
for entry in "${sizes[@]}"; do
  split_size_arg "$entry"
  map=grid${n}_$slabs
  brushes=$(python3 "$here/genmap.py" --rows "$n" --cols "$n" --slabs "$slabs" -o "$work/$map.map" 2>&1 | awk '{print $1}')
  total1= csgs1=
  for t in 1 "$threads"; do
    run="$work/t$t"
    rm -rf "$run"
    mkdir -p "$run"
    cp "$work/$map.map" "$work"/*.wad "$run/"
    cd "$run"
    times=() cpus=0 peak=0 failed=
    for tool in "${tools[@]}"; do
      args=(-threads "$t" -nolog)
      [ "$tool" = kzvis ] && [ -n "$vismode" ] && args+=("$vismode")
      # shellcheck disable=SC2206
      [ "$tool" = kzrad ] && [ -n "$radargs" ] && args+=($radargs)
      stage "$bin/$tool" "${args[@]}" "$map"
      [ "$tool" = kzcsg ] && csgs=$(csgstage)
      times+=("$wall")
      cpus=$(awk -v a="$cpus" -v b="$cpu" 'BEGIN { printf "%.2f", a + b }')
      [ "$rss" -gt "$peak" ] && peak=$rss
      if [ "$wall" = FAIL ]; then
        failed=$tool
        break
      fi
      if [ "$tool" = kzbsp ] && ! "$bin/kzlevelcheck" "$map.bsp" "$map.prt" >"$work/check.log" 2>&1; then
        failed="$tool (level check)"
        break
      fi
    done
    cd "$work"
    if [ -n "$failed" ]; then
      printf "%8s %7s %7s | %s failed\n" "${n}x$n" "$brushes" "$t" "$failed"
      continue
    fi
    total=$(printf "%s\n" "${times[@]}" | awk '{ t += $1 } END { printf "%.2f", t }')
    share() { awk -v a="$1" -v t="$total" 'BEGIN { printf "%.0f", (t > 0) ? 100 * a / t : 0 }'; }
    speedup=- same=- csgspeedup=-
    [ -n "$csgs" ] || csgs=-
    if [ "$t" = 1 ]; then
      total1=$total
      csgs1=$csgs
      cp "$run/$map.bsp" "$work/$map.bsp.1"
    else
      [ -n "$total1" ] && speedup=$(awk -v a="$total1" -v b="$total" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
      [ "$csgs" != - ] && [ "${csgs1:--}" != - ] &&
        csgspeedup=$(awk -v a="$csgs1" -v b="$csgs" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
      [ -f "$work/$map.bsp.1" ] && { cmp -s "$work/$map.bsp.1" "$run/$map.bsp" && same=yes || same=NO; }
    fi
    line=$(printf "%8s %7s %7s |" "${n}x$n" "$brushes" "$t")
    for w in "${times[@]}"; do line+=$(printf " %7s" "$w"); done
    line+=$(printf " %8s |" "$total")
    for w in "${times[@]}"; do line+=$(printf " %5s" "$(share "$w")"); done
    line+=$(printf " | %8s %8s | %7s %5s | %9s %7s" "$cpus" "$peak" "$speedup" "$same" "$csgs" "$csgspeedup")
    echo "$line"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
