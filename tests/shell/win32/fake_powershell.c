/* Stands in for Windows PowerShell running the client's replacement script (Wine has no
 * PowerShell). Started as "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass
 * -File <script>", it reads the script's own assignments ($source, $target, $stage, $download,
 * $owner, $result, each a single-quoted literal but $owner) and does what the script's body does:
 * waits for the owner to end, copies the staged copy to the stage and moves it onto the target
 * (checking the bytes each time, up to 60 attempts a second apart), writes "SUCCESS <SHA-256>" or
 * "FAILED <reason>" after a byte-order mark, starts the new target and removes the staged copy,
 * the download and the script. Anything else on the command line: exit 2. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define MAX_VALUE 4096

static char* read_all(const wchar_t* path, DWORD* size) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return NULL;
  DWORD n = GetFileSize(f, NULL), got = 0;
  char* data = malloc(n + 1);
  if (!data || !ReadFile(f, data, n, &got, NULL) || got != n) {
    free(data);
    CloseHandle(f);
    return NULL;
  }
  CloseHandle(f);
  data[n] = 0;
  *size = n;
  return data;
}

/* The value of "<name>=" on a line of its own: a single-quoted literal with '' for ', or a
 * bare word. */
static int value_of(const char* script, const char* name, wchar_t* out) {
  char key[32], text[MAX_VALUE];
  size_t k = 0;
  snprintf(key, sizeof key, "\n%s=", name);
  const char* at = strstr(script, key);
  if (!at) return 0;
  at += strlen(key);
  if (*at == '\'') {
    for (++at; *at && k + 1 < sizeof text; ++at) {
      if (*at == '\'') {
        if (at[1] != '\'') break;
        ++at;
      }
      text[k++] = *at;
    }
  } else {
    while (*at && *at != '\n' && k + 1 < sizeof text) text[k++] = *at++;
  }
  text[k] = 0;
  return MultiByteToWideChar(CP_UTF8, 0, text, -1, out, MAX_VALUE) > 0;
}

static int same_bytes(const wchar_t* a, const wchar_t* b) {
  DWORD na = 0, nb = 0;
  char* x = read_all(a, &na);
  char* y = read_all(b, &nb);
  int same = x && y && na == nb && memcmp(x, y, na) == 0;
  free(x);
  free(y);
  return same;
}

static int sha256_hex(const wchar_t* path, char* hex) {
  DWORD n = 0, len = 32;
  BYTE digest[32];
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  char* data = read_all(path, &n);
  int ok = data && CryptAcquireContextW(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
           CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) && CryptHashData(hash, (BYTE*)data, n, 0) &&
           CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0);
  for (DWORD i = 0; ok && i < 32; ++i) sprintf(hex + 2 * i, "%02X", digest[i]);
  if (hash) CryptDestroyHash(hash);
  if (prov) CryptReleaseContext(prov, 0);
  free(data);
  return ok;
}

static void write_result(const wchar_t* path, const char* line) {
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(f, "\xEF\xBB\xBF", 3, &put, NULL);
  WriteFile(f, line, (DWORD)strlen(line), &put, NULL);
  WriteFile(f, "\r\n", 2, &put, NULL);
  CloseHandle(f);
}

/* Remove-Item -Force: a read-only file goes too. */
static void remove_forced(const wchar_t* path) {
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 7 || wcscmp(argv[1], L"-NoProfile") || wcscmp(argv[2], L"-NonInteractive") ||
      wcscmp(argv[3], L"-ExecutionPolicy") || wcscmp(argv[4], L"Bypass") || wcscmp(argv[5], L"-File"))
    return 2;
  DWORD size = 0;
  char* script = read_all(argv[6], &size);
  static wchar_t source[MAX_VALUE], target[MAX_VALUE], stage[MAX_VALUE], download[MAX_VALUE], owner[MAX_VALUE],
      result[MAX_VALUE];
  const char* head = "\xEF\xBB\xBF$ErrorActionPreference='Stop'\n";
  if (!script || size < strlen(head) || memcmp(script, head, strlen(head)) != 0 ||
      !value_of(script, "$source", source) || !value_of(script, "$target", target) ||
      !value_of(script, "$stage", stage) || !value_of(script, "$download", download) ||
      !value_of(script, "$owner", owner) || !value_of(script, "$result", result))
    return 2;

  char expected[65] = {0}, line[160];
  if (!sha256_hex(source, expected)) {
    write_result(result, "FAILED cannot hash the staged copy");
    return 1;
  }
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)wcstoul(owner, NULL, 10));
  if (process) {
    DWORD waited = WaitForSingleObject(process, 120000);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0) {
      write_result(result, "FAILED Original process did not exit");
      return 1;
    }
  }
  const char* last = "";
  int installed = 0;
  for (int i = 0; i < 60 && !installed; ++i) {
    if (!CopyFileW(source, stage, FALSE)) last = "cannot copy the staged copy";
    else if (!same_bytes(stage, source)) last = "Staged hash mismatch";
    else if (!MoveFileExW(stage, target, MOVEFILE_REPLACE_EXISTING)) last = "cannot move the stage";
    else if (!same_bytes(target, source)) last = "Installed hash mismatch";
    else installed = 1;
    if (!installed) Sleep(1000);
  }
  if (!installed) {
    snprintf(line, sizeof line, "FAILED Replacement failed: %s", last);
    write_result(result, line);
    remove_forced(stage);
    return 1;
  }
  snprintf(line, sizeof line, "SUCCESS %s", expected);
  write_result(result, line);
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi;
  if (CreateProcessW(target, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  remove_forced(source);
  if (_wcsicmp(download, target) != 0) remove_forced(download);
  remove_forced(argv[6]);
  return 0;
}
