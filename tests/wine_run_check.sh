#!/bin/sh
# scripts/wine-run.sh starts Wine without address randomisation (the reason is there): checked
# with a stand-in `wine` that says its own personality, through both ways the script runs it.
#   tests/wine_run_check.sh SOURCE_DIR
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/.qel-ready"
printf '#!/bin/sh\ncat /proc/self/personality\n' >"$work/bin/wine"
chmod +x "$work/bin/wine"
for say in "" 1; do
  got=$(PATH="$work/bin:$PATH" QEL_WINE_SAY_STATUS="$say" sh "$1/scripts/wine-run.sh" "$work/prefix" program.exe)
  if [ $((0x$got & 0x0040000)) -eq 0 ]; then
    echo "wine ran with personality $got: address randomisation on (QEL_WINE_SAY_STATUS='$say')" >&2
    exit 1
  fi
done
echo "wine runs without address randomisation"
