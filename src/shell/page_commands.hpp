#pragma once
// The shell's small page commands and tray actions, written against the window, launcher
// and dialog interfaces so that tests run them with recording fakes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host.hpp"
#include "platform/quit_requests.hpp"
#include "platform/result.hpp"
#include "shell/shell_port.hpp"

namespace qel::shell {

inline constexpr const char* kBadLink = "链接格式无效";
inline constexpr const char* kWebLinksOnly = "只允许打开网页链接";
inline constexpr const char* kCannotOpenLink = "无法打开链接，请检查默认浏览器";
inline constexpr const char* kImageTooLarge = "图片过大，请选择不超过 6 MB 的图片";
inline constexpr const char* kImageUnreadable = "无法读取所选图片";
inline constexpr std::size_t kMaxUrlBytes = 4096;
// The picked picture ends up in config.json as a data URL; keep that file small.
inline constexpr std::uintmax_t kMaxImageBytes = 6 * 1024 * 1024;

// window_minimize: hide to the tray or minimise, by `minimizeToTray`.
void window_minimize(WindowPort& windows, const nlohmann::json& cfg);
// window_max_toggle: maximise or restore and tell the pages the requested state.
void window_max_toggle(WindowPort& windows);
bool window_get_maximized(WindowPort& windows);
// resize_start: a window-manager resize drag from the named grip; unknown names do nothing.
void resize_start(WindowPort& windows, std::string_view dir);
// A primary-button press on the pages' drag region, as the shell's own page script reports
// it: "move" starts a window-manager move, "maximize" (the second press of a double click)
// maximises or restores as the title bar button does. Anything else does nothing.
void drag_region_press(WindowPort& windows, std::string_view gesture);

// {isWin11, name, platform, version}: "windows" with isWin11 true whatever the Windows version
// (the pages take it as "use the Windows 11 look"), "linux" with false elsewhere.
nlohmann::json app_info(bool windows = platform::kOnWindows);
const std::string& agreement_text();

// Image MIME type by the file name's extension, compared as written.
std::string image_mime_type(const std::filesystem::path& file);
// Glob patterns for the image dialog's filter, one per extension, matching any letter case.
std::vector<std::string> image_file_patterns();
// The picked-image object for a chosen file: {dataUrl, name}; refused above the size cap.
Result<nlohmann::json> picked_image(const std::filesystem::path& file);
// pick_image: null when cancelled or when the file cannot be read.
Result<nlohmann::json> pick_image(Dialogs& dialogs);
// pick_directory: the path, "" when the choice is no local path, null when cancelled.
nlohmann::json pick_directory(Dialogs& dialogs);

// The address that open_external opens: checked and re-serialised, or the sentence.
Result<std::string> checked_web_link(std::string_view url);
Status open_external(Launcher& launcher, std::string_view url);
// open_path: a folder is opened; a file is shown selected in its folder, never run.
void open_path(Launcher& launcher, const std::filesystem::path& path);
void show_item_in_folder(Launcher& launcher, const std::filesystem::path& path);

// The quit sequence shared by the tray and quit_app.
struct QuitHooks {
  std::function<void()> cancel_directory_probe;
  std::function<void()> revoke_local_access;
  // Tells the running agent task to stop; it kills its child before the runtime joins.
  std::function<void()> stop_assistant_tasks;
};
void quit_client(WindowPort& windows, const QuitHooks& hooks);
// Requests from outside to end the client (a logout, a shutdown, a service stop) run
// quit_client too, posted to the main thread; they stay handled while the watcher lives.
std::unique_ptr<platform::QuitRequestWatcher> quit_on_outside_requests(
    std::function<void(std::function<void()>)> post_to_main, std::shared_ptr<WindowPort> windows, QuitHooks hooks);

// Tray: "show", "check_update" and "quit".
void handle_tray_menu(WindowPort& windows, std::string_view id, const QuitHooks& hooks);
// Left click released on the tray icon.
void handle_tray_click(WindowPort& windows);
// A second start asked for the window: un-minimise, show, focus.
void activate_main(WindowPort& windows);

// The close request of a window: with closeToQuit the hooks run and the client ends
// (answers Quit); otherwise the window is hidden (answers Hide).
CloseAction handle_close_request(WindowPort& windows, const nlohmann::json& cfg, const QuitHooks& hooks);
// A focus gain of main: square frame during the reveal, accent as focus_accent says.
void handle_focus_gained(WindowPort& windows, bool startup_finished, const nlohmann::json& cfg);

}  // namespace qel::shell
