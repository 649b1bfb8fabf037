#!/bin/sh
# Runs the Windows tree's native tests under Wine (ctest with Wine as the emulator, the
# build's own prefix). One Wine server stays up for the whole run: each test then starts in
# about a second instead of starting a server of its own.   scripts/test-win.sh [folder]
set -eu
cd "$(dirname "$0")/.."
. scripts/run-mark.sh
run_begin "$@"
TREE="${1:-build-win}/tree"
prefix="$PWD/$TREE/wine-prefix"
# However the run ends, its Wine servers end with it (the desktop case's prefix has its own).
run_wine_prefixes="$prefix $PWD/$TREE/wine-prefix-desktop"
run_traps
# Creates and boots the prefix once, before the tests start in parallel.
sh scripts/wine-run.sh "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true
export WINEPREFIX="$prefix"
wineserver -w
wineserver -p60
# Wine's own services start with the first program and live as long as the server: start them
# now, away from ctest's pipes (a service holding a test's output would make ctest wait for it).
sh scripts/wine-run.sh "$prefix" cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
status=0
# Each case runs once, four at a time also on a small machine: a case spends most of its time
# waiting on Wine (its start, the one server), and two at a time left two CPUs half idle.
ctest --test-dir "$TREE" --output-on-failure -j 4 --timeout 300 || status=1
exit $status
