/* Stands in for the game in tests: a test copies it under the game's executable name so
 * that the process list shows that name.
 *
 *   <copy> [--spawn-child]
 *   <copy> --user-folder DIR    also runs the in-game helper installed in DIR (the stand-in
 *                               game under LuaJIT) as its child, until this copy ends
 *
 * Prints "ready <pid>" on standard output once it runs. With --spawn-child it first starts a
 * second copy of itself (same executable, no arguments), which prints its own ready line.
 * Every copy ends when its standard input reaches its end, so nothing outlives the test. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static void wait_for_end_of_input(void) {
  char buf[256];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) return;
  }
}

int main(int argc, char** argv) {
  pid_t child = -1;
  if (argc > 2 && strcmp(argv[1], "--user-folder") == 0) {
    child = fork();
    if (child == 0) {
      char script[4096];
      snprintf(script, sizeof script, "%s/tests/game-helper/run_game.lua", QEL_SOURCE_DIR);
      char* const lua_argv[] = {"luajit", script, QEL_SOURCE_DIR, argv[2], NULL};
      execvp("luajit", lua_argv);
      _exit(127);
    }
    if (child < 0) return 2;
  }
  if (argc > 1 && strcmp(argv[1], "--spawn-child") == 0) {
    child = fork();
    if (child == 0) {
      char* const child_argv[] = {argv[0], NULL};
      execv("/proc/self/exe", child_argv);
      _exit(127);
    }
    if (child < 0) return 2;
  }
  printf("ready %ld\n", (long)getpid());
  fflush(stdout);
  wait_for_end_of_input();
  if (child > 0 && argc > 2 && strcmp(argv[1], "--user-folder") == 0) kill(child, SIGTERM);
  if (child > 0) waitpid(child, NULL, 0);
  return 0;
}
