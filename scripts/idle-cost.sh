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
  QEL_IDLE_INNER=1 exec sh "$ROOT/scripts/virtual-display.sh" --screen 1440x900x24 dbus-run-session -- sh "$0" "$BUILD"
fi

. "$ROOT/scripts/window-session.sh"
start_blank_and_client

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
kinds() {  # PSS of each process in the tree of $1 by kind of mapping, "process|kind=KB" each
  for p in $(tree "$1"); do
    name=$(basename "$(readlink "/proc/$p/exe" 2>/dev/null | sed 's/ (deleted)$//')")
    # The client and the blank view are the first process of their trees: one row name for both.
    [ "$p" = "$1" ] && name="main process"
    awk -v who="$name" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = ""; for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      if (name == "" || name ~ /^\[anon/) kind = "anonymous (script heap, images, GL)"
      else if (name ~ /^\[(heap|stack)/) kind = "malloc heap and stacks"
      else if (name ~ /^\/memfd:|^\/dev\/shm|SYSV/) kind = "shared memory (painted surfaces)"
      else if (name ~ /^\/dev\/dri/) kind = "GPU device"
      else if (name ~ /\.so([.0-9]*)?( \(deleted\))?$/) kind = "libraries"
      else if (name ~ /^\//) kind = "other files (fonts, data)"
      else kind = "other"
      next
    }
    /^Pss:/ { kb[kind] += $2 }
    END { for (k in kb) printf "%s|%s=%d\n", who, k, kb[k] }' "/proc/$p/smaps" 2>/dev/null || true
  done | awk -F= '{ kb[$1] += $2 } END { for (k in kb) printf "%s=%d\n", k, kb[k] }' | sort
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
echo "PSS after $LONG s by process and kind of memory (client / blank view):"
printf '%s\n%s\n' "$late_kinds" "$blank_kinds" | cut -d= -f1 | sort -u | while IFS= read -r k; do
  c=$(printf '%s\n' "$late_kinds" | awk -F= -v k="$k" '$1 == k { print $2 }')
  b=$(printf '%s\n' "$blank_kinds" | awk -F= -v k="$k" '$1 == k { print $2 }')
  printf '    %-58s %8.1f / %8.1f MiB\n' "$(printf '%s' "$k" | sed 's/|/: /')" \
    "$(awk -v x="${c:-0}" 'BEGIN { print x / 1024 }')" "$(awk -v x="${b:-0}" 'BEGIN { print x / 1024 }')"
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
