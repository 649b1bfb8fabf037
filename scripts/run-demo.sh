#!/bin/sh
# Starts the local fake community site and the client pointed at it.
# The client keeps its data in the build folder, so a demo never touches a real profile.
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
ROOT="$PWD"
SITE="$ROOT/$BUILD/tools/fake-site/qel-fake-site"
CLIENT="$ROOT/$BUILD/src/app/qel-download-station"
DEMO="$ROOT/$BUILD/demo"
mkdir -p "$DEMO/config" "$DEMO/data" "$DEMO/home/Downloads"

[ -x "$CLIENT" ] || { echo "the client was not built: $CLIENT" >&2; exit 1; }

site_pid=""
cleanup() { [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true; }
trap cleanup EXIT INT TERM

if [ -x "$SITE" ]; then
  # The demo password is made fresh for each run; nothing is built in.
  password="${QEL_DEMO_PASSWORD:-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')}"
  fifo="$DEMO/site.out"
  rm -f "$fifo"; mkfifo "$fifo"
  "$SITE" --listen 127.0.0.1:0 --user "demo:$password" >"$fifo" &
  site_pid=$!
  read -r ready <"$fifo"
  port=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).port))')
  ca=$(printf '%s' "$ready" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).ca))')
  export QEL_DEV_SITE_CONNECT="127.0.0.1:$port" QEL_DEV_CA="$ca"
  echo "fake community site on 127.0.0.1:$port"
  echo "sign in with account: demo   password: $password"
else
  echo "the fake site was not built; the client starts without a reachable site" >&2
fi

export XDG_CONFIG_HOME="$DEMO/config" XDG_DATA_HOME="$DEMO/data"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: running the client under Xvfb" >&2
  xvfb-run -a "$CLIENT"
else
  "$CLIENT"
fi
