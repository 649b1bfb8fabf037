#!/bin/sh
# The desktop client on a virtual display (scripts/virtual-display.sh, under dbus-run-session)
# with a window manager (openbox) and a tray host (trayer): start-up reveal, close to the tray, a
# second start bringing the window back, the tray menu, the tray icon's click and Activate,
# moving and maximising by the title bar (also over the agreement's mask), resizing through
# the pages' grip down to the minimum, typing into the sign-in dialog, and quitting.
# Each part runs on its own display with a fresh work folder.
# usage: smoke.sh CLIENT PROBE WORKDIR FAKE-SITE PART   (PART: tray, title-bar, typing, resize,
#        web-process, logo, hanging-site)
set -u
CLIENT=$1 PROBE=$2 WORK=$3 SITE=$4 PART=$5
TITLE="岚途客下载站"
rm -rf "$WORK"
mkdir -p "$WORK/rt"
chmod 700 "$WORK/rt"
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/rt" HOME="$WORK"
DATA="$XDG_CONFIG_HOME/QELDownloadStation"
LOG="$DATA/logs/startup.log"
failures=0
# A failure shows the client's log at once: a part that then runs into the time limit is killed
# before its summary, and the log is what tells a stuck page from a lost key press.
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; return; fi
  echo "FAIL: $1: expected '$2', got '$3'"
  failures=$((failures + 1))
  if [ -f "$LOG" ]; then echo "--- the end of startup.log"; tail -n 40 "$LOG"; echo "---"; fi
  return 1
}
state() { "$PROBE" geom "$TITLE" | awk '{print $2}'; }
size() { "$PROBE" geom "$TITLE" | sed 's/@.*//'; }
# Waits for a command's output to equal $1: up to three times $2 tenths of a second (what a
# quiet machine needs), and never less than a minute. The limit is on the clock, not on the
# number of looks: on a busy machine one look (a curl, a grep, a probe) may itself take longer
# than the pause between looks, and starting a program (the tray host, the client) may take
# most of a minute.
wait_for() {
  secs=$(($2 * 3 / 10))
  [ "$secs" -ge 60 ] || secs=60
  want=$1 limit=$(( $(date +%s) + secs ))
  shift 2
  while :; do
    [ "$("$@")" = "$want" ] && return 0
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}
logged() { n=$(grep -c "$1" "$LOG" 2>/dev/null); echo "${n:-0}"; }
start_client() {  # start_client CONFIG-JSON
  rm -rf "$DATA"
  mkdir -p "$DATA"
  printf '%s' "$1" >"$DATA/config.json"
  "$CLIENT" >"$WORK/client.out" 2>&1 &
  pid=$!
  # The pages end their reveal with startup_finish, which writes the final geometry line; the
  # window's rounded clip, which keeps its corners from presses, goes a moment later.
  wait_for 1 900 logged "native: fixed-content final" || echo "FAIL: the reveal did not finish"
  wait_for 1 300 logged "renderer: reveal settled" || echo "FAIL: the reveal did not settle"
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
    # "退出" may end the client before its answer to the click leaves ("NoReply"): whether the
    # click took is for the caller to see in what the client does next.
    gdbus call --session --dest "$name" --object-path $menu --method com.canonical.dbusmenu.Event \
      -- "$id" clicked '<"">' 0 >/dev/null 2>&1 || true
    return 0
  done
  echo "FAIL: tray item $1 not found"
  failures=$((failures + 1))
  return 1
}
ended() { kill -0 "$pid" 2>/dev/null && echo running || echo ended; }
# The client's session-bus connections (its tray item is served by one of them).
client_bus_names() {
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o '[0-9]*,)' | tr -d ',)')
    [ "$owner" = "$pid" ] && echo "$name"
  done
}
# A tray host's primary click: the StatusNotifierItem Activate call.
tray_activate() {
  for name in $(client_bus_names); do
    gdbus call --session --timeout 5 --dest "$name" --object-path /org/ayatana/NotificationItem/main_tray \
      --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null 2>&1 && return 0
  done
  echo "FAIL: no tray item answered Activate"
  failures=$((failures + 1))
  return 1
}
active() { xdotool getactivewindow getwindowname 2>/dev/null; }
tray_icon() { xdotool search --classname '^main-tray$' 2>/dev/null | head -1; }
icon_shown() { [ -n "$(tray_icon)" ] && echo yes; }
position() { "$PROBE" geom "$TITLE" | sed -E 's/.*@([0-9-]+),([0-9-]+).*/\1,\2/'; }
# Presses the primary button at (X,Y) and moves by (DX,DY) in small steps, so that a move the
# window manager would start once the page has reported the press follows the pointer.
press_drag() {  # press_drag X Y DX DY
  xdotool mousemove "$1" "$2"
  xdotool mousedown 1
  i=1
  while [ "$i" -le 30 ]; do
    xdotool mousemove $(($1 + $3 * i / 30)) $(($2 + $4 * i / 30))
    sleep 0.05
    i=$((i + 1))
  done
  xdotool mouseup 1
}
moved_right_down() {  # moved_right_down BEFORE AFTER: "yes" when AFTER lies right of and below BEFORE
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, p, ","); split(b, q, ","); print (q[1] > p[1] && q[2] > p[2]) ? "yes" : "no" }'
}
moved_since() { moved_right_down "$1" "$(position)"; }
# "yes" once the window holds still: the window manager has applied the whole move. A busy
# machine may deliver the drag's last motions late, so the position is read until it repeats.
still() {
  a=$(position)
  sleep 0.3
  [ "$a" = "$(position)" ] && echo yes
}
# Double-clicks the title bar at (X,Y) until the window has size WANT. A double click is two
# presses within the desktop's interval; on a busy machine the two may arrive too far apart
# (two single presses, which neither move nor resize), so it is tried again.
double_click_until() {  # double_click_until X Y WANT
  for attempt in 1 2 3 4; do
    xdotool mousemove "$1" "$2" click --repeat 2 --delay 120 1
    wait_for "$3" 100 size && return 0
  done
  return 1
}

