# The setting the window measurements share (scripts/idle-cost.sh, bench/window/map-time.sh),
# sourced by them inside their virtual display with BUILD set: a throw-away data folder and
# home, the openbox window manager when installed, the local fake site listing LISTED mods
# beyond its four demo files (default 0), and a configuration whose agreement is accepted.
# Gives CLIENT, BLANK, WORK, LOG (the client's start-up log), `pids` (ended on exit; add
# what you start), `wait_log`, `sign_in`, `start_blank_and_client` and `tree`.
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
  --listed-mods "${LISTED:-0}" >"$WORK/site.out" &
pids="$pids $!"
read -r ready <"$WORK/site.out"
field() { printf '%s' "$ready" | node -e "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>console.log(JSON.parse(s).$1))"; }
export QEL_DEV_SITE_CONNECT="127.0.0.1:$(field port)" QEL_DEV_CA="$(field ca)"

printf '{"agreed":true,"dlPath":"%s"}' "$WORK/downloads" >"$XDG_CONFIG_HOME/QELDownloadStation/config.json"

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

# Signs the started client in as the demo account through its sign-in dialog and waits until
# the download page is shown.
sign_in() {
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
}

# Starts the blank view (pid in $blank) and the client (pid in $client) side by side and signs
# the client in.
start_blank_and_client() {
  "$BLANK" >"$WORK/blank.out" 2>&1 &
  blank=$!
  pids="$blank $pids"
  "$CLIENT" >"$WORK/client.out" 2>&1 &
  client=$!
  pids="$client $pids"
  sign_in
}

tree() {  # the process $1 and all its descendants
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p
    }'
}
