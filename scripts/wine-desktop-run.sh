#!/bin/sh
# Runs a Windows program under Wine on a virtual X display, in a prefix of its own:
#   scripts/wine-desktop-run.sh PREFIX program.exe [args...]
# A prefix's desktop and tray belong to the display of the session's first program, so the
# session that creates the prefix (without a display) is left to end first.
set -eu
here="$(dirname "$0")"
prefix="$1"
shift
sh "$here/wine-run.sh" "$prefix" cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
WINEPREFIX="$prefix" wineserver -w
exec sh "$here/virtual-display.sh" --screen 1280x800x24 sh "$here/wine-run.sh" "$prefix" "$@"
