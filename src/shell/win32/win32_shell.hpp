#pragma once
// The desktop shell on Windows: the window "main" with its WebView2 page surface, the tray,
// the pickers and Explorer, registered for the page commands, and the Windows message loop.
#include <memory>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "core/neighbours.hpp"
#include "shell/shell_start.hpp"
#include "shell/win32/webview_host.hpp"

namespace qel::shell::win32 {

// The pages' origin in the WebView2 window: a host no network ever answers, served from the
// embedded table through web-resource requests.
inline constexpr std::string_view kPageOrigin = "https://qel.localhost";

// The page the window opens first.
std::string start_url();
// What the window answers for `uri`: the embedded page for an address of the pages' origin,
// 404 for anything else.
PageResponse serve_page(const context::PageTable& pages, std::string_view uri);

// The shell facilities set_config drives; usable before the window exists (they act on it
// once it does, on its thread).
std::shared_ptr<ShellControl> make_win32_shell_control();

// Setup, then the message loop; ends the process with the exit request's code. Without a
// WebView2 runtime it says so and answers kExitNoRuntime before any window exists.
int run_win32_shell(const ShellStart& start, const context::AppContext& ctx);

}  // namespace qel::shell::win32
