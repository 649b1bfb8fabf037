# What a test run starts, ended and checked when the run ends. Sourced by the scripts that run
# tests, from the repository folder, before they start anything:
#   . scripts/run-mark.sh
#   run_begin "$@"             # the outermost run starts over as the run's root (below)
#   run_wine_prefixes="..."    # the Wine prefixes (absolute) whose servers end with the run
#   run_cleanup() { ...; }     # what else the script ends first (optional)
#   run_traps
# However the run ends (also stopped half-way), it calls run_cleanup, ends each prefix's Wine
# server, and then the outermost run names, ends and fails on whatever it left running
# (scripts/leftovers.sh). A run inside another (test-win.sh from test.sh) leaves that check to
# the outer one.
#
# What the run left running is found two ways. Every process below the run's first one: that
# process is made the subreaper of everything below it, so a program whose parent has ended
# is handed to it instead of to init, however its environment was set. And every process
# whose environment holds QEL_RUN_MARK, which whatever the run starts inherits unless it is
# given an environment of its own: it also finds what the run had started by others (Wine's
# server and its Windows programs take theirs from the program that started them).
run_mark_own=""
run_wine_prefixes=""
run_begin() {
  if [ -z "${QEL_RUN_MARK:-}" ]; then
    QEL_RUN_MARK="$(hostname)-$$-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    QEL_RUN_ROOT=$$
    export QEL_RUN_MARK QEL_RUN_ROOT
    # prctl (157 on x86-64) PR_SET_CHILD_SUBREAPER (36), which no shell offers; the attribute
    # stays across exec, so the script starts over in this same process. The number is
    # x86-64's: elsewhere the run goes by the mark alone.
    subreaper='syscall(157, 36, 1, 0, 0, 0) == 0 or exit 1; exec @ARGV or exit 1'
    if [ "$(uname -m)" = x86_64 ] && perl -e "$subreaper" true 2>/dev/null; then
      exec perl -e "$subreaper" sh "$PWD/scripts/${0##*/}" "$@"
    fi
    echo "run-mark: no subreaper here; what the run leaves running is found by its mark only" >&2
  fi
  [ "${QEL_RUN_ROOT:-}" != "$$" ] || run_mark_own=1
}
run_cleanup() { :; }
run_end() {
  rc=$?
  trap - EXIT
  run_cleanup
  for p in $run_wine_prefixes; do
    if [ -d "$p" ]; then WINEPREFIX="$p" wineserver -k 2>/dev/null || true; fi
  done
  # The check itself runs without the mark, so that it does not find itself.
  if [ -n "$run_mark_own" ]; then
    env -u QEL_RUN_MARK sh scripts/leftovers.sh "$QEL_RUN_MARK" "$QEL_RUN_ROOT" || rc=1
  fi
  exit $rc
}
run_traps() {
  trap run_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
