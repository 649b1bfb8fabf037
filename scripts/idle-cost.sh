#!/bin/sh
# What the client costs while it sits idle on the download page: the proportional set size
# (PSS, /proc/PID/smaps_rollup) of the client and every WebKit child process, summed, after
# 30 seconds and after ten minutes, and the CPU time they use per minute, each beside the same
# figures of a blank WebKitGTK view (qel-blank-view) measured in the same run on the same
# display. Prints figures; it is a measurement, not a test. Runs the client on its own virtual
# display (Xvfb, with the openbox window manager when installed) against the local fake site,
# signed in as a demo account, with a throw-away data folder.
#
# usage: scripts/idle-cost.sh [BUILD]      (BUILD defaults to "build")
#   IDLE_SECONDS   length of the long reading in seconds (default 600)
#   IDLE_LISTED_MODS  mods the site lists beyond its four demo files (default 0)
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$PWD"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
LONG="${IDLE_SECONDS:-600}"
LISTED="${IDLE_LISTED_MODS:-0}"

if [ -z "${QEL_IDLE_INNER:-}" ]; then
  QEL_IDLE_INNER=1 exec xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- sh "$0" "$BUILD"
fi

CLIENT="$BUILD/src/app/qel-download-station"
SITE="$BUILD/tools/fake-site/qel-fake-site"
BLANK="$BUILD/bench/idle/qel-blank-view"
[ -x "$CLIENT" ] && [ -x "$SITE" ] && [ -x "$BLANK" ] || { echo "build the client, the fake site and the blank view first: make build" >&2; exit 1; }
WORK="$(mktemp -d)"
mkdir -p "$WORK/rt" "$WORK/downloads" "$WORK/config/QELDownloadStation"
chmod 700 "$WORK/rt"
export HOME="$WORK" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" \
  XDG_RUNTIME_DIR="$WORK/rt" GSETTINGS_BACKEND=memory
LOG="$XDG_CONFIG_HOME/QELDownloadStation/logs/startup.log"

pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

if command -v openbox >/dev/null 2>&1; then
  openbox >/dev/null 2>&1 &
  pids="$pids $!"
fi

password="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
mkfifo "$WORK/site.out"
"$SITE" --listen 127.0.0.1:0 --user "demo:$password" --cache "$BUILD/demo/site-cache" \
  --listed-mods "$LISTED" >"$WORK/site.out" &
pids="$pids $!"
read -r ready <"$WORK/site.out"
field() { printf '%s' "$ready" | node -e "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>console.log(JSON.parse(s).$1))"; }
export QEL_DEV_SITE_CONNECT="127.0.0.1:$(field port)" QEL_DEV_CA="$(field ca)"

printf '{"agreed":true,"dlPath":"%s"}' "$WORK/downloads" >"$XDG_CONFIG_HOME/QELDownloadStation/config.json"
"$BLANK" >"$WORK/blank.out" 2>&1 &
blank=$!
pids="$blank $pids"
"$CLIENT" >"$WORK/client.out" 2>&1 &
client=$!
pids="$client $pids"