# A desktop: a window manager and a tray host, up before the client starts (the display takes
# connections from the start, and keeps them while other clients come and go). A part checks
# what the client does on a desktop: without either of the two it ends at once, with the
# program's log, instead of running its checks against a bare display.
openbox >"$WORK/openbox.log" 2>&1 &
wm_pid=$!
trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$WORK/trayer.log" 2>&1 &
tray_pid=$!
site_pid=""
trap 'kill $wm_pid $tray_pid $site_pid 2>/dev/null' EXIT
# "yes" once the program (PID) gives the desktop its part (the probe's wm or tray), or has ended.
settled() {  # settled wm|tray PID
  if [ "$("$PROBE" "$1")" = yes ] || ! kill -0 "$2" 2>/dev/null; then echo yes; fi
}
desktop_missing() {  # desktop_missing LOG
  echo "--- $(basename "$1")"
  cat "$1"
  echo "$failures failed: the part needs a desktop and ends here"
  exit 1
}
wait_for yes 100 settled wm "$wm_pid"
check "a window manager runs" yes "$("$PROBE" wm)" || desktop_missing "$WORK/openbox.log"
wait_for yes 100 settled tray "$tray_pid"
check "a tray host runs" yes "$("$PROBE" tray)" || desktop_missing "$WORK/trayer.log"
check "keys typed here are not repeated" off "$("$PROBE" no-repeat)"

