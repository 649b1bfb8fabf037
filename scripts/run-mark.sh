# Marks every program a test run starts, and finds what is still running when the run ends.
# Sourced by the scripts that run tests:
#   . scripts/run-mark.sh      (from the repository folder)
#   run_mark_begin           # the outermost run only: exports QEL_RUN_MARK
#   ...
#   run_mark_end || status=1 # names, ends and fails on whatever the run left running
# Every program started from then on carries QEL_RUN_MARK in its environment, whatever it
# starts too (Wine's server and its Windows programs take theirs from the program that started
# them). A run inside another (test-win.sh from test.sh) leaves the check to the outer one.
run_mark_own=""
run_mark_begin() {
  [ -z "${QEL_RUN_MARK:-}" ] || return 0
  QEL_RUN_MARK="$(hostname)-$$-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  export QEL_RUN_MARK
  run_mark_own=1
}
run_mark_end() {
  [ -n "$run_mark_own" ] || return 0
  # The check itself runs without the mark, so that it does not find itself.
  env -u QEL_RUN_MARK sh scripts/leftovers.sh "$QEL_RUN_MARK"
}
