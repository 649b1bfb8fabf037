/* Stands in for a Windows program run by Wine: a test copies it as Wine's loader
 * (wine64-preloader) and starts it with the Windows program's path as its first argument.
 *
 *   <copy> 'C:\Games\BeamNG.drive\Bin64\BeamNG.drive.x64.exe' [--user-folder DIR]
 *
 * Like Wine's loader it drops its own argv[0], so the command line starts with the Windows
 * path, and names the process after that path's file name (cut at 15 bytes by the kernel).
 * With --user-folder it plays the game under Proton as the fake game does: it runs the in-game
 * helper installed in DIR (the stand-in game under LuaJIT) as its child, until it ends.
 * Prints "ready <pid>" once it runs and ends when its standard input reaches its end. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char* end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
  const size_t shift = (size_t)(argv[1] - argv[0]);
  memmove(argv[0], argv[1], (size_t)(end - argv[1]));
  memset(end - shift, 0, shift);
  /* The arguments after the Windows path, as they now lie in the moved command line. */
  char* args[3] = {NULL, NULL, NULL};
  int n = 0;
  for (char* p = argv[0] + strlen(argv[0]) + 1; p < end - shift && n < 3; p += strlen(p) + 1) args[n++] = p;
  const char* name = argv[0];
  for (const char* p = argv[0]; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  prctl(PR_SET_NAME, name);
  pid_t helper = -1;
  if (n >= 2 && strcmp(args[0], "--user-folder") == 0) {
    helper = fork();
    if (helper == 0) {
      char script[4096];
      snprintf(script, sizeof script, "%s/tests/game-helper/run_game.lua", QEL_SOURCE_DIR);
      char* const lua_argv[] = {"luajit", script, QEL_SOURCE_DIR, args[1], NULL};
      execvp("luajit", lua_argv);
      _exit(127);
    }
    if (helper < 0) return 2;
  }
  printf("ready %ld\n", (long)getpid());
  fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  if (helper > 0) {
    kill(helper, SIGTERM);
    waitpid(helper, NULL, 0);
  }
  return 0;
}
