#!/bin/sh
# Starts the local fake community site and the client pointed at it.
# Everything the demo writes stays under the build folder's demo/: the client's data, its
# download folder, the web cache, the tray icon, temporary files and the site's catalogue.
# A second run while the first one's site still runs reuses that site and its password
# (the running client can only sign in there).
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$PWD"
SITE="$ROOT/$BUILD/tools/fake-site/qel-fake-site"
CLIENT="$ROOT/$BUILD/src/app/qel-download-station"
DEMO="$ROOT/$BUILD/demo"
mkdir -p "$DEMO/config" "$DEMO/data" "$DEMO/cache" "$DEMO/state" "$DEMO/home/Downloads" "$DEMO/tmp"
chmod 700 "$DEMO/tmp"

[ -x "$CLIENT" ] || { echo "the client was not built: $CLIENT" >&2; exit 1; }

# The running demo site: its pid, address, CA file and password, readable by the owner only.
SITE_FILE="$DEMO/site.env"
site_pid=""
cleanup() {
  if [ -n "$site_pid" ]; then
    kill "$site_pid" 2>/dev/null || true
    rm -f "$SITE_FILE"
  fi
}
trap cleanup EXIT INT TERM

running_site() {
  [ -f "$SITE_FILE" ] || return 1
  pid=$(sed -n 's/^pid=//p' "$SITE_FILE")
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "qel-fake-site"
}
value() { sed -n "s/^$1=//p" "$SITE_FILE"; }

if running_site; then
  port=$(value port) ca=$(value ca) password=$(value password) beammp_port=$(value beammp_port)
  cert=$(value cert) page_proxy_port=$(value page_proxy_port)
  echo "the demo site started by an earlier 'make run' is still running: reusing it"
elif [ -x "$SITE" ]; then
  # The demo password is made fresh for each site; nothing is built in.
  password="${QEL_DEMO_PASSWORD:-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')}"
  fifo="$DEMO/site.out"
  rm -f "$fifo"; mkfifo "$fifo"
  # The same site also plays the BeamMP authentication service, with a demo BeamMP account.
  TMPDIR="$DEMO/tmp" "$SITE" --listen 127.0.0.1:0 --user "demo:$password" --cache "$DEMO/site-cache" \
    --beammp-user "demo:$password" --page-proxy >"$fifo" &
  site_pid=$!
  read -r ready <"$fifo"
  rm -f "$fifo"
  port=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).port))')
  ca=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).ca))')
  beammp_port=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log((JSON.parse(s).beammp||{}).port||""))')
  cert=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).cert||""))')
  page_proxy_port=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log((JSON.parse(s).pageProxy||{}).port||""))')
  (umask 077; printf 'pid=%s\nport=%s\nca=%s\npassword=%s\nbeammp_port=%s\ncert=%s\npage_proxy_port=%s\n' "$site_pid" "$port" "$ca" "$password" "$beammp_port" "$cert" "$page_proxy_port" >"$SITE_FILE")
else
  port=""
  echo "the fake site was not built; the client starts without a reachable site" >&2
fi
if [ -n "$port" ]; then
  export QEL_DEV_SITE_CONNECT="127.0.0.1:$port" QEL_DEV_CA="$ca"
  echo "fake community site on 127.0.0.1:$port"
  echo "sign in with account: demo   password: $password"
  # The window's own requests to the site (the network test's latency probe, avatars).
  if [ -n "${page_proxy_port:-}" ] && [ -n "${cert:-}" ]; then
    export QEL_DEV_PAGE_PROXY="127.0.0.1:$page_proxy_port" QEL_DEV_SITE_CERT="$cert"
  fi
  if [ -n "${beammp_port:-}" ]; then
    export QEL_DEV_BEAMMP_AUTH_CONNECT="127.0.0.1:$beammp_port"
    echo "fake BeamMP sign-in on 127.0.0.1:$beammp_port (BeamMP account: demo, same password)"
  fi
fi

# The display's credentials stay where they are; every other per-user path moves.
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$DEMO/home" XDG_CONFIG_HOME="$DEMO/config" XDG_DATA_HOME="$DEMO/data" \
  XDG_CACHE_HOME="$DEMO/cache" XDG_STATE_HOME="$DEMO/state" TMPDIR="$DEMO/tmp"
# Dialog and toolkit settings would otherwise be written to the desktop's settings store.
export GSETTINGS_BACKEND=memory
# The session's runtime folder holds the display and bus sockets and stays; the tray icon's
# file is written there (gone at logout). Without one, it goes under the demo too.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -p "$DEMO/run" && chmod 700 "$DEMO/run"
  export XDG_RUNTIME_DIR="$DEMO/run"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: running the client under Xvfb" >&2
  sh scripts/virtual-display.sh "$CLIENT"
else
  "$CLIENT"
fi
