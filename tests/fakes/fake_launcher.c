/* Stands in for the BeamMP launcher in tests: a test copies it as BeamMP-Launcher.exe into an
 * install folder and lets the client start it there.
 *
 * On start it writes "fake-launcher-seen.txt" (its pid and working directory, one line) in
 * its working directory. It then reads "fake-launcher.json" there every 20 ms:
 *   {"rotateKey": "<text>"}                  writes <text> into the file "key" once
 *   {"startGame": "<path>", "gameDelayMs": N} starts that program once, N ms after its own
 *                                            start; the program's standard input is a pipe
 *                                            held by the launcher, so it ends with the launcher
 *   "gameUserFolder": "<dir>"                 beside startGame: the program gets
 *                                            --user-folder <dir> (the fake game then runs the
 *                                            helper installed there)
 *   {"exit": true}                           ends
 * Without that file it only waits. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The text value of "key": "..." (no escapes expected), or 0. */
static int text_value(const char* json, const char* key, char* out, size_t size) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  const char* at = strstr(json, pattern);
  if (!at) return 0;
  at = strchr(at + strlen(pattern), '"');
  if (!at) return 0;
  const char* end = strchr(at + 1, '"');
  if (!end || (size_t)(end - at - 1) >= size) return 0;
  memcpy(out, at + 1, (size_t)(end - at - 1));
  out[end - at - 1] = 0;
  return 1;
}

static long number_value(const char* json, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  const char* at = strstr(json, pattern);
  if (!at) return 0;
  at = strchr(at + strlen(pattern), ':');
  return at ? strtol(at + 1, NULL, 10) : 0;
}

static void start_game(const char* image, const char* user_folder, int game_input) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(game_input, STDIN_FILENO);
    char* argv[] = {(char*)image, user_folder ? "--user-folder" : NULL, (char*)user_folder, NULL};
    execv(image, argv);
    _exit(127);
  }
}

int main(void) {
  const long long started = now_ms();
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 2;
  FILE* seen = fopen("fake-launcher-seen.txt.tmp", "w");
  if (!seen) return 2;
  fprintf(seen, "%ld %s\n", (long)getpid(), cwd);
  fclose(seen);
  rename("fake-launcher-seen.txt.tmp", "fake-launcher-seen.txt");

  /* Close-on-exec: the game keeps only its standard input, so it sees the end of it once the
   * launcher is gone. */
  int game_pipe[2];
  if (pipe2(game_pipe, O_CLOEXEC) != 0) return 2;
  int rotated = 0, game_started = 0;
  for (;;) {
    char json[4096] = {0};
    FILE* control = fopen("fake-launcher.json", "r");
    if (control) {
      size_t n = fread(json, 1, sizeof json - 1, control);
      json[n] = 0;
      fclose(control);
    }
    if (strstr(json, "\"exit\": true") || strstr(json, "\"exit\":true")) return 0;
    char value[PATH_MAX];
    if (!rotated && text_value(json, "rotateKey", value, sizeof value)) {
      FILE* key = fopen("key", "w");
      if (key) {
        fputs(value, key);
        fclose(key);
      }
      rotated = 1;
    }
    if (!game_started && text_value(json, "startGame", value, sizeof value) &&
        now_ms() - started >= number_value(json, "gameDelayMs")) {
      char folder[PATH_MAX];
      start_game(value, text_value(json, "gameUserFolder", folder, sizeof folder) ? folder : NULL, game_pipe[0]);
      game_started = 1;
    }
    usleep(20000);
  }
}
