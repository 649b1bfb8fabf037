#!/bin/sh
# Builds the Windows x64 tree: the cross-built libraries (cached, see build-win-deps.sh), then
# the CMake tree with the MinGW-w64 toolchain file. The page embedder runs on this machine: it
# comes from the native tree (HOST_BUILD, "build"), brought up to date first.
#   scripts/build-win.sh [folder]
set -eu
cd "$(dirname "$0")/.."
WIN_BUILD="${1:-build-win}"
JOBS="${JOBS:-3}"
HOST_BUILD="${HOST_BUILD:-build}"
sh scripts/build-win-deps.sh "$WIN_BUILD/deps"
[ -f "$HOST_BUILD/build.ninja" ] ||
  cmake -S . -B "$HOST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_DEV_SITE=ON >/dev/null
cmake --build "$HOST_BUILD" -j "$JOBS" --target qel-embed-pages >/dev/null
cmake -S . -B "$WIN_BUILD/tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQEL_DEV_SITE=ON -DQEL_WIN_DEPS="$PWD/$WIN_BUILD/deps" \
  -DQEL_HOST_EMBED_PAGES="$PWD/$HOST_BUILD/src/context/qel-embed-pages" >/dev/null
cmake --build "$WIN_BUILD/tree" -j "$JOBS"
