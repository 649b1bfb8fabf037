#!/bin/sh
# Names and ends what a test run left running, and fails when it left anything:
#   scripts/leftovers.sh MARK ROOT
# A process is the run's when it runs below ROOT, the run's first process (other than this
# check and what it runs), or its environment holds QEL_RUN_MARK=MARK (see run-mark.sh); ROOT
# itself is the one still running. Run this without the mark in its own environment. A process the run has already ended (killed,
# exiting) is waited for, at most a minute: it is on its way out, not left behind.
set -u
mark=$1
root=$2
marked() {
  {
    grep -lzxF "QEL_RUN_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||'
    # Each process's parent, from the fields after the name (which may hold spaces and
    # parentheses itself): state ppid ...
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$root" -v self="$$" '
      { pid = $1; rest = $0; sub(/.*\) /, "", rest); split(rest, f, " "); parent[pid] = f[2] }
      END {
        for (p in parent) {
          q = p
          for (n = 0; n < 10000 && q != root && q != self && q in parent; n++) q = parent[q]
          if (q == root && p != root) print p
        }
      }'
  } | sort -u | grep -vxF "$root"
}
# Exit status 0 when the process is gone or already ending: exiting (the kernel's PF_EXITING),
# a zombie, or a SIGKILL waiting to be taken.
ending() {
  p=$1
  stat=$(cat "/proc/$p/stat" 2>/dev/null) || return 0
  # The fields after the name: state ppid pgrp session tty tpgid flags ...
  set -- ${stat##*) }
  case "$1" in Z | X | x) return 0 ;; esac
  [ $(($7 & 4)) -eq 0 ] || return 0
  for pending in $(sed -n 's/^\(SigPnd\|ShdPnd\):[[:space:]]*//p' "/proc/$p/status" 2>/dev/null); do
    low=${pending#"${pending%???}"}
    [ $((0x$low & 0x100)) -eq 0 ] || return 0
  done
  return 1
}
describe() {
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || exe="?"
  line=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | cut -c1-300)
  where=$(readlink "/proc/$1/cwd" 2>/dev/null) || where="?"
  echo "  pid $1 $(basename "$exe"): $line (in $where)"
}
limit=$(($(date +%s) + 60))
while :; do
  left="" going=""
  for pid in $(marked); do
    if ending "$pid"; then going="$going $pid"; else left="$left $pid"; fi
  done
  if [ -n "$left" ]; then
    echo "leftovers: the run left these running; ending them:" >&2
    for pid in $left; do describe "$pid" >&2; done
    kill -KILL $left 2>/dev/null
    exit 1
  fi
  [ -n "$going" ] || exit 0
  if [ "$(date +%s)" -ge "$limit" ]; then
    echo "leftovers: ended a minute ago and still here:" >&2
    for pid in $going; do describe "$pid" >&2; done
    exit 1
  fi
  sleep 0.1
done
