#!/bin/sh
# The virtual display the desktop checks run on (scripts/virtual-display.sh):
# - the command gets a display of its own whatever other X servers hold and left in /tmp: here
#   the numbers 0 to 9 are held by servers without lock files (as servers of other process
#   namespaces leave them: one takes a lock naming a process it cannot see for stale, removes
#   it, fails to listen and ends), and 10 has a lock naming a live process and the socket file
#   of a server killed with its namespace;
# - a client that connects just as the display's last other client leaves keeps its connection.
# The servers and files are planted in a /tmp and a network of the check's own (mount and
# network namespaces), so nothing else on the machine meets them; where such namespaces are not
# allowed, that case is left out and says so.
#   tests/shell/gui/display_check.sh SOURCE_DIR PROBE
set -u
SOURCE=$1 PROBE=$2 MODE=${3:-}
DISPLAY_RUN="sh $SOURCE/scripts/virtual-display.sh"

# The process's X connection is connected: it waits at the server's socket or is served.
connected() {  # connected PID
  for fd in /proc/"$1"/fd/*; do
    inode=$(readlink "$fd" 2>/dev/null | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p')
    [ -n "$inode" ] || continue
    awk -v i="$inode" '$7 == i && $6 == "03" { found = 1 } END { exit !found }' /proc/net/unix && return 0
  done
  return 1
}

# Run on the display: a client holds it; with the server held still, that client leaves and
# another connects; the server then runs on. Prints "kept" when the second client is served.
last_client_leaves() {
  server=$(ps -o pid=,comm= --ppid "$PPID" | awk '$2 == "Xvfb" { print $1 }')
  tmp=$(mktemp -d)
  trap 'kill -CONT "$server" 2>/dev/null; rm -rf "$tmp"' EXIT
  mkfifo "$tmp/held"
  "$PROBE" hold >"$tmp/held" &
  holder=$!
  read -r held <"$tmp/held"
  kill -STOP "$server"
  until [ "$(awk '{ print $3 }' "/proc/$server/stat")" = T ]; do sleep 0.01; done
  kill "$holder"
  wait "$holder" 2>/dev/null
  "$PROBE" wm >/dev/null 2>&1 &
  joiner=$!
  limit=$(($(date +%s) + 60))
  until connected "$joiner"; do
    if [ "$(date +%s)" -ge "$limit" ]; then
      echo "the second client did not connect"
      return
    fi
    sleep 0.05
  done
  kill -CONT "$server"
  if wait "$joiner"; then echo kept; else echo "turned away"; fi
}

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; return; fi
  echo "FAIL: $1: expected '$2', got '$3'"
  failures=$((failures + 1))
}

case "$MODE" in
  leaving)
    last_client_leaves
    exit 0
    ;;
  planted)
    # The tree may itself live below /tmp, which the check's own /tmp hides: the display script
    # is carried over into it.
    display_script=$(cat "$SOURCE/scripts/virtual-display.sh")
    mount -t tmpfs tmpfs /tmp || { echo "FAIL: no /tmp of the check's own"; exit 1; }
    printf '%s\n' "$display_script" >/tmp/virtual-display.sh
    DISPLAY_RUN="sh /tmp/virtual-display.sh"
    planted=""
    trap 'kill $planted 2>/dev/null' EXIT
    # A server started with -displayfd takes no lock file, and tells its number once it listens.
    for n in 0 1 2 3 4 5 6 7 8 9 10; do
      mkfifo "/tmp/ready$n"
      Xvfb ":$n" -displayfd 3 -nolisten tcp -screen 0 8x8x8 3>"/tmp/ready$n" >/dev/null 2>&1 &
      pid=$!
      read -r _ <"/tmp/ready$n"
      if [ "$n" -eq 10 ]; then
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
      else
        planted="$planted $pid"
      fi
    done
    printf '%10d\n' 1 >/tmp/.X10-lock
    check "a display of its own beside servers and files of other namespaces" "640 480" \
      "$($DISPLAY_RUN --screen 640x480x24 xdotool getdisplaygeometry 2>&1)"
    exit "$failures"
    ;;
esac
if unshare --mount --net true 2>/dev/null; then
  unshare --mount --net sh "$0" "$SOURCE" "$PROBE" planted || failures=$((failures + 1))
else
  echo "skip: no mount and network namespace allowed here: no servers and files are planted"
fi
check "a client connecting as the last other one leaves is served" kept \
  "$($DISPLAY_RUN sh "$0" "$SOURCE" "$PROBE" leaving)"
echo "$failures failed"
[ "$failures" -eq 0 ]
