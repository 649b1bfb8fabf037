#!/bin/sh
# Lists every tracked C and C++ file that clang-format, with the tree's .clang-format, would
# change, and fails if there is any.
set -eu
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is not installed (sh scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# Each unformatted spot is reported as "FILE:LINE:COLUMN: error: ..."; keep the file names.
report=$(git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' |
  xargs -0 clang-format --dry-run --Werror --style=file 2>&1 >/dev/null) || true
unformatted=$(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "These C/C++ files are not formatted; run clang-format -i --style=file FILE on each:" >&2
  printf '  %s\n' $unformatted >&2
  exit 1
fi
if [ -n "$report" ]; then
  printf '%s\n' "$report" >&2
  exit 1
fi
