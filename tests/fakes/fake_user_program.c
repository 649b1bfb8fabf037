/* Stands in for any other program of the same Windows user: reads a protected value the way
 * such a program would, with the user's own DPAPI key, no entropy and no prompt.
 *
 *   qel_fake_user_program.exe BASE64     prints the unprotected bytes; exits 1 if DPAPI refuses */
#include <windows.h>
#include <dpapi.h>
#include <stdio.h>
#include <wincrypt.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DWORD size = 0;
  if (!CryptStringToBinaryA(argv[1], 0, CRYPT_STRING_BASE64, NULL, &size, NULL, NULL)) return 2;
  BYTE* bytes = (BYTE*)LocalAlloc(LMEM_FIXED, size ? size : 1);
  if (!bytes || !CryptStringToBinaryA(argv[1], 0, CRYPT_STRING_BASE64, bytes, &size, NULL, NULL)) return 2;
  DATA_BLOB in = {size, bytes}, out = {0, NULL};
  if (!CryptUnprotectData(&in, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &out)) return 1;
  fwrite(out.pbData, 1, out.cbData, stdout);
  fflush(stdout);
  LocalFree(out.pbData);
  LocalFree(bytes);
  return 0;
}
