#!/bin/sh
# Runs a command in a process namespace of its own, with its own /proc:
#   scripts/own-pids.sh command [args...]
# For tests that start stand-in games or launchers, or that read the process list: they then
# see only the processes they started themselves, and no other run on the machine sees theirs.
# Whatever the command leaves running ends with it. A small shell is the namespace's first
# process: it reaps the orphans the command leaves, and passes the command's exit status on.
# Where namespaces are not allowed (not root, a container without the right), it says so in one
# line and runs the command as it is.
if [ -n "${QEL_OWN_PIDS:-}" ]; then
  exec "$@"  # already in one
fi
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  QEL_OWN_PIDS=1 exec unshare --pid --fork --mount-proc --kill-child sh -c '"$@"; exit $?' sh "$@"
fi
echo "own-pids: no process namespace allowed here; $1 sees the machine's processes" >&2
exec "$@"
