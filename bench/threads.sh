#!/bin/sh
# Thread pool scaling: runs bench_threads with items of the given lengths in
# microseconds (default 50 and 200) on 1, 2, 4 ... N threads and prints the
# speed-ups. Measures only; never fails a build.
#   bash bench/threads.sh [microseconds...]
# Build first: cmake --build build/release --target bench_threads
BIN=${KZ_BIN:-build/release/bin}
if [ ! -x "$BIN/bench_threads" ]; then
    echo "bench_threads not found in $BIN (build the target bench_threads)" >&2
    exit 0
fi
[ $# -gt 0 ] || set -- 50 200
for us in "$@"; do
    # About two seconds of work on one thread whatever the item length.
    items=$(awk -v us="$us" 'BEGIN { n = int(2000000 / us); if (n < 100) n = 100; print n }')
    echo "== items of $us us"
    "$BIN/bench_threads" "$us" "$items" | grep -v "seconds)$"
    echo
done