# Starts the fake site with the demo account (a new $password) and points the client at it.
start_site() {
  password="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  mkfifo "$WORK/site.out"
  "$SITE" --listen 127.0.0.1:0 --user "demo:$password" "$@" >"$WORK/site.out" &
  site_pid=$!
  read -r ready <"$WORK/site.out"
  port=$(printf '%s' "$ready" | sed -E 's/.*"port":([0-9]+).*/\1/')
  ca=$(printf '%s' "$ready" | sed -E 's/.*"ca":"([^"]+)".*/\1/')
  export QEL_DEV_SITE_CONNECT="127.0.0.1:$port" QEL_DEV_CA="$ca"
}
count() { n=$(grep -c "$1" "$2" 2>/dev/null); echo "${n:-0}"; }
# A sign-in that did not happen: what the site was asked and what the screen shows tell a lost
# key from a refused or unanswered login. The rest of the part needs the sign-in, so it ends here
# instead of running into the time limit.
sign_in_failed() {
  echo "--- the site was asked"
  curl -s --cacert "$ca" "https://127.0.0.1:$port/__test/requests" | jq -r '.[] | .method + " " + .path'
  import -window root "$WORK/sign-in.png" 2>/dev/null && echo "--- the screen: $WORK/sign-in.png"
  kill "$pid" 2>/dev/null
  echo "$failures failed"
  exit 1
}
# Signs the started client in as demo with $password and waits for the download page. Keys go
# to the sign-in dialog only once it is ready (its account field has the focus) and the window
# has the keyboard: keys typed before that are lost. Typed once: after a wrong password the
# focus is no longer in the account field, and keys typed again would land elsewhere.
sign_in_by_keyboard() {
  dialog_ready() { count "renderer: login: dialog ready" "$LOG"; }
  wait_for 1 900 dialog_ready
  signed_in() { count "renderer: login done: yes" "$LOG"; }
  wait_for "$TITLE" 300 active
  xdotool type --delay 20 demo
  xdotool key Tab
  xdotool type --delay 20 "$password"
  xdotool key Return
  wait_for 1 600 signed_in
  check "the keyboard signs in" 1 "$(signed_in)" || sign_in_failed
  wait_for 1 300 logged "renderer: page shown"
}
# The client's web process (empty when there is none).
web_process() { ps -e -o pid=,ppid=,comm= | awk -v p="$pid" '$2 == p && $3 ~ /^WebKitWebProces/ { print $1 }' | head -1; }

# 1. Default settings: the reveal with its backdrop, close hides, second start shows again,
#    the tray shows the window and quits.
tray_and_second_start() {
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
  check "no toolkit assertion printed" 0 "$(grep -c CRITICAL "$WORK/client.out")"
}

# 2. The window on a desktop, first start: the agreement is open and its mask covers the page.
#    The title bar stays above the mask: dragging it moves the window, a drag that starts on a
#    title-bar button does not, a double click maximises and restores, and none of it declines
#    the agreement (which would end the client).
title_bar_and_tray_icon() {
  start_client '{}'
  eval "$("$PROBE" geom "$TITLE" | sed -E 's/([0-9]+)x([0-9]+)@([0-9-]+),([0-9-]+).*/w=\1 h=\2 x=\3 y=\4/')"
  before=$(position)
  "$PROBE" drag "$TITLE" $((x + 500)) $((y + 20)) $((x + 650)) $((y + 80))
  wait_for yes 100 moved_since "$before"
  check "a title-bar drag moves the window" yes "$(moved_since "$before")"
  wait_for yes 100 still
  check "pressing the title bar over the agreement keeps the client running" running "$(ended)"
  eval "$("$PROBE" geom "$TITLE" | sed -E 's/([0-9]+)x([0-9]+)@([0-9-]+),([0-9-]+).*/w=\1 h=\2 x=\3 y=\4/')"
  before=$(position)
  # The maximise button: 8 px from the right edge, then close (34 px), a 6 px gap, maximise.
  press_drag $((x + w - 8 - 34 - 6 - 17)) $((y + 20)) -200 120
  wait_for yes 100 still
  check "a drag from a title-bar button leaves the window in place" "$before 1261x788" "$(position) $(size)"
  double_click_until $((x + 500)) $((y + 20)) 1440x900
  check "a double click on the title bar maximises" 1440x900 "$(size)"
  double_click_until 500 20 1261x788
  check "a second double click restores" 1261x788 "$(size)"
  check "the agreement is still open: the client runs" running "$(ended)"

  # The tray icon: a left click shows the window (its menu opens as well), and so does a tray
  # host's Activate call.
  wait_for yes 50 icon_shown
  "$PROBE" close "$TITLE"
  wait_for hidden 50 state
  icon=$(tray_icon)
  if [ -z "$icon" ]; then
    echo "FAIL: the tray icon is not in the tray host"
    failures=$((failures + 1))
  else
    eval "$(xdotool getwindowgeometry --shell "$icon" | sed 's/^/icon_/')"
    xdotool mousemove $((icon_X + icon_WIDTH / 2)) $((icon_Y + icon_HEIGHT / 2)) click 1
    wait_for viewable 50 state
    check "a left click on the tray icon shows the window" viewable "$(state)"
    xdotool key Escape
  fi
  "$PROBE" close "$TITLE"
  wait_for hidden 50 state
  tray_activate && wait_for viewable 50 state
  check "the tray item's Activate shows the window" viewable "$(state)"
  tray_click "退出" && wait_for ended 100 ended
  wait "$pid"
  check "tray quit ends with code 0" 0 "$?"
}

