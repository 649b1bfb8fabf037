/*
 * Reads and writes environment variables and answers questions about the host: computer name,
 * profile folder, process id and the program's own path. Text crosses between narrow strings and
 * Windows wide strings at every system call that carries it. Lookups that may fail return an empty
 * optional, while set_env reports through an error_code. home_dir takes its lookup as a parameter,
 * so it works on process_env or on a substitute.
 */
#include "platform/env.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring wname = win32::wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(NO_ERROR);
    // The result counts characters without the terminator on success, but includes it when the
    // buffer is too small. A 300-character value first gives 301, the buffer grows to 301, and the
    // next call gives 300, which fits. It loops because the value may grow between calls.
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // Zero means either a missing variable or an empty one, and only the last error tells them
    // apart. It is cleared before the call so that a stale code cannot be mistaken for this call's
    // answer.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// The C runtime keeps a copy of its own: both are set, so that getenv and the children agree.
std::error_code set_env(std::string_view name, std::string_view value) {
  const std::wstring wname = win32::wide(name), wvalue = win32::wide(value);
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) return win32::last_win_error();
  if (::_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) return std::make_error_code(std::errc::not_enough_memory);
  return {};
}

EnvLookup process_env() {
  // Each call reads the live environment, so later set_env changes are seen.
  return [](std::string_view name) { return env_var(name); };
}

std::optional<std::string> host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // On input this is the capacity with the terminator, on output the length without it.
  DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &len) || len == 0) return std::nullopt;
  return win32::narrow(std::wstring_view(buf, len));
}

std::string_view profile_variable() { return "USERPROFILE"; }

// The user profile (USERPROFILE) when it is an absolute path.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  auto h = env(profile_variable());
  if (!h || h->empty()) return std::nullopt;
  std::filesystem::path p(win32::wide(*h));
  // On Windows an absolute path needs both a drive or share and a root: "C:\x" passes, "C:x" and
  // "\x" do not.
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
    // A path that does not fit is cut and n equals the buffer size, so only a strictly smaller n
    // proves it is whole.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    // Doubling from 260 passes 16640 and reaches 33280, the last size tried before giving up.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qel::platform
