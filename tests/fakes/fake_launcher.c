/* Stands in for the BeamMP launcher in tests: a test copies it as BeamMP-Launcher.exe into an
 * install folder and lets the client start it there.
 *
 * On start it writes "fake-launcher-seen.txt" (its pid and working directory, one line) in
 * its working directory and says "fake launcher started" on its standard output, as a console
 * program does. It then reads "fake-launcher.json" there every 20 ms:
 *   {"rotateKey": "<text>"}                  writes <text> into the file "key" once
 *   {"startGame": "<path>", "gameDelayMs": N} starts that program once, N ms after its own
 *                                            start; the program's standard input is a pipe
 *                                            held by the launcher, so it ends with the launcher
 *   "gameUserFolder": "<dir>"                 beside startGame: the program gets
 *                                            --user-folder <dir> (the fake game then runs the
 *                                            helper installed there)
 *   "gameWindowsPath": "<C:\\...exe>"          beside startGame (Linux): the program is Wine's
 *                                            stand-in loader (fake_wine.c), given this Windows
 *                                            path first, as Proton starts the game
 *   {"exit": true}                           ends
 * Without that file it only waits. The Windows build does the same with Windows paths. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#endif

/* Longest path or value taken, in bytes (UTF-16 units on Windows). */
#define TEXT_MAX 4096

#ifdef _WIN32
static long long now_ms(void) { return (long long)GetTickCount64(); }

/* What the game's standard input is read from; the launcher keeps the other end. */
typedef HANDLE game_input_t;

static int open_game_input(game_input_t* read_end) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE write_end;
  if (!CreatePipe(read_end, &write_end, &sa, 0)) return 0;
  return SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
}

static void start_game(const char* image, const char* windows_path, const char* user_folder, game_input_t game_input) {
  (void)windows_path;
  WCHAR wide_image[TEXT_MAX], wide_folder[TEXT_MAX] = L"";
  if (!MultiByteToWideChar(CP_UTF8, 0, image, -1, wide_image, TEXT_MAX)) return;
  if (user_folder && !MultiByteToWideChar(CP_UTF8, 0, user_folder, -1, wide_folder, TEXT_MAX)) return;
  static WCHAR command[3 * TEXT_MAX];
  swprintf(command, 3 * TEXT_MAX, user_folder ? L"\"%ls\" --user-folder \"%ls\"" : L"\"%ls\"", wide_image, wide_folder);
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL);
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = game_input;
  si.hStdOutput = si.hStdError = null_out;
  if (CreateProcessW(wide_image, command, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
}

static int write_seen(void) {
  WCHAR wide[TEXT_MAX];
  char cwd[3 * TEXT_MAX];
  DWORD n = GetCurrentDirectoryW(TEXT_MAX, wide);
  if (n == 0 || n >= TEXT_MAX || !WideCharToMultiByte(CP_UTF8, 0, wide, -1, cwd, sizeof cwd, NULL, NULL)) return 0;
  FILE* seen = fopen("fake-launcher-seen.txt.tmp", "w");
  if (!seen) return 0;
  fprintf(seen, "%lu %s\n", (unsigned long)GetCurrentProcessId(), cwd);
  fclose(seen);
  return MoveFileExW(L"fake-launcher-seen.txt.tmp", L"fake-launcher-seen.txt", MOVEFILE_REPLACE_EXISTING);
}

static void pause_20ms(void) { Sleep(20); }
#else
static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

typedef int game_input_t;

/* Close-on-exec: the game keeps only its standard input, so it sees the end of it once the
 * launcher is gone. */
static int open_game_input(game_input_t* read_end) {
  int game_pipe[2];
  if (pipe2(game_pipe, O_CLOEXEC) != 0) return 0;
  *read_end = game_pipe[0];
  return 1;
}

static void start_game(const char* image, const char* windows_path, const char* user_folder, game_input_t game_input) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(game_input, STDIN_FILENO);
    char* argv[5] = {(char*)image, NULL, NULL, NULL, NULL};
    int n = 1;
    if (windows_path) argv[n++] = (char*)windows_path;
    if (user_folder) {
      argv[n++] = "--user-folder";
      argv[n++] = (char*)user_folder;
    }
    execv(image, argv);
    _exit(127);
  }
}

static int write_seen(void) {
  char cwd[TEXT_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 0;
  FILE* seen = fopen("fake-launcher-seen.txt.tmp", "w");
  if (!seen) return 0;
  fprintf(seen, "%ld %s\n", (long)getpid(), cwd);
  fclose(seen);
  return rename("fake-launcher-seen.txt.tmp", "fake-launcher-seen.txt") == 0;
}

static void pause_20ms(void) { usleep(20000); }
#endif

/* The text value of "key": "..." (a backslash takes the next character as it is: Windows
 * paths come as "C:\\..."), or 0. */
static int text_value(const char* json, const char* key, char* out, size_t size) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  const char* at = strstr(json, pattern);
  if (!at) return 0;
  at = strchr(at + strlen(pattern), '"');
  if (!at) return 0;
  size_t n = 0;
  for (const char* p = at + 1; *p; ++p) {
    if (*p == '"') {
      out[n] = 0;
      return 1;
    }
    if (*p == '\\' && p[1]) ++p;
    if (n + 1 >= size) return 0;
    out[n++] = *p;
  }
  return 0;
}

static long number_value(const char* json, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  const char* at = strstr(json, pattern);
  if (!at) return 0;
  at = strchr(at + strlen(pattern), ':');
  return at ? strtol(at + 1, NULL, 10) : 0;
}

int main(void) {
  const long long started = now_ms();
  if (!write_seen()) return 2;
  fputs("fake launcher started\n", stdout);
  fflush(stdout);
  game_input_t game_input;
  if (!open_game_input(&game_input)) return 2;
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
    char value[TEXT_MAX];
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
      char folder[TEXT_MAX], windows_path[TEXT_MAX];
      start_game(value, text_value(json, "gameWindowsPath", windows_path, sizeof windows_path) ? windows_path : NULL,
                 text_value(json, "gameUserFolder", folder, sizeof folder) ? folder : NULL, game_input);
      game_started = 1;
    }
    pause_20ms();
  }
}