# 3. Signing in by keyboard alone: after the reveal the window has the focus, so what is typed
#    reaches the account field, Tab the password field and Enter signs in.
typing_after_the_reveal() {
  start_site
  start_client '{"agreed":true}'
  # Keys typed before the dialog's field has the focus would be lost. Now and then the window
  # does not get the keyboard after the reveal; that is reported, and the window manager is
  # asked once more, so the rest of the part still runs.
  if ! wait_for 1 200 logged "login: dialog ready"; then
    echo "note: the window did not get the keyboard after the reveal; activating it again"
    for w in $(xdotool search --name "^$TITLE\$" 2>/dev/null); do xdotool windowactivate "$w" 2>/dev/null; done
    wait_for 1 600 logged "login: dialog ready" || echo "FAIL: the login dialog did not come up"
  fi
  wait_for "$TITLE" 100 active
  check "the window has the focus after the reveal" "$TITLE" "$(active)"
  xdotool type --delay 20 demo
  xdotool key Tab
  xdotool type --delay 20 "$password"
  xdotool key Return
  wait_for 1 600 logged "renderer: login done: yes"
  check "typing signs in without a click" 1 "$(logged 'renderer: login done: yes')" || sign_in_failed
  tray_click "退出" && wait_for ended 100 ended
  wait "$pid"
  kill "$site_pid" 2>/dev/null
  unset QEL_DEV_SITE_CONNECT QEL_DEV_CA
}

# 4. Transparent mode (the pages show their resize grips) and closeToQuit.
resizing() {
  start_client '{"bgMode":"transparent","closeToQuit":true}'
  geom=$("$PROBE" geom "$TITLE")
  if [ "$("$PROBE" xtest)" != yes ]; then
    echo "skip: resizing needs the XTest extension library"
  else
    # Press 3 pixels inside the bottom-right corner grip and drag far up-left. The page's
    # resize_start must arrive while the button is still held: the drag waits until the
    # window follows. A press the page never saw is tried again.
    eval "$(printf '%s' "$geom" | sed -E 's/([0-9]+)x([0-9]+)@([0-9]+),([0-9]+).*/w=\1 h=\2 x=\3 y=\4/')"
    for attempt in 1 2 3 4; do
      "$PROBE" drag "$TITLE" $((x + w - 3)) $((y + h - 3)) $((x + 400)) $((y + 300))
      wait_for 900x600 100 size && break
    done
    check "resize stops at the minimum size" 900x600 "$(size)"
    if [ "$(size)" = 900x600 ]; then
      for attempt in 1 2 3 4; do
        "$PROBE" drag "$TITLE" $((x + 897)) $((y + 597)) $((x + 1097)) $((y + 697))
        wait_for 1100x700 100 size && break
      done
      check "resize grows again" 1100x700 "$(size)"
    fi
  fi
  "$PROBE" close "$TITLE"
  wait_for ended 100 ended
  wait "$pid"
  check "close with closeToQuit ends with code 0" 0 "$?"
}

