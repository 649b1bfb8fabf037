#!/bin/sh
# Pictures of every page in the real window, signed in to the fake site, at the window's own
# size (1261 x 788) and at its smallest (900 x 600), for a reader to look at; it fails when the
# client prints a toolkit assertion. Run it on a virtual display with a window manager:
#   scripts/virtual-display.sh --screen 1440x900x24 dbus-run-session -- \
#     sh tests/shell/gui/screens.sh build/src/app/qel-download-station build/tests/shell/qel-xwin-probe \
#       build/tools/fake-site/qel-fake-site /tmp/qel-screens-work /tmp/qel-screens
set -u
CLIENT=$1 PROBE=$2 SITE=$3 WORK=$4 OUT=$5
TITLE="岚途客下载站"
rm -rf "$WORK"
mkdir -p "$WORK/rt" "$OUT"
chmod 700 "$WORK/rt"
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/rt" HOME="$WORK"
export GSETTINGS_BACKEND=memory
DATA="$XDG_CONFIG_HOME/QELDownloadStation"
LOG="$DATA/logs/startup.log"
failures=0
logged() { n=$(grep -c "$1" "$LOG" 2>/dev/null); echo "${n:-0}"; }
wait_log() {  # wait_log TEXT TENTHS
  tries=$2
  while [ "$tries" -gt 0 ]; do
    [ "$(logged "$1")" -gt 0 ] && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  echo "FAIL: never logged: $1"
  failures=$((failures + 1))
  return 1
}
geometry() {
  eval "$("$PROBE" geom "$TITLE" | sed -E 's/([0-9]+)x([0-9]+)@([0-9-]+),([0-9-]+).*/WIDTH=\1 HEIGHT=\2 X=\3 Y=\4/')"
}
# Pages build on their first visit and glass faces settle after a resize: a picture waits a
# moment (it only shows; nothing is compared).
shot() {  # shot NAME
  sleep 3
  geometry
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT/$1-${WIDTH}x${HEIGHT}.png"
}
# The navigation's items share the column below the avatar and the nickname, the active one
# (ACTIVE) and a hovered one taking 1.9 shares. Each is clicked where it lies both before the
# pointer reaches it and once it has grown under the pointer.
ACTIVE=0
nav() {  # nav INDEX (0 download, 1 join, 2 toolbox, 3 guide)
  geometry
  if [ "$WIDTH" -lt 1180 ]; then top=168 side=66; else top=196 side=85; fi
  bottom=$((HEIGHT - 26))
  y=$(awk -v i="$1" -v a="$ACTIVE" -v t="$top" -v b="$bottom" 'function span(big, k,   s, j, lo) {
      s = 0; lo = 0
      for (j = 0; j < 4; j++) { w = (j == big) ? 1.9 : 1; if (j == k) lo = s; s += w }
      hi = lo + ((k == big) ? 1.9 : 1); return lo / s " " hi / s }
    BEGIN { split(span(a, i), p, " "); split(span(i, i), q, " ")
      lo = p[1] > q[1] ? p[1] : q[1]; hi = p[2] < q[2] ? p[2] : q[2]
      printf "%d", t + (b - t) * (lo + hi) / 2 }')
  xdotool mousemove $((X + 14 + side)) $((Y + y)) click 1
  ACTIVE=$1
}
settings() { geometry; xdotool mousemove $((X + WIDTH - 8 - 3 * 40 - 17)) $((Y + 20)) click 1; }

openbox >"$WORK/openbox.log" 2>&1 &
wm_pid=$!
password="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
mkfifo "$WORK/site.out"
"$SITE" --listen 127.0.0.1:0 --user "demo:$password" >"$WORK/site.out" &
site_pid=$!
trap 'kill $wm_pid $site_pid 2>/dev/null' EXIT
read -r ready <"$WORK/site.out"
port=$(printf '%s' "$ready" | sed -E 's/.*"port":([0-9]+).*/\1/')
ca=$(printf '%s' "$ready" | sed -E 's/.*"ca":"([^"]+)".*/\1/')
export QEL_DEV_SITE_CONNECT="127.0.0.1:$port" QEL_DEV_CA="$ca"

mkdir -p "$DATA" "$WORK/Downloads"
printf '{"agreed":true,"dlPath":"%s/Downloads/BeamMP-Launcher/Resources/Client"}' "$WORK" >"$DATA/config.json"
"$CLIENT" >"$WORK/client.out" 2>&1 &
pid=$!
wait_log "login: dialog ready" 600
shot login
xdotool type --delay 20 demo
xdotool key Tab
xdotool type --delay 20 "$password"
xdotool key Return
wait_log "renderer: page shown" 600
for size in 1261x788 900x600; do
  # The smallest size: the corner grip dragged far up-left, until the window stops at it.
  for attempt in 1 2 3 4; do
    geometry
    [ "${WIDTH}x${HEIGHT}" = "$size" ] && break
    was="${WIDTH}x${HEIGHT}"
    "$PROBE" drag "$TITLE" $((X + WIDTH - 3)) $((Y + HEIGHT - 3)) $((X + 300)) $((Y + 200))
    # Until the window manager has applied the drag (the size changes), at most 10 s.
    for tenth in $(seq 100); do
      geometry
      [ "${WIDTH}x${HEIGHT}" != "$was" ] && break
      sleep 0.1
    done
  done
  nav 0; shot download
  nav 1; shot join
  nav 2; shot toolbox
  nav 3; shot guide
  settings; shot settings
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if grep -q CRITICAL "$WORK/client.out"; then
  echo "FAIL: the client printed toolkit assertions:"
  grep CRITICAL "$WORK/client.out"
  failures=$((failures + 1))
fi
ls "$OUT"
echo "$failures failed"
[ "$failures" -eq 0 ]
