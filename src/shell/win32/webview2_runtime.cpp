#include "shell/win32/webview2_runtime.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <charconv>
#include <cstdio>

#include "platform/os_error.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

namespace fs = std::filesystem;
using platform::win32::narrow;
using platform::win32::wide;

namespace {

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw)) && raw) out = raw;
  if (raw) CoTaskMemFree(raw);
  return out;
}

// Where the Evergreen installer puts the versions when the key does not say.
const wchar_t* const kInstallTail = L"Microsoft\\EdgeWebView\\Application";

std::optional<std::wstring> read_text(const RuntimeKey& key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(key.root, key.path.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(key.root, key.path.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

bool holds_client_library(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / webview2::kRuntimeClientLibrary, ec);
}

}  // namespace

RuntimeSearch RuntimeSearch::standard() {
  RuntimeSearch s;
  const fs::path machine = known_folder(FOLDERID_ProgramFilesX86) / kInstallTail;
  const fs::path user = known_folder(FOLDERID_LocalAppData) / kInstallTail;
  s.keys = {
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + kRuntimeClientKey, machine},
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + kRuntimeClientKey, machine},
      {HKEY_CURRENT_USER, std::wstring(L"Software\\") + kRuntimeClientKey, user},
  };
  if (auto exe = platform::own_executable_path()) s.exe_folder = exe->parent_path();
  return s;
}

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return v;
}

bool runtime_version_usable(std::string_view pv) {
  const auto v = parse_runtime_version(pv);
  return v && *v != RuntimeVersion{0, 0, 0, 0};
}

bool runtime_version_compatible(std::string_view pv) {
  return runtime_version_usable(pv) && *parse_runtime_version(pv) >= *parse_runtime_version(kMinimumRuntimeVersion);
}

std::optional<RuntimeFolder> find_webview2_runtime(const RuntimeSearch& search) {
  if (auto fixed = search.env ? search.env(kFixedRuntimeVariable) : std::nullopt; fixed && !fixed->empty()) {
    fs::path folder = fs::path(wide(*fixed));
    if (folder.is_relative()) folder = search.exe_folder / folder;
    if (!holds_client_library(folder)) return std::nullopt;
    return RuntimeFolder{{}, folder, webview2::kRuntimeFixedVersion};
  }
  std::optional<RuntimeFolder> best;
  for (const RuntimeKey& key : search.keys) {
    const auto pv = read_text(key, L"pv");
    if (!pv) continue;
    const std::string version = narrow(*pv);
    if (!runtime_version_compatible(version)) continue;
    const auto location = read_text(key, L"location");
    const fs::path root = location && !location->empty() ? fs::path(*location) : key.default_location;
    if (root.empty()) continue;
    const fs::path folder = root / *pv;
    if (!holds_client_library(folder)) continue;
    if (!best || *parse_runtime_version(version) > *parse_runtime_version(best->version))
      best = RuntimeFolder{version, folder, webview2::kRuntimeInstalled};
  }
  return best;
}

Result<RuntimeClient> load_runtime_client(const RuntimeFolder& runtime) {
  const fs::path library = runtime.folder / webview2::kRuntimeClientLibrary;
  // Its own folder first for what it needs in turn; kept loaded for the life of the process.
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return fail(platform::os_error_text(platform::win32::last_win_error()));
  auto create = reinterpret_cast<webview2::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(module, webview2::kRuntimeClientExport)));
  if (!create) {
    const auto why = platform::win32::last_win_error();
    FreeLibrary(module);
    return fail(platform::os_error_text(why));
  }
  return RuntimeClient{runtime, create};
}

void show_missing_runtime_message() {
  std::fprintf(stderr, "%s\n", kMissingRuntimeText);
  std::fflush(stderr);
  MessageBoxW(nullptr, wide(kMissingRuntimeText).c_str(), wide(kMissingRuntimeTitle).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::optional<RuntimeClient> require_webview2_runtime(const RuntimeSearch& search,
                                                      const std::function<void()>& explain) {
  std::optional<RuntimeClient> client;
  if (auto runtime = find_webview2_runtime(search)) {
    if (auto loaded = load_runtime_client(*runtime)) client = std::move(*loaded);
  }
  if (!client && explain) explain();
  return client;
}

}  // namespace qel::shell::win32
