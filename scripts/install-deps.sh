#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing:
# compilers (with i386 multilib and clang for fuzzing), CMake, GoogleTest and
# tcmalloc for both architectures.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
for p in g++ g++-multilib cmake ninja-build clang libclang-rt-14-dev libgtest-dev googletest \
         libgoogle-perftools-dev libgoogle-perftools-dev:i386 python3; do
  have "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
