#!/usr/bin/env bash
# Configures and builds one configuration: release (default), asan, i386 or fuzz.
# Usage: scripts/build.sh [config] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
dir=${2:-build/$config}
jobs=$(nproc)
case "$config" in
  release) opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_SANITIZE=ON) ;;
  i386)    opts=(-DCMAKE_BUILD_TYPE=Release -DKZ_M32=ON) ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown configuration '$config'" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
