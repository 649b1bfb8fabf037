#pragma once
// Finding the installed WebView2 runtime the documented way: the EdgeUpdate client key of
// the runtime, per machine (the 32-bit view on 64-bit Windows) and per user, whose "pv"
// value holds the installed version. Without a runtime the client cannot show its pages: it
// says so in a message box and ends.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

namespace qel::shell::win32 {

// The runtime's client id under EdgeUpdate\Clients.
inline constexpr const wchar_t* kRuntimeClientKey =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Where to look, in order: per machine, then per user.
struct RuntimeKey {
  HKEY root;
  std::wstring path;
};
struct RuntimeKeys {
  RuntimeKey machine{HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + kRuntimeClientKey};
  RuntimeKey user{HKEY_CURRENT_USER, std::wstring(L"Software\\") + kRuntimeClientKey};
};

// A "pv" value names an installed runtime unless it is empty or "0.0.0.0" (what an
// uninstalled runtime leaves behind).
bool runtime_version_usable(std::string_view pv);

// The installed runtime's version, or nothing when neither key names one.
std::optional<std::string> installed_webview2_runtime(const RuntimeKeys& keys = {});

inline constexpr const char* kMissingRuntimeTitle = "岚途客下载站";
inline constexpr const char* kMissingRuntimeText =
    "未找到 Microsoft Edge WebView2 运行时，岚途客下载站无法显示界面。\n"
    "请从微软官网安装“WebView2 运行时”后重新启动本软件。";
// The exit code of a start without a runtime: the shell could not be built.
inline constexpr int kExitNoRuntime = 1;

// Writes the text to standard error and shows it in a message box owned by no window; returns
// when the user closed the box.
void show_missing_runtime_message();

// The shell's first step: the installed runtime's version, or, with none, `explain` (the
// message above) and nothing; the shell then ends with kExitNoRuntime before any window exists.
std::optional<std::string> require_webview2_runtime(const RuntimeKeys& keys = {},
                                                    const std::function<void()>& explain = show_missing_runtime_message);

}  // namespace qel::shell::win32