# 5. The web process ends under the pages (a crash in the graphics driver was seen once): the
#    client logs it, loads the pages again and shows the window with the download page; the
#    download that was running keeps running on the native side to its end, once.
web_process_crash() {
  # 700 kB/s: the 64 MiB pack takes a minute and a half, long enough to outlive the reload
  #  on a busy machine.
  start_site --rate 700000
  DL_LOG="$DATA/logs/download.log"
  mkdir -p "$WORK/downloads"
  # An unfinished download from the last run: the page asks to continue it, Enter says yes.
  start_client "{\"agreed\":true,\"dlPath\":\"$WORK/downloads\",\"pendingTasks\":[{\"modId\":\"packs/demo_big_pack.zip\",\"name\":\"demo_big_pack.zip\"}]}"
  sign_in_by_keyboard
  started() { count "START demo_big_pack.zip" "$DL_LOG"; }
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    [ "$(started)" = 1 ] && break
    xdotool key Return
    wait_for 1 20 started
  done
  check "the download runs" 1 "$(started)"
  web=$(web_process)
  if [ -z "$web" ]; then
    echo "FAIL: no web process under the client"
    failures=$((failures + 1))
  else
    kill -KILL "$web"
    crashed() { count "native: web process crashed; reloading the pages" "$LOG"; }
    wait_for 1 300 crashed
    check "the crash is logged" 1 "$(crashed)"
    revealed() { count "native: fixed-content final" "$LOG"; }
    wait_for 2 900 revealed
    check "the pages start again and end their reveal" 2 "$(revealed)"
    check "the window is shown again" viewable "$(state)"
    check "the client runs" running "$(ended)"
    shown() { count "renderer: page shown" "$LOG"; }
    wait_for 2 600 shown
    check "the download page is shown again" 2 "$(shown)"
    finished() { count "OK demo_big_pack.zip" "$DL_LOG"; }
    wait_for 1 2000 finished
    check "the download ran once to its end" "1 1" "$(count 'BEGIN demo_big_pack.zip' "$DL_LOG") $(finished)"
  fi
  tray_click "退出" && wait_for ended 100 ended
  wait "$pid"
  kill "$site_pid" 2>/dev/null
  unset QEL_DEV_SITE_CONNECT QEL_DEV_CA
}

# The window stands with its start-up logo before the page can draw anything: with the web
# process held still from its first moment, the logo square is shown and painted, and once the
# web process runs on, the page's reveal follows as usual.
logo_before_the_page() {
  rm -rf "$DATA"
  mkdir -p "$DATA"
  printf '{"agreed":true}' >"$DATA/config.json"
  web=""
  for attempt in 1 2 3 4 5; do
    rm -f "$LOG"
    "$CLIENT" >"$WORK/client.out" 2>&1 &
    pid=$!
    n=3000
    while [ -z "$web" ] && [ "$n" -gt 0 ]; do
      web=$(web_process)
      [ -n "$web" ] || { sleep 0.01; n=$((n - 1)); }
    done
    [ -n "$web" ] && kill -STOP "$web"
    # Held before its page said anything: the window is the client's own doing.
    [ -n "$web" ] && [ "$(logged 'renderer: boot start')" = 0 ] && break
    [ -n "$web" ] && kill -CONT "$web"
    kill "$pid"
    wait "$pid"
    web=""
  done
  if [ -z "$web" ]; then
    echo "FAIL: the web process could not be held before the page started"
    failures=$((failures + 1))
    return
  fi
  viewable() { "$PROBE" geom "$TITLE" | awk '{print $2}'; }
  wait_for viewable 300 viewable
  check "the window is shown before the page runs" "1261x788 viewable" "$("$PROBE" geom "$TITLE" | sed 's/@[^ ]*//')"
  # The middle of the logo square, painted (an unpainted window is black here: no compositor).
  geom=$("$PROBE" geom "$TITLE" | awk '{print $1}')
  x=$(printf '%s' "$geom" | sed -E 's/.*@([0-9-]+),.*/\1/') y=$(printf '%s' "$geom" | sed -E 's/.*,([0-9-]+)$/\1/')
  painted() {
    import -window root -crop 60x60+$((x + 600))+$((y + 364)) +repage "$WORK/logo.png" 2>/dev/null
    convert "$WORK/logo.png" -format '%[fx:mean > 0.3 ? 1 : 0]' info: 2>/dev/null
  }
  wait_for 1 100 painted
  check "the logo is painted before the page runs" 1 "$(painted)"
  check "the page has not started meanwhile" 0 "$(logged 'renderer: boot start')"
  kill -CONT "$web"
  wait_for 1 900 logged "native: fixed-content final"
  check "the page's reveal follows" 1 "$(logged 'native: fixed-content final')"
  kill "$pid"
  wait "$pid"
}

