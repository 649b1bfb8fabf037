#!/bin/sh
# What the assistant page costs while it sits idle, beside the download page idle in the same
# window (the anchor) and a blank WebKitGTK view running alongside: the CPU time of the client
# and all its WebKit processes per second, first on the download page, then on the toolbox's
# assistant page, each read over the same span after the page has settled. A measurement, not a
# test. Runs on its own virtual display against the local fake site, signed in as the demo
# account, with a throw-away data folder.
#
# usage: bench/window/page-idle.sh [BUILD]   (BUILD defaults to "build")
#   PAGE_IDLE_SECONDS   length of each reading in seconds (default 120)
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/../.."
ROOT="$PWD"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SPAN="${PAGE_IDLE_SECONDS:-120}"
# The download page samples its speed line for a minute after start-up, then rests.
SETTLE_DOWNLOAD=75
SETTLE=20

if [ -z "${QEL_PAGE_IDLE_INNER:-}" ]; then
  QEL_PAGE_IDLE_INNER=1 exec sh "$ROOT/scripts/virtual-display.sh" --screen 1440x900x24 dbus-run-session -- sh "$0" "$BUILD"
fi

. "$ROOT/scripts/window-session.sh"
start_blank_and_client

ticks() {  # "pid ticks" of each process in the tree of $1: CPU ticks used so far
  for p in $(tree "$1"); do
    awk -v p="$p" '{ print p, $14 + $15 }' "/proc/$p/stat" 2>/dev/null || true
  done
}
# Ticks between two `ticks` listings ($1 earlier, $2 later): a process that ended in between
# takes its last reading with it, so only processes seen at the end count, from 0 when new.
spent() {
  printf '%s\n--\n%s\n' "$1" "$2" | awk '
    $0 == "--" { late = 1; next }
    NF == 2 && !late { before[$1] = $2; next }
    NF == 2 && late { t += $2 - (($1 in before) ? before[$1] : 0) }
    END { print t + 0 }'
}
hz=$(getconf CLK_TCK)
# Core share of the client and of the blank view over the next $SPAN seconds: "client blank".
reading() {
  c0=$(ticks "$client"); b0=$(ticks "$blank")
  sleep "$SPAN"
  c1=$(ticks "$client"); b1=$(ticks "$blank")
  awk -v c="$(spent "$c0" "$c1")" -v b="$(spent "$b0" "$b1")" -v hz="$hz" -v s="$SPAN" 'BEGIN { printf "%.4f %.4f\n", c / (hz * s), b / (hz * s) }'
}

sleep "$SETTLE_DOWNLOAD"
download=$(reading)
# The toolbox opens on its assistant tab; the pointer then leaves the window.
win=$(xdotool search --name '^岚途客下载站$' | tail -n 1)
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool mousemove --window "$win" 113 586 click 1
sleep 1
xdotool mousemove 1439 899
sleep "$SETTLE"
[ -n "${PAGE_IDLE_SHOT:-}" ] && import -window root "$PAGE_IDLE_SHOT"
assistant=$(reading)
kill -0 "$client" 2>/dev/null || { echo "the client ended during the measurement" >&2; tail -n 20 "$WORK/client.out" >&2; exit 1; }

echo "idle CPU by page, $SPAN s each after it settled ($SETTLE_DOWNLOAD s, $SETTLE s), load average $(cut -d' ' -f1-3 /proc/loadavg), signed in, nothing downloading (Xvfb 1440x900), the download page the anchor"
set -- $download; dl=$1; dl_blank=$2
set -- $assistant; ai=$1; ai_blank=$2
awk -v a="$ai" -v d="$dl" -v ab="$ai_blank" -v db="$dl_blank" 'BEGIN {
  printf "  download page   %.4f core   (blank view alongside %.4f)\n", d, db
  printf "  assistant page  %.4f core   (blank view alongside %.4f)\n", a, ab
  printf "assistant page / download page = %.4f / %.4f = %.2fx; goal <= 0.01 core: %s\n", a, d, (d > 0 ? a / d : 0), (a <= 0.01 ? "met" : "MISSED")
}'
