#pragma once
// Finding and loading the WebView2 runtime the way Microsoft documents its detection: a
// fixed-version folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else the installed
// Evergreen runtime's EdgeUpdate client key (per machine in the 32-bit view, per machine in
// the native view, per user), whose "pv" value holds the version and whose "location" value
// the folder the versions are installed in. Of the installed ones the newest compatible
// version that holds the runtime's client library is taken. That library, loaded from the
// version folder, creates the environment. Without a usable runtime the client cannot show
// its pages: it says so in a message box and ends.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "platform/env.hpp"
#include "platform/result.hpp"
#include "shell/win32/webview2_api.hpp"

namespace qel::shell::win32 {

// The runtime's client id under EdgeUpdate\Clients.
inline constexpr const wchar_t* kRuntimeClientKey =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Names a fixed-version runtime folder; relative to the executable's folder when relative.
inline constexpr std::string_view kFixedRuntimeVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The first runtime that has every interface the window uses (the transparent background
// came last).
inline constexpr std::string_view kMinimumRuntimeVersion = "86.0.616.0";

// One place an installed runtime registers itself. `default_location` holds its versions
// when the key has no "location" value.
struct RuntimeKey {
  HKEY root;
  std::wstring path;
  std::filesystem::path default_location;
};

struct RuntimeSearch {
  // In order: per machine (32-bit view, then native view), per user. Filled by default_keys.
  std::vector<RuntimeKey> keys;
  platform::EnvLookup env = platform::process_env();
  std::filesystem::path exe_folder;
  static RuntimeSearch standard();
};

using RuntimeVersion = std::array<unsigned, 4>;
// "a.b.c.d" with four decimal parts; nothing for anything else.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);
// A "pv" value names an installed runtime unless it is empty or "0.0.0.0" (what an
// uninstalled runtime leaves behind).
bool runtime_version_usable(std::string_view pv);
// Usable and not older than kMinimumRuntimeVersion.
bool runtime_version_compatible(std::string_view pv);

struct RuntimeFolder {
  std::string version;  // empty for a fixed-version folder
  std::filesystem::path folder;
  webview2::RuntimeKind kind = webview2::kRuntimeInstalled;
  bool operator==(const RuntimeFolder&) const = default;
};

// The runtime to use, or nothing when none is there. A fixed-version folder, when named, is
// the only one looked at.
std::optional<RuntimeFolder> find_webview2_runtime(const RuntimeSearch& search = RuntimeSearch::standard());

// The runtime's client library loaded from its folder, ready to create the environment.
struct RuntimeClient {
  RuntimeFolder runtime;
  webview2::CreateEnvironmentInternal create = nullptr;
};
Result<RuntimeClient> load_runtime_client(const RuntimeFolder& runtime);

inline constexpr const char* kMissingRuntimeTitle = "岚途客下载站";
inline constexpr const char* kMissingRuntimeText =
    "未找到 Microsoft Edge WebView2 运行时，岚途客下载站无法显示界面。\n"
    "请从微软官网安装“WebView2 运行时”后重新启动本软件。";
// The exit code of a start without a runtime: the shell could not be built.
inline constexpr int kExitNoRuntime = 1;

// Writes the text to standard error and shows it in a message box owned by no window; returns
// when the user closed the box.
void show_missing_runtime_message();

// The shell's first step: the runtime's loaded client, or, when there is no runtime or it is
// broken (its library missing or not loadable), `explain` (the message above) and nothing;
// the shell then ends with kExitNoRuntime before any window exists.
std::optional<RuntimeClient> require_webview2_runtime(
    const RuntimeSearch& search = RuntimeSearch::standard(),
    const std::function<void()>& explain = show_missing_runtime_message);

}  // namespace qel::shell::win32
