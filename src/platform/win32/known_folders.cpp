#include "platform/known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace qel::platform {

namespace {

// The known folder as the shell has it (redirected folders included), never created here.
std::optional<path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  std::optional<path> out;
  if (SUCCEEDED(hr) && raw && raw[0]) out = path(raw);
  if (raw) ::CoTaskMemFree(raw);
  if (out && !out->is_absolute()) return std::nullopt;
  return out;
}

}  // namespace

// On Windows the known folders are the shell's; the environment plays no part.
std::optional<path> roaming_app_data_dir(const EnvLookup&) { return known_folder(FOLDERID_RoamingAppData); }
std::optional<path> local_app_data_dir(const EnvLookup&) { return known_folder(FOLDERID_LocalAppData); }
std::optional<path> profile_dir(const EnvLookup&) { return known_folder(FOLDERID_Profile); }
std::optional<path> downloads_dir(const EnvLookup&) { return known_folder(FOLDERID_Downloads); }
std::optional<path> desktop_dir(const EnvLookup&) { return known_folder(FOLDERID_Desktop); }
std::optional<path> documents_dir(const EnvLookup&) { return known_folder(FOLDERID_Documents); }

path temp_dir(const EnvLookup&) {
  // TMP or TEMP may name a folder of any length.
  std::wstring buf(64, L'\0');
  for (;;) {
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return path(L"C:\\Windows\\Temp");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  path p(buf);
  // "C:\...\Temp\" without its trailing separator, like the Linux answer.
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

std::optional<path> system_programs_dir() {
  std::wstring buf(32768, L'\0');
  const UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return path(buf);
}

}  // namespace qel::platform
