/*
 * Reads, writes and removes one per-user registry value whose text starts the executable with the
 * session. The quoted path from autostart_command is both what gets written and what a check
 * compares against, so the two stay in step. sync_autostart ties the calls together: it checks
 * first, and changes the registry only when the answer differs from the wish or could not be had.
 */
#include "shell/win32/autostart_win.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

using platform::win32::wide;

namespace {

Error registry_error(LONG code) {
  return Error{platform::os_error_text(platform::win32::win_error(static_cast<DWORD>(code)))};
}

}  // namespace

std::wstring autostart_command(const std::filesystem::path& executable) { return L"\"" + executable.native() + L"\""; }

Result<bool> autostart_registered(const AutostartEntry& entry, const std::filesystem::path& executable) {
  const std::wstring name = wide(entry.name);
  DWORD bytes = 0;
  LONG rc = RegGetValueW(HKEY_CURRENT_USER, entry.key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return registry_error(rc);
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = RegGetValueW(HKEY_CURRENT_USER, entry.key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return registry_error(rc);
  // The buffer has a spare character and the reported size counts the terminator, so the text is
  // cut at its first null; trailing nulls would make the comparison fail.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value == autostart_command(executable);
}

Status enable_autostart(const AutostartEntry& entry, const std::filesystem::path& executable) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, entry.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return registry_error(rc);
  const std::wstring command = autostart_command(executable);
  // The size is in bytes and counts the terminating null: C:\a.exe in its quotes is 10 characters,
  // so 22 bytes.
  rc = RegSetValueExW(key, wide(entry.name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return registry_error(rc);
  return {};
}

Status disable_autostart(const AutostartEntry& entry) {
  LONG rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, entry.key.c_str(), wide(entry.name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return registry_error(rc);
  return {};
}

void sync_autostart(bool wanted, const AutostartEntry& entry, const std::filesystem::path& executable) {
  auto registered = autostart_registered(entry, executable);
  // A failed check falls through and the change is tried anyway. With `wanted` false, a value that
  // starts another executable counts as not registered and is left alone.
  if (registered && *registered == wanted) return;
  if (wanted) (void)enable_autostart(entry, executable);
  else (void)disable_autostart(entry);
}

}  // namespace qel::shell::win32