# 6. Every path of the site hangs for three minutes while the pages are open: the commands that
#    reach the site stay pending and end late, the pages are reloaded under them (their web
#    process ends) and the late answers find their page gone. The client runs throughout, and
#    once the site answers again the reloaded pages sign in and show the download page.
hanging_site() {
  start_site
  start_client '{"agreed":true}'
  sign_in_by_keyboard
  site() { at=$1; shift; curl -s --cacert "$ca" "https://127.0.0.1:$port$at" "$@"; }
  hung="/api/auth/me /api/auth/logout /api/downloader/files /api/downloader/quota /api/downloader/stats
    /api/downloader/heartbeat /api/downloader/agreement-status /api/downloader/agreement-accept
    /api/downloader/agent-version /api/downloader/speedtest-report /api/downloader/join-servers
    /api/web-map/servers /api/web-map/server-state /api/ai/quota /api/ai/allowance-requests /api/live_map
    /downloads/version.json"
  site /__test/reset -X POST >/dev/null
  for path in $hung; do
    site /__test/script -X POST -H 'Content-Type: application/json' \
      -d "{\"path\":\"$path\",\"times\":0,\"hang\":true}" >/dev/null
  done
  asked() { site /__test/requests | grep -o '"path":"/api/[^"]*"' | wc -l | tr -d ' '; }
  many() { [ "$(asked)" -ge 3 ] && echo yes; }
  # The pages' own timers ask the site every half minute or so: a busy machine may take minutes.
  wait_for yes 800 many
  check "the pages ask the hanging site" yes "$(many)"
  web=$(web_process)
  [ -n "$web" ] && kill -KILL "$web"
  reloaded() { count "native: web process crashed; reloading the pages" "$LOG"; }
  wait_for 1 300 reloaded
  check "the pages are reloaded with commands pending" 1 "$(reloaded)"
  # Three minutes of hanging, the client looked at every second: answers come late meanwhile.
  n=180
  while [ "$n" -gt 0 ] && [ "$(ended)" = running ]; do
    sleep 1
    n=$((n - 1))
  done
  check "the client runs through three minutes of a hanging site" running "$(ended)"
  site /__test/reset -X POST >/dev/null
  # The reloaded pages open on the download page or, where the killed web process had not yet
  # stored the catalogue's rows and the session check met the hanging site, on the sign-in:
  # either is pages that ask the client and get their answers.
  answered() { echo $(($(count "renderer: page shown" "$LOG") + $(count "renderer: login: dialog ready" "$LOG"))); }
  before=$(answered)
  web=$(web_process)
  [ -n "$web" ] && kill -KILL "$web"
  wait_for 2 300 reloaded
  wait_for $((before + 1)) 900 answered
  check "the reloaded pages answer: the download page or the sign-in shows" "$((before + 1)) running" "$(answered) $(ended)"
  tray_click "退出" && wait_for ended 100 ended
  wait "$pid"
  check "quit ends with code 0" 0 "$?"
  kill "$site_pid" 2>/dev/null
  unset QEL_DEV_SITE_CONNECT QEL_DEV_CA
}

case "$PART" in
  tray) tray_and_second_start ;;
  title-bar) title_bar_and_tray_icon ;;
  typing) typing_after_the_reveal ;;
  resize) resizing ;;
  web-process) web_process_crash ;;
  logo) logo_before_the_page ;;
  hanging-site) hanging_site ;;
  *) echo "FAIL: unknown part $PART"; failures=$((failures + 1)) ;;
esac

echo "$failures failed"
[ "$failures" -eq 0 ]
