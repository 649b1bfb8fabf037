#!/bin/sh
# Builds the Windows x64 tree: the cross-built libraries (cached, see build-win-deps.sh), then
# the CMake tree with the MinGW-w64 toolchain file.   scripts/build-win.sh [folder]
set -eu
cd "$(dirname "$0")/.."
WIN_BUILD="${1:-build-win}"
JOBS="${JOBS:-3}"
sh scripts/build-win-deps.sh "$WIN_BUILD/deps"
cmake -S . -B "$WIN_BUILD/tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQEL_DEV_SITE=ON -DQEL_WIN_DEPS="$PWD/$WIN_BUILD/deps" >/dev/null
cmake --build "$WIN_BUILD/tree" -j "$JOBS"
