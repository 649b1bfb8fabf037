#!/bin/sh
# Runs a Windows program under Wine in the build's own prefix (created on first use, once,
# even when several tests start together): scripts/wine-run.sh PREFIX program.exe [args...]
set -eu
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.qel-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  # The build's prefixes are copies of one booted template: Wine's programs and libraries,
  # nearly all of a prefix's 700 MB, are hard links to the template's; the registry, settings
  # and user folders are each prefix's own, since Wine may rewrite those in place.
  template="$(dirname "$prefix")/wine-prefix-template"
  (
    flock 9
    if [ ! -f "$prefix/.qel-ready" ]; then
      (
        flock 8
        if [ ! -f "$template/.qel-ready" ]; then
          rm -rf "$template"
          WINEPREFIX="$template" DISPLAY= wineboot -i >/dev/null 2>&1
          WINEPREFIX="$template" wineserver -w
          # A new prefix links Desktop, Documents and the like to the real home folder: the
          # tests' files stay inside the prefix instead.
          for link in "$template"/drive_c/users/*/*; do
            if [ -L "$link" ]; then rm "$link" && mkdir "$link"; fi
          done
          touch "$template/.qel-ready"
        fi
      ) 8>"$template.lock"
      rm -rf "$prefix" "$prefix.new"
      cp -al "$template" "$prefix.new"
      find "$prefix.new" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.sys' \
          -o -iname '*.drv' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.tlb' \
          -o -iname '*.ax' -o -iname '*.msstyles' \) \
        -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' sh {} +
      mv "$prefix.new" "$prefix"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
