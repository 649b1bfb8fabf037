#!/bin/sh
# The idle window with a large catalogue beside the same window with 500 mods (the anchor):
# the proportional set size of the client and its WebKit processes and their CPU use, read by
# scripts/idle-cost.sh after CATALOGUE_SECONDS (default 90) on the download page, signed in.
# Goal: with 20,000 mods the window holds at most 1.2x what it holds with 500. A measurement,
# not a test; it starts the real client on its own virtual display, one catalogue at a time.
#
# usage: bench/download_page/catalogue-memory.sh [BUILD]   (BUILD defaults to "build")
#   CATALOGUE_SIZES   catalogue sizes to measure, the first being the anchor (default "500 5000 20000")
set -eu
BUILD="${1:-build}"
cd "$(dirname "$0")/../.."
SECONDS_IDLE="${CATALOGUE_SECONDS:-90}"
SIZES="${CATALOGUE_SIZES:-500 5000 20000}"

anchor=""
report=""
for n in $SIZES; do
  out="$(IDLE_SECONDS="$SECONDS_IDLE" IDLE_LISTED_MODS=$((n - 4)) sh scripts/idle-cost.sh "$BUILD")"
  # The last PSS line is the reading at the end; the CPU line covers 30 s to the end.
  pss="$(printf '%s\n' "$out" | sed -n 's/^PSS after [0-9]* s: *client \([0-9.]*\) MiB, blank view \([0-9.]*\) MiB.*/\1 \2/p' | tail -n 1)"
  cpu="$(printf '%s\n' "$out" | sed -n 's/^CPU, 30 s to the end: client \([0-9.]*\) % of a core.*/\1/p')"
  [ -n "$pss" ] || { printf '%s\n' "$out" >&2; echo "no reading for $n mods" >&2; exit 1; }
  client="${pss%% *}"
  blank="${pss##* }"
  [ -n "$anchor" ] || anchor="$client"
  report="$report$(printf '%7s mods: client %8.1f MiB  (%.2fx the %s-mod window; blank view %.1f MiB)  CPU %s %% of a core' \
    "$n" "$client" "$(awk -v a="$client" -v b="$anchor" 'BEGIN { print a / b }')" "${SIZES%% *}" "$blank" "${cpu:-?}")
"
done
echo "idle window by catalogue size, PSS after $SECONDS_IDLE s (anchor: the first size; goal: at most 1.2x at 20000)"
printf '%s' "$report"
