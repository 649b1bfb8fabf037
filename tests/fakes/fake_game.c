/* Stands in for the game in tests: a test copies it under the game's executable name so
 * that the process list shows that name.
 *
 *   <copy> [--spawn-child]
 *   <copy> --user-folder DIR    also runs the in-game helper installed in DIR (the stand-in
 *                               game under LuaJIT) as its child, until this copy ends
 *
 * Prints "ready <pid>" on standard output once it runs. With --spawn-child it first starts a
 * second copy of itself (same executable, no arguments), which prints its own ready line.
 * Every copy ends when its standard input reaches its end, so nothing outlives the test.
 *
 * The Windows build runs under Wine, where there is no Windows LuaJIT: it starts the build
 * machine's luajit as a Unix program (Wine runs an ELF image given to CreateProcess) on the
 * folder's Unix name. Such a program is no child of this one, so it runs while a lease file
 * beside this copy exists; the file is deleted when its handle closes, also when this copy is
 * killed. The client hands a key only to a Windows process of its user, which a Unix program
 * is not to Wine: the helper's loopback connections go through a relay in this copy (the Lua
 * side connects to the relay's port and names the port it wants on the first line), so the
 * client sees the game's process as the peer, as on Windows. --spawn-child is Linux only. */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <stdlib.h>

/* Wine's own conversions between Windows and Unix names (kernel32 exports them under Wine). */
typedef char*(CDECL* unix_name_fn)(LPCWSTR);
typedef WCHAR*(CDECL* dos_name_fn)(LPCSTR);

static void append_quoted_utf8(WCHAR* out, size_t size, const char* text) {
  WCHAR wide[4096];
  if (!MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 4096)) wide[0] = 0;
  wcsncat(out, L" \"", size - wcslen(out) - 1);
  wcsncat(out, wide, size - wcslen(out) - 1);
  wcsncat(out, L"\"", size - wcslen(out) - 1);
}

static void forward_both_ways(SOCKET a, SOCKET b) {
  int open_a = 1, open_b = 1;
  char buf[4096];
  while (open_a || open_b) {
    fd_set ready;
    FD_ZERO(&ready);
    if (open_a) FD_SET(a, &ready);
    if (open_b) FD_SET(b, &ready);
    if (select(0, &ready, NULL, NULL, NULL) <= 0) return;
    for (int side = 0; side < 2; ++side) {
      SOCKET from = side ? b : a, to = side ? a : b;
      int* open = side ? &open_b : &open_a;
      if (!*open || !FD_ISSET(from, &ready)) continue;
      int n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        *open = 0;
        shutdown(to, SD_SEND);
        continue;
      }
      for (int sent = 0; sent < n;) {
        int put = send(to, buf + sent, n - sent, 0);
        if (put <= 0) return;
        sent += put;
      }
    }
  }
}

/* One relayed connection: "PORT\n", then the bytes both ways to 127.0.0.1:PORT. */
static DWORD WINAPI relay_one(void* arg) {
  SOCKET in = (SOCKET)(ULONG_PTR)arg;
  char line[8];
  int len = 0;
  while (len < (int)sizeof line - 1 && recv(in, line + len, 1, 0) == 1 && line[len] != '\n') ++len;
  line[len] = 0;
  const long port = strtol(line, NULL, 10);
  SOCKET out = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((u_short)port);
  if (port > 0 && port < 65536 && out != INVALID_SOCKET && connect(out, (struct sockaddr*)&to, sizeof to) == 0)
    forward_both_ways(in, out);
  if (out != INVALID_SOCKET) closesocket(out);
  closesocket(in);
  return 0;
}

static DWORD WINAPI relay_accept(void* arg) {
  SOCKET listener = (SOCKET)(ULONG_PTR)arg;
  for (;;) {
    SOCKET in = accept(listener, NULL, NULL);
    if (in == INVALID_SOCKET) return 0;
    HANDLE t = CreateThread(NULL, 0, relay_one, (void*)(ULONG_PTR)in, 0, NULL);
    if (t) CloseHandle(t);
    else closesocket(in);
  }
}

/* The relay's listening port on 127.0.0.1, or 0. */
static int start_relay(void) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in at;
  int at_len = sizeof at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || bind(listener, (struct sockaddr*)&at, sizeof at) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, (struct sockaddr*)&at, &at_len) != 0)
    return 0;
  HANDLE t = CreateThread(NULL, 0, relay_accept, (void*)(ULONG_PTR)listener, 0, NULL);
  if (!t) return 0;
  CloseHandle(t);
  return ntohs(at.sin_port);
}

/* Starts luajit on run_game.lua for the user folder; the lease (open until this copy ends)
 * keeps it running. */
static HANDLE start_helper(const WCHAR* user_folder) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  unix_name_fn unix_name = (unix_name_fn)(void*)GetProcAddress(kernel, "wine_get_unix_file_name");
  dos_name_fn dos_name = (dos_name_fn)(void*)GetProcAddress(kernel, "wine_get_dos_file_name");
  if (!unix_name || !dos_name) return NULL;
  WCHAR lease_path[MAX_PATH + 64];
  DWORD n = GetModuleFileNameW(NULL, lease_path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return NULL;
  WCHAR* cut = wcsrchr(lease_path, L'\\');
  if (!cut) return NULL;
  swprintf(cut + 1, 64, L"fake-game-%lu.lease", (unsigned long)GetCurrentProcessId());
  HANDLE lease = CreateFileW(lease_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, CREATE_ALWAYS,
                             FILE_FLAG_DELETE_ON_CLOSE, NULL);
  if (lease == INVALID_HANDLE_VALUE) return NULL;
  const int relay_port = start_relay();
  char relay[16];
  snprintf(relay, sizeof relay, "%d", relay_port);
  char* folder = unix_name(user_folder);
  char* lease_unix = unix_name(lease_path);
  WCHAR* luajit = dos_name(QEL_LUAJIT);
  if (!relay_port || !folder || !lease_unix || !luajit) {
    CloseHandle(lease);
    return NULL;
  }
  static WCHAR command[16384];
  command[0] = 0;
  append_quoted_utf8(command, 16384, QEL_LUAJIT);
  append_quoted_utf8(command, 16384, QEL_SOURCE_DIR "/tests/game-helper/run_game.lua");
  append_quoted_utf8(command, 16384, QEL_SOURCE_DIR);
  append_quoted_utf8(command, 16384, folder);
  append_quoted_utf8(command, 16384, lease_unix);
  append_quoted_utf8(command, 16384, relay);
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  memset(&pi, 0, sizeof pi);
  if (!CreateProcessW(luajit, command + 1, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    CloseHandle(lease);
    return NULL;
  }
  /* Wine answers success for a Unix program without a Windows process behind it: the handles
   * it hands back are whatever its stack held, and closing one would close a handle of this
   * copy's (its standard input, say). Only handles naming the process and thread are closed. */
  if (pi.dwProcessId != 0 && GetProcessId(pi.hProcess) == pi.dwProcessId && GetThreadId(pi.hThread) == pi.dwThreadId) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return lease;
}

int main(void) {
  int argc = 0;
  WCHAR** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  HANDLE lease = NULL;
  if (argc > 2 && wcscmp(argv[1], L"--user-folder") == 0) {
    lease = start_helper(argv[2]);
    if (!lease) return 2;
  }
  printf("ready %lu\n", (unsigned long)GetCurrentProcessId());
  fflush(stdout);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[256];
  DWORD got = 0;
  while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &got, NULL) && got > 0) {
  }
  if (lease) CloseHandle(lease);
  return 0;
}
#else
#include <signal.h>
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
#endif
