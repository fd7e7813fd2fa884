#!/usr/bin/env bash
# Compiles the bundled example map through every stage, in build/example/.
# Usage: scripts/compile-example.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release}/bin
out=build/example
mkdir -p "$out"
cp examples/example.map examples/room_classic.map "$out/"
"$bin/kzmakewad" "$out"
cd "$out"
for map in example room_classic; do
  echo "=== $map"
  "../../$bin/kzcsg" "$map"
  "../../$bin/kzbsp" "$map"
  "../../$bin/kzvis" "$map"
  "../../$bin/kzrad" "$map"
done
echo "Level files written: $(ls "$PWD"/*.bsp)"
