#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing,
# builds the Release tools and compiles the bundled example map.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/compile-example.sh build/release
