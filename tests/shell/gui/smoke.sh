#!/bin/sh
# The desktop client on a virtual display (run through xvfb-run and dbus-run-session):
# start-up reveal, close to the tray, a second start bringing the window back, the tray
# menu, resizing through the pages' grip down to the minimum, and quitting.
# usage: smoke.sh CLIENT PROBE WORKDIR
set -u
CLIENT=$1 PROBE=$2 WORK=$3
TITLE="岚途客下载站"
rm -rf "$WORK"
mkdir -p "$WORK/rt"
chmod 700 "$WORK/rt"
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/rt" HOME="$WORK"
DATA="$XDG_CONFIG_HOME/QELDownloadStation"
LOG="$DATA/logs/startup.log"
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
state() { "$PROBE" geom "$TITLE" | awk '{print $2}'; }
size() { "$PROBE" geom "$TITLE" | sed 's/@.*//'; }
# Waits up to $2 tenths of a second for a command's output to equal $1.
wait_for() {
  want=$1 tries=$2
  shift 2
  while [ "$tries" -gt 0 ]; do
    [ "$("$@")" = "$want" ] && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}
logged() { grep -c "$1" "$LOG" 2>/dev/null || echo 0; }
start_client() {  # start_client CONFIG-JSON
  rm -rf "$DATA"
  mkdir -p "$DATA"
  printf '%s' "$1" >"$DATA/config.json"
  "$CLIENT" >"$WORK/client.out" 2>&1 &
  pid=$!
  # The pages end their reveal with startup_finish, which writes the final geometry line.
  wait_for 1 900 logged "native: fixed-content final" || echo "FAIL: the reveal did not finish"
}
# Finds the client's D-Bus connection that serves the tray menu and clicks an item by label.
tray_click() {
  menu=/org/ayatana/NotificationItem/main_tray/Menu
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o '[0-9]*,)' | tr -d ',)')
    [ "$owner" = "$pid" ] || continue
    layout=$(gdbus call --session --timeout 5 --dest "$name" --object-path $menu \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null) || continue
    id=$(printf '%s' "$layout" | grep -o "([0-9]*, {'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '(')
    [ -n "$id" ] || continue
    gdbus call --session --dest "$name" --object-path $menu --method com.canonical.dbusmenu.Event \
      -- "$id" clicked '<"">' 0 >/dev/null && return 0
  done
  echo "FAIL: tray item $1 not found"
  failures=$((failures + 1))
  return 1
}
ended() { kill -0 "$pid" 2>/dev/null && echo running || echo ended; }

# 1. Default settings: the reveal with its backdrop, close hides, second start shows again,
#    the tray shows the window and quits.
start_client '{}'
check "reveal logged its first frame" 1 "$(logged 'native: fixed-content first')"
check "window after the reveal" "1261x788 viewable" "$(size) $(state)"
"$PROBE" close "$TITLE"
wait_for hidden 50 state
check "close hides the window" "hidden running" "$(state) $(ended)"
"$CLIENT"
check "second start ends at once" 0 "$?"
wait_for viewable 50 state
check "second start brings the window back" viewable "$(state)"
"$PROBE" close "$TITLE"
wait_for hidden 50 state
tray_click "显示主界面" && wait_for viewable 50 state
check "tray shows the window" viewable "$(state)"
tray_click "检查更新"
check "check for updates keeps the client running" running "$(ended)"
tray_click "退出" && wait_for ended 100 ended
wait "$pid"
check "tray quit ends with code 0" 0 "$?"

# 2. Transparent mode (the pages show their resize grips) and closeToQuit.
start_client '{"bgMode":"transparent","closeToQuit":true}'
geom=$("$PROBE" geom "$TITLE")
if [ "$("$PROBE" xtest)" != yes ]; then
  echo "skip: resizing needs the XTest extension library"
else
  # Press 3 pixels inside the bottom-right corner grip and drag far up-left. The page's
  # resize_start must arrive while the button is still held; a busy page may take its time,
  # so a drag that came too late is tried again.
  eval "$(printf '%s' "$geom" | sed -E 's/([0-9]+)x([0-9]+)@([0-9]+),([0-9]+).*/w=\1 h=\2 x=\3 y=\4/')"
  for attempt in 1 2 3 4; do
    sleep 1
    "$PROBE" drag $((x + w - 3)) $((y + h - 3)) $((x + 400)) $((y + 300))
    wait_for 900x600 20 size && break
  done
  check "resize stops at the minimum size" 900x600 "$(size)"
  if [ "$(size)" = 900x600 ]; then
    for attempt in 1 2 3 4; do
      sleep 1
      "$PROBE" drag $((x + 897)) $((y + 597)) $((x + 1097)) $((y + 697))
      wait_for 1100x700 20 size && break
    done
    check "resize grows again" 1100x700 "$(size)"
  fi
fi
"$PROBE" close "$TITLE"
wait_for ended 100 ended
wait "$pid"
check "close with closeToQuit ends with code 0" 0 "$?"

echo "$failures failed"
[ "$failures" -eq 0 ]
