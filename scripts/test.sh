#!/usr/bin/env bash
# The project's test command: builds and tests the Release, ASan+UBSan and
# i386 configurations, then runs every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
for config in release asan i386; do
  echo "=== $config: build"
  bash scripts/build.sh "$config"
  echo "=== $config: test"
  # The tools keep their tables for the whole run and leave them to the
  # process exit, and the in-process tests end runs through the error path
  # on purpose, so leak reports would only list those tables.
  ( cd "build/$config" && ASAN_OPTIONS=detect_leaks=0 ctest -j "$jobs" --output-on-failure --timeout 900 )
done
echo "=== release and i386 write the same levels"
bash scripts/compare-builds.sh build/release build/i386
echo "=== fuzz"
bash scripts/build.sh fuzz
bash scripts/fuzz.sh "${KZ_FUZZ_SECONDS:-20}"
