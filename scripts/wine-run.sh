#!/bin/sh
# Runs a Windows program under Wine in the build's own prefix (created on first use, once,
# even when several tests start together): scripts/wine-run.sh PREFIX program.exe [args...]
set -eu
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine and the Windows programs it starts run without address randomisation. Debian's Wine has
# no preloader to reserve Windows' fixed addresses before the heap is placed: a randomised heap
# that happens to cover the shared user data page (0x7ffe0000) ends the program at its start
# with exit status 1, silently under WINEDEBUG=-all ("failed to map the shared user data"),
# about once in several thousand starts. Without randomisation the heap starts right after
# Wine's loader, far below that page. Where the setting is not allowed (a container that filters
# it), Wine runs as it is and the script says so.
fixed="setarch -R"
if ! setarch -R true 2>/dev/null; then
  echo "wine-run: address randomisation cannot be turned off here; Wine runs with it" >&2
  fixed=""
fi
if [ ! -f "$prefix/.qel-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.qel-ready" ]; then
      # Each prefix boots on its own (copies sharing one booted prefix's files were tried for
      # the disk they save, and dropped).
      rm -rf "$prefix"
      DISPLAY= $fixed wineboot -i >/dev/null 2>&1
      # A new prefix links Desktop, Documents and the like to the real home folder: the
      # tests' files stay inside the prefix instead.
      for link in "$prefix"/drive_c/users/*/*; do
        if [ -L "$link" ]; then rm "$link" && mkdir "$link"; fi
      done
      touch "$prefix/.qel-ready"
    fi
  ) 9>"$prefix.lock"
fi
if [ -n "${QEL_WINE_SAY_STATUS:-}" ]; then
  # CTest shows a failed case's output, not how its program ended: a program that ends at its
  # start without a word still leaves its exit status (Wine passes on the low byte of the
  # Windows status: 53 for a missing library, 5 for an access violation).
  status=0
  $fixed wine "$@" || status=$?
  if [ "$status" -ne 0 ]; then echo "wine-run: $1 ended with exit status $status" >&2; fi
  exit "$status"
fi
exec $fixed wine "$@"
