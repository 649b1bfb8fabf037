#include "platform/env.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring wname = win32::wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(NO_ERROR);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

EnvLookup process_env() {
  return [](std::string_view name) { return env_var(name); };
}

std::optional<std::string> host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &len) || len == 0) return std::nullopt;
  return win32::narrow(std::wstring_view(buf, len));
}

// The user profile (USERPROFILE) when it is an absolute path.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  auto h = env("USERPROFILE");
  if (!h || h->empty()) return std::nullopt;
  std::filesystem::path p(win32::wide(*h));
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string_view executable_suffix() { return ".exe"; }

bool file_names_ignore_case() { return true; }

unsigned current_pid() { return static_cast<unsigned>(::GetCurrentProcessId()); }

std::optional<std::filesystem::path> own_executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qel::platform
