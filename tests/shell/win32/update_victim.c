/* The running client a self-update replaces: it notes "v<VERSION>" in "victim.log" beside
 * itself; version 1 then keeps running (its executable in use) until a file "quit" appears
 * beside it, for at most a minute. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int main(void) {
  wchar_t dir[MAX_PATH], path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(NULL, dir, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  *wcsrchr(dir, L'\\') = 0;
  swprintf(path, MAX_PATH + 16, L"%ls\\victim.log", dir);
  FILE* log = _wfopen(path, L"ab");
  if (!log) return 1;
  fprintf(log, "v%d\n", VERSION);
  fclose(log);
  if (VERSION != 1) return 0;
  swprintf(path, MAX_PATH + 16, L"%ls\\quit", dir);
  for (int i = 0; i < 1200 && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  return 0;
}
