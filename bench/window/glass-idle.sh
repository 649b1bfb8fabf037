#!/bin/sh
# What the glass costs the idle window: the proportional set size (PSS, /proc/PID/smaps_rollup)
# of the pages idle on the download page in a WebKitGTK window of the client's size, painted as
# the client paints (qel-bench-glass-pages), with the glass and with the glass set refused (the
# pages then keep their native controls), each beside a blank WebKitGTK view (qel-blank-view,
# the anchor), summed over each program and its WebKit processes, with the WebGL contexts the
# page made. The three run one at a time, in turn, several rounds; the medians are printed. A
# measurement, not a test. Runs on its own virtual display.
#
# usage: bench/window/glass-idle.sh [BUILD]   (BUILD defaults to "build")
#   GLASS_IDLE_RUNS     rounds (default 3)
#   GLASS_IDLE_SECONDS  idle seconds before each reading (default 30)
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/../.."
ROOT="$PWD"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
RUNS="${GLASS_IDLE_RUNS:-3}"
SETTLE="${GLASS_IDLE_SECONDS:-30}"

if [ -z "${QEL_GLASS_IDLE_INNER:-}" ]; then
  QEL_GLASS_IDLE_INNER=1 exec sh "$ROOT/scripts/virtual-display.sh" --screen 1440x900x24 sh "$0" "$BUILD"
fi

PAGES="$BUILD/bench/window/qel-bench-glass-pages"
BLANK="$BUILD/bench/idle/qel-blank-view"
[ -x "$PAGES" ] && [ -x "$BLANK" ] || { echo "build the glass pages and the blank view first: make build" >&2; exit 1; }
WORK="$(mktemp -d)"
mkdir -p "$WORK/rt"
chmod 700 "$WORK/rt"
export HOME="$WORK" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" \
  XDG_RUNTIME_DIR="$WORK/rt" GSETTINGS_BACKEND=memory
running=""
trap 'for p in $running; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT INT TERM

# "PSS USS" in KiB of the program $1 and its WebKit processes (its children). PSS shares each
# mapped page among every process on the machine that maps it (other WebKit programs running
# meanwhile lower it); USS, the pages mapped by these processes alone, does not move with them.
memory() {
  for p in "$1" $(ps -o pid= --ppid "$1"); do
    awk '/^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { uss += $2 } END { print pss + 0, uss + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null || true
  done | awk '{ p += $1; u += $2 } END { print p + 0, u + 0 }'
}

# One reading: starts "$@", waits for its page (or, for the blank view, its window) and the
# idle span, sets PSS, USS and SAID (what the page said), ends it.
reading() {
  "$@" >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  running="$pid"
  said=""
  if [ "$1" = "$PAGES" ]; then
    n=1800
    while [ "$n" -gt 0 ] && ! grep -q '^shown' "$WORK/out"; do
      kill -0 "$pid" 2>/dev/null || { cat "$WORK/err" >&2; echo "the pages ended before they were shown" >&2; exit 1; }
      sleep 0.1
      n=$((n - 1))
    done
    [ "$n" -gt 0 ] || { cat "$WORK/err" >&2; echo "the pages were not shown within three minutes" >&2; exit 1; }
    said=$(sed -n 's/^shown //p' "$WORK/out")
  else
    n=600
    while [ "$n" -gt 0 ] && ! xdotool search --name '^qel-blank-view$' >/dev/null 2>&1; do sleep 0.1; n=$((n - 1)); done
  fi
  sleep "$SETTLE"
  set -- $(memory "$pid")
  PSS=$1 USS=$2
  SAID=$said
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  running=""
}

glass="" plain="" blank="" said_glass="" said_plain=""
i=1
while [ "$i" -le "$RUNS" ]; do
  reading "$PAGES"; glass="$glass $PSS:$USS"; said_glass=$SAID
  reading "$PAGES" --no-glass; plain="$plain $PSS:$USS"; said_plain=$SAID
  reading "$BLANK"; blank="$blank $PSS:$USS"
  i=$((i + 1))
done

median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pss_of() { printf '%s\n' $1 | cut -d: -f1 | tr '\n' ' '; }
uss_of() { printf '%s\n' $1 | cut -d: -f2 | tr '\n' ' '; }
echo "idle memory of the pages on the download page, $SETTLE s after shown, $RUNS runs each one at a time (Xvfb 1440x900, compositing off), beside a blank WebKitGTK view (anchor), KiB"
echo "  with the glass ($said_glass)   PSS: $(pss_of "$glass")  USS: $(uss_of "$glass")"
echo "  without the glass ($said_plain)   PSS: $(pss_of "$plain")  USS: $(uss_of "$plain")"
echo "  blank view   PSS: $(pss_of "$blank")  USS: $(uss_of "$blank")"
for kind in PSS USS; do
  if [ "$kind" = PSS ]; then pick=pss_of; else pick=uss_of; fi
  awk -v k="$kind" -v g="$(median "$($pick "$glass")")" -v p="$(median "$($pick "$plain")")" -v b="$(median "$($pick "$blank")")" 'BEGIN {
    printf "median %s: with the glass %.1f MiB (%.2fx the blank view), without it %.1f MiB (%.2fx), blank view %.1f MiB; the glass costs %.1f MiB\n",
      k, g / 1024, g / b, p / 1024, p / b, b / 1024, (g - p) / 1024
  }'
done
