#!/bin/sh
# Runs a command on a virtual X display (Xvfb) of its own, started for it and ended with it:
#   scripts/virtual-display.sh [--screen WIDTHxHEIGHTxDEPTH] command [args...]
# The command gets DISPLAY and XAUTHORITY (a fresh cookie); its exit status is passed on.
#
# The server picks its display number itself (-displayfd): it takes the first number whose
# sockets it can bind, and tells it once it takes connections. Lock files in /tmp do not decide
# it: they name a process id of the namespace the server ran in, so a stale one may look alive
# from here (a number lost) and a live one dead (a server of another namespace still holding
# the number). A number picked from the lock files could belong to another server, or, after
# enough failed starts, to none.
#
# The server keeps running when its last client leaves (-noreset). Left to its default it
# starts over then, and closes every connection still being set up: a program connecting just
# as a short-lived one (a probe, a helper) ends is turned away, which a busy machine makes
# likely.
set -u
screen=1280x1024x24
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: virtual-display.sh [--screen WIDTHxHEIGHTxDEPTH] command [args...]" >&2
  exit 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/virtual-display.XXXXXX") || exit 1
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The server reads its cookie at start; the clients' file is written once the number is known
# (a client looks its cookie up by display number).
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$dir/server-auth" "$dir/auth"
xauth -q -f "$dir/server-auth" add :0 . "$cookie" || exit 1
mkfifo "$dir/ready"
Xvfb -displayfd 3 -noreset -nolisten tcp -auth "$dir/server-auth" -screen 0 "$screen" \
  3>"$dir/ready" >"$dir/server.log" 2>&1 &
server=$!
number=""
read -r number <"$dir/ready"
if [ -z "$number" ]; then
  echo "virtual-display: the X server did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
xauth -q -f "$dir/auth" add ":$number" . "$cookie" || exit 1
status=0
DISPLAY=":$number" XAUTHORITY="$dir/auth" "$@" || status=$?
exit "$status"