# Waits up to $2 seconds for the start-up log to hold $1.
wait_log() {
  n=$(($2 * 10))
  while [ "$n" -gt 0 ]; do
    grep -q "$1" "$LOG" 2>/dev/null && return 0
    sleep 0.1
    n=$((n - 1))
  done
  echo "gave up waiting for '$1' in the start-up log" >&2
  exit 1
}
wait_log "native: fixed-content final" 90
# The sign-in dialog is open and its account field has the keyboard once the window is active
# (a build that does not take the focus after its reveal is activated by hand).
n=50
while [ "$n" -gt 0 ] && [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" != "岚途客下载站" ]; do
  sleep 0.1
  n=$((n - 1))
done
if [ "$n" -eq 0 ]; then
  xdotool search --name '^岚途客下载站$' | while read -r w; do xdotool windowactivate --sync "$w" 2>/dev/null || true; done
fi
xdotool type --delay 20 demo
xdotool key Tab
xdotool type --delay 20 "$password"
xdotool key Return
wait_log "renderer: page shown" 60

tree() {  # the process $1 and all its descendants
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p
    }'
}
pss_report() {  # prints "TOTAL_KB name=KB name=KB ..." for the tree of $1
  total=0 parts=""
  for p in $(tree "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    name=$(basename "$(readlink "/proc/$p/exe" 2>/dev/null | sed 's/ (deleted)$//')")
    total=$((total + ${kb:-0}))
    parts="$parts $name=${kb:-0}"
  done
  echo "$total$parts"
}
kinds() {  # PSS of the tree of $1 by kind of mapping, "kind=KB" each
  for p in $(tree "$1"); do cat "/proc/$p/smaps" 2>/dev/null || true; done | awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = ""; for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      if (name == "" || name ~ /^\[(heap|anon|stack)/) kind = "anonymous (script heap, DOM, malloc)"
      else if (name ~ /^\/memfd:|^\/dev\/shm|SYSV/) kind = "shared memory (painted surfaces)"
      else if (name ~ /^\/dev\/dri/) kind = "GPU device"
      else if (name ~ /\.so([.0-9]*)?( \(deleted\))?$/) kind = "libraries"
      else if (name ~ /^\//) kind = "other files (fonts, data)"
      else kind = "other"
      next
    }
    /^Pss:/ { kb[kind] += $2 }
    END { for (k in kb) printf "%s=%d\n", k, kb[k] }' | sort
}
ticks() {  # CPU ticks used so far by the tree of $1
  t=0
  for p in $(tree "$1"); do
    v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
cpu() { awk -v a="$1" -v b="$2" -v hz="$hz" -v s="$3" 'BEGIN { printf "%.2f %% of a core", (b - a) * 100 / (hz * s) }'; }
detail() { printf '%s\n' "$1" | cut -d' ' -f2- | tr ' ' '\n' | awk -F= '{ printf "    %-24s %8.1f MiB\n", $1, $2 / 1024 }'; }

start=$(date +%s)
at() { now=$(date +%s); [ $((start + $1)) -gt "$now" ] && sleep $((start + $1 - now)); return 0; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }

at 30
early=$(pss_report "$client"); early_blank=$(pss_report "$blank")
c30=$(ticks "$client"); b30=$(ticks "$blank")
minutes=""
m=1
while [ $((30 + m * 60)) -le "$LONG" ]; do
  at $((30 + m * 60))
  c=$(ticks "$client"); b=$(ticks "$blank")
  minutes="$minutes $c:$b"
  m=$((m + 1))
done
at "$LONG"
late=$(pss_report "$client"); late_blank=$(pss_report "$blank")
late_kinds=$(kinds "$client"); blank_kinds=$(kinds "$blank")
cend=$(ticks "$client"); bend=$(ticks "$blank")

echo "idle on the download page with $((LISTED + 4)) mods, signed in, nothing downloading (Xvfb 1440x900, $(command -v openbox >/dev/null && echo openbox || echo 'no window manager')), beside a blank WebKitGTK view (anchor)"
echo "PSS after 30 s:   client $(mib "${early%% *}"), blank view $(mib "${early_blank%% *}")  ($(ratio "${early%% *}" "${early_blank%% *}") the blank view, target <= 1.3x)"
detail "$early"
echo "PSS after $LONG s: client $(mib "${late%% *}"), blank view $(mib "${late_blank%% *}")  ($(ratio "${late%% *}" "${late_blank%% *}") the blank view, target <= 1.3x)"
detail "$late"
echo "PSS after $LONG s by kind of memory (client / blank view):"
printf '%s\n' "$late_kinds" | while IFS='=' read -r k v; do
  b=$(printf '%s\n' "$blank_kinds" | awk -F= -v k="$k" '$1 == k { print $2 }')
  printf '    %-38s %8.1f / %8.1f MiB\n' "$k" "$(awk -v x="$v" 'BEGIN { print x / 1024 }')" "$(awk -v x="${b:-0}" 'BEGIN { print x / 1024 }')"
done
echo "growth 30 s to $LONG s: client $(mib $((${late%% *} - ${early%% *}))), blank view $(mib $((${late_blank%% *} - ${early_blank%% *})))  (target: none)"
echo "CPU per minute (client / blank view, target under 1 % of a core):"
pc=$c30 pb=$b30 m=1
for pair in $minutes; do
  c=${pair%%:*} b=${pair##*:}
  echo "  minute $m: $(cpu "$pc" "$c" 60) / $(cpu "$pb" "$b" 60)"
  pc=$c pb=$b m=$((m + 1))
done
echo "CPU, 30 s to the end: client $(cpu "$c30" "$cend" $((LONG - 30))), blank view $(cpu "$b30" "$bend" $((LONG - 30)))"
