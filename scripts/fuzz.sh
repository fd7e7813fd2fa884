#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, all at once,
# each on a copy of its seed corpus. Fails when any target finds a crash.
# Usage: scripts/fuzz.sh [seconds-per-target] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=$(cd "${2:-build/fuzz}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for exe in "$dir"/bin/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe"); name=${name#fuzz_}
  mkdir -p "$work/$name/corpus" "$work/$name/art"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"; fi
  ( cd "$work/$name" && ASAN_OPTIONS=detect_leaks=0 "$exe" -max_total_time="$secs" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$work/$name/art/" corpus >"$work/$name/log" 2>&1 ) &
  pids+=($!); names+=("$name")
done
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: clean ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/${names[$i]}/log" | awk '{print $2}') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 40 "$work/${names[$i]}/log"; fail=1
  fi
done
exit $fail
