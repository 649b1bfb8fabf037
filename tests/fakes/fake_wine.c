/* Stands in for a Windows program run by Wine: a test copies it as Wine's loader
 * (wine64-preloader) and starts it with the Windows program's path as its one argument.
 *
 *   <copy> 'C:\Games\BeamNG.drive\Bin64\BeamNG.drive.x64.exe'
 *
 * Like Wine's loader it drops its own argv[0], so the command line starts with the Windows
 * path, and names the process after that path's file name (cut at 15 bytes by the kernel).
 * Prints "ready <pid>" once it runs and ends when its standard input reaches its end. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char* end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
  const size_t shift = (size_t)(argv[1] - argv[0]);
  memmove(argv[0], argv[1], (size_t)(end - argv[1]));
  memset(end - shift, 0, shift);
  const char* name = argv[0];
  for (const char* p = argv[0]; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  prctl(PR_SET_NAME, name);
  printf("ready %ld\n", (long)getpid());
  fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
