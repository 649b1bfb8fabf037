#!/bin/sh
# Start-up to the window's first map: the time from the client's process start until its window
# "岚途客下载站" is viewable on the display, beside the same time for a blank WebKitGTK view
# (qel-blank-view, the anchor), started the same way on the same display, alternately, several
# runs each; the medians and their ratio (goal: at most 1.5x the blank view). A measurement,
# not a test. Runs on its own virtual display (Xvfb, with openbox when installed) against the
# local fake site, with a throw-away data folder that a first, unmeasured start has signed in
# as the demo account, so that later starts find what a returning user's folder holds.
# Each client start is also followed to its first usable page: its start-up log's line
# "renderer: reveal settled" (the rows are drawn and the reveal has ended, so every press is
# answered), beside a goal of 1.5x the blank view's median map plus the reveal's own 940 ms
# (its longest animation, the rim's glow, after which it settles). The start-up log lines of the
# median client start follow, each at the milliseconds after launch it was written.
#
# usage: bench/window/map-time.sh [BUILD]   (BUILD defaults to "build")
#   MAP_RUNS   measured starts of each program (default 7)
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/../.."
ROOT="$PWD"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
RUNS="${MAP_RUNS:-7}"

if [ -z "${QEL_MAP_INNER:-}" ]; then
  QEL_MAP_INNER=1 exec sh "$ROOT/scripts/virtual-display.sh" --screen 1440x900x24 dbus-run-session -- sh "$0" "$BUILD"
fi

WATCH="$BUILD/bench/window/qel-map-watch"
[ -x "$WATCH" ] || { echo "build the map watcher first: make build" >&2; exit 1; }
. "$ROOT/scripts/window-session.sh"

# The unmeasured first start: signed in, the download page shown with the catalogue's rows
# (kept for the next starts, as a returning user's folder keeps them), then quit.
"$CLIENT" >"$WORK/client.out" 2>&1 &
first=$!
pids="$first $pids"
sign_in
wait_log "renderer: dl: mods fetched" 60
kill "$first"
wait "$first" || true

# One start of $2 (window title $1); prints its milliseconds to the first map.
one() {
  QEL_MAP_OUT="$WORK/run.out" "$WATCH" "$1" "$2" 2>>"$WORK/watch.err" || {
    cat "$WORK/watch.err" >&2
    exit 1
  }
}
# One start of the client, run $1: prints its milliseconds to the first map and to its first
# usable page; its timed start-up log lines go to $WORK/lines.$1.
one_client() {
  QEL_MAP_LOG="$LOG" QEL_MAP_UNTIL="renderer: reveal settled" QEL_MAP_LINES="$WORK/lines.$1" \
    one 岚途客下载站 "$CLIENT"
}
blank_ms="" client_ms="" usable_ms=""
i=1
while [ "$i" -le "$RUNS" ]; do
  # Alternate which goes first, so that neither always meets a machine the other just warmed.
  if [ $((i % 2)) -eq 1 ]; then
    b=$(one qel-blank-view "$BLANK"); c=$(one_client "$i")
  else
    c=$(one_client "$i"); b=$(one qel-blank-view "$BLANK")
  fi
  blank_ms="$blank_ms $b" client_ms="$client_ms ${c% *}" usable_ms="$usable_ms ${c#* }"
  printf '%s %s\n' "${c#* }" "$i" >>"$WORK/usable"
  i=$((i + 1))
done

median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mb=$(median "$blank_ms")
mc=$(median "$client_ms")
mu=$(median "$usable_ms")
echo "start-up to the window's first map, $RUNS starts each (Xvfb 1440x900, $(command -v openbox >/dev/null && echo openbox || echo 'no window manager')), beside a blank WebKitGTK view (anchor)"
echo "  client ms:    $client_ms"
echo "  blank view ms:$blank_ms"
awk -v c="$mc" -v b="$mb" 'BEGIN {
  r = c / b
  printf "median: client %d ms, blank view %d ms  (%.2fx the blank view, target <= 1.5x: %s)\n", c, b, r, (r <= 1.5 ? "met" : "MISSED")
}'
echo "first usable page (\"renderer: reveal settled\"), ms after launch:$usable_ms"
awk -v u="$mu" -v b="$mb" 'BEGIN {
  goal = 1.5 * b + 940
  printf "median: first usable page %d ms = %.2fx the blank view'"'"'s map; goal 1.5 x %d + 940 ms reveal = %d ms: %s\n", u, u / b, b, goal, (u <= goal ? "met" : "MISSED")
}'
# Where the time of the median start went: its start-up log lines as they were written.
middle=$(sort -n "$WORK/usable" | sed -n "$(((RUNS + 1) / 2))p" | cut -d' ' -f2)
echo "  start-up log of the median start (ms after launch, then the line):"
sed 's/^\([0-9]*\)\t[^ ]* [^ ]* [^ ]* /    \1  /' "$WORK/lines.$middle"
# From the client's own start-up (its main function) to its window being built and clipped.
created=$(sed -n 's/.*native: window created +\([0-9]*\)ms$/\1/p' "$LOG" | tail -n "$RUNS" | tr '\n' ' ')
echo "  the client's own \"window created\" marks, ms after its start-up began: $created"
