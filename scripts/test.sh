#!/bin/sh
# Runs every native test (CTest) and every page test (node's test runner).
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 || status=1
if [ -d tests/renderer ] && ls tests/renderer/*.test.mjs >/dev/null 2>&1; then
  QEL_BINARY_DIR="$PWD/$BUILD" node --test --test-concurrency=4 tests/renderer/ || status=1
fi
exit $status
