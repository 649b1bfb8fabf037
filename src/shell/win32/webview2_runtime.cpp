/*
 * Feeds the runtime search with this machine's registry, folders and environment, then turns the
 * folder it picks into a loaded client library and its create function. standard_runtime_search
 * packs the sources into one value that find_webview2_runtime works from, and
 * require_webview2_runtime runs the whole path: search, load, and the explanation when either
 * gives nothing. Lookups that fail collapse to an empty string, an empty list, false or nullopt,
 * so an absent key or folder counts as "not here" and does not stop the search.
 */
#include "shell/win32/webview2_runtime.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/os_error.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::shell::win32 {

namespace fs = std::filesystem;
using platform::win32::narrow;
using platform::win32::wide;

namespace {

std::string known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::string out;
  // DONT_VERIFY returns the path without checking that the folder exists; an absent one shows up
  // later, when its contents are looked for.
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw)) && raw) out = narrow(raw);
  // The buffer is the caller's to free even when the call failed.
  if (raw) CoTaskMemFree(raw);
  return out;
}

// Where the Evergreen installer puts the release channel's versions when the key does not say.
std::string install_folder(REFKNOWNFOLDERID base) {
  const std::string folder = known_folder(base);
  return folder.empty() ? std::string() : folder + "\\Microsoft\\EdgeWebView\\Application";
}

fs::path windows_path(const std::string& text) { return fs::path(wide(text)); }

bool holds_client_library(const std::string& folder) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as false and does not
  // throw.
  return fs::is_regular_file(windows_path(folder) / wide(kRuntimeClientLibraryPath), ec);
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the loop with
  // the names gathered so far.
  for (fs::directory_iterator it(windows_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code for each entry: sharing ec would let one unreadable entry end the loop.
    std::error_code kind;
    if (it->is_directory(kind)) names.push_back(narrow(it->path().filename().native()));
  }
  return names;
}

}  // namespace

std::optional<std::string> read_registry_text(const std::string& key, const std::string& name) {
  HKEY root = nullptr;
  std::string_view path = key;
  if (path.rfind("HKLM\\", 0) == 0) {
    root = HKEY_LOCAL_MACHINE;
  } else if (path.rfind("HKCU\\", 0) == 0) {
    root = HKEY_CURRENT_USER;
  } else {
    return std::nullopt;
  }
  // Both prefixes are five characters long, so "HKCU\Software\X" leaves "Software\X".
  const std::wstring sub = wide(path.substr(5));
  const std::wstring value = wide(name);
  DWORD bytes = 0;
  // The first call asks only for the size; RRF_RT_REG_SZ makes a value of another type fail.
  if (RegGetValueW(root, sub.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // One character more than reported: 8 bytes give a buffer of 5 characters, and 10 bytes are
  // offered to the second call. A value that outgrew this in between makes that call fail.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(root, sub.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // Cuts at the first null, so the terminator and the spare character stay out of the result.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return narrow(text);
}

RuntimeSearch standard_runtime_search() {
  RuntimeSearch s;
  const std::string machine = install_folder(FOLDERID_ProgramFilesX86);
  const std::string user = install_folder(FOLDERID_LocalAppData);
  s.places = {
      {"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate", machine},
      {"HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate", machine},
      {"HKCU\\Software\\Microsoft\\EdgeUpdate", user},
  };
  s.env = platform::process_env();
  if (auto exe = platform::own_executable_path()) s.exe_folder = narrow(exe->parent_path().native());
  s.registry_text = read_registry_text;
  s.holds_client_library = holds_client_library;
  s.folder_names = folder_names;
  return s;
}

Result<RuntimeClient> load_runtime_client(const RuntimeFolder& runtime) {
  const fs::path library = windows_path(runtime.folder) / wide(kRuntimeClientLibraryPath);
  // Never a library found by way of the working folder: a DLL planted there would run as ours.
  if (!library.is_absolute()) return fail(platform::os_error_text(platform::win32::win_error(ERROR_BAD_PATHNAME)));
  // Its own folder first for what it needs in turn; kept loaded for the life of the process.
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return fail(platform::os_error_text(platform::win32::last_win_error()));
  auto create = reinterpret_cast<webview2::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(module, webview2::kRuntimeClientExport)));
  if (!create) {
    // Taken before FreeLibrary, which may overwrite the thread's last error.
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
    // A library that does not load leaves client empty, the same outcome as no runtime found.
    if (auto loaded = load_runtime_client(*runtime)) client = std::move(*loaded);
  }
  if (!client && explain) explain();
  return client;
}

}  // namespace qel::shell::win32
