#pragma once
// Finding and loading the WebView2 runtime: a fixed-version folder named by
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else an installed runtime as webview2_search.hpp decides
// from this machine's registry and folders. The runtime's client library, loaded from the
// version folder, creates the environment. Without a usable runtime the client cannot show its
// pages: it says so in a message box and ends.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/result.hpp"
#include "shell/webview2_search.hpp"
#include "shell/win32/webview2_api.hpp"

namespace qel::shell::win32 {

// The machine's places, in the order a tie goes to: per machine (the 32-bit view the
// installer writes, then the native view), per user; the real registry, folders and
// environment.
RuntimeSearch standard_runtime_search();

// Reads "HKLM\..." and "HKCU\..." keys of the registry as they are named (no view is
// switched: the 32-bit view is named by its WOW6432Node path).
std::optional<std::string> read_registry_text(const std::string& key, const std::string& name);

// The runtime's client library loaded from its folder (an absolute path only), ready to create
// the environment.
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
    const RuntimeSearch& search = standard_runtime_search(),
    const std::function<void()>& explain = show_missing_runtime_message);

}  // namespace qel::shell::win32
