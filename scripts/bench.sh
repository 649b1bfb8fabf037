#!/bin/sh
# Runs every benchmark of the build folder and prints its figures (not part of `make test`).
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
BUILD_ABS="$(cd "$BUILD" && pwd)"
status=0
if [ -x "$BUILD/bench/hash/qel-bench-hash" ]; then
  "$BUILD/bench/hash/qel-bench-hash" || status=1
fi
if [ -x "$BUILD/bench/join_verify/qel-bench-join-verify" ]; then
  "$BUILD/bench/join_verify/qel-bench-join-verify" || status=1
fi
if [ -x "$BUILD/bench/download/qel-bench-download" ]; then
  # The engine's log lines go to a throw-away data folder, not the user's.
  logs="$(mktemp -d)"
  XDG_CONFIG_HOME="$logs" "$BUILD/bench/download/qel-bench-download" --build "$BUILD_ABS" || status=1
  rm -rf "$logs"
fi
if [ -x "$BUILD/bench/dsh_runtime/qel-bench-dsh-runtime" ]; then
  "$BUILD/bench/dsh_runtime/qel-bench-dsh-runtime" || status=1
fi
if [ -x "$BUILD/bench/history/qel-bench-history" ]; then
  "$BUILD/bench/history/qel-bench-history" || status=1
fi
exit $status
