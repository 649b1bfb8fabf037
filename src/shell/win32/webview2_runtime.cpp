#include "shell/win32/webview2_runtime.hpp"

#include <cstdio>

#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

using platform::win32::narrow;
using platform::win32::wide;

bool runtime_version_usable(std::string_view pv) { return !pv.empty() && pv != "0.0.0.0"; }

namespace {

std::optional<std::string> read_pv(const RuntimeKey& key) {
  wchar_t buf[128];
  DWORD bytes = sizeof(buf);
  DWORD type = 0;
  if (RegGetValueW(key.root, key.path.c_str(), L"pv", RRF_RT_REG_SZ, &type, buf, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::string pv = narrow(buf);
  if (!runtime_version_usable(pv)) return std::nullopt;
  return pv;
}

}  // namespace

std::optional<std::string> installed_webview2_runtime(const RuntimeKeys& keys) {
  if (auto pv = read_pv(keys.machine)) return pv;
  return read_pv(keys.user);
}

void show_missing_runtime_message() {
  std::fprintf(stderr, "%s\n", kMissingRuntimeText);
  std::fflush(stderr);
  MessageBoxW(nullptr, wide(kMissingRuntimeText).c_str(), wide(kMissingRuntimeTitle).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::optional<std::string> require_webview2_runtime(const RuntimeKeys& keys, const std::function<void()>& explain) {
  auto version = installed_webview2_runtime(keys);
  if (!version && explain) explain();
  return version;
}

}  // namespace qel::shell::win32
