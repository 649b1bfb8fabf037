/*
 * Turns requests from the pages, the tray and the window's close button into calls on the window,
 * launcher and dialog ports, all passed in by the caller. Commands that show, drag or maximise the
 * main window first check that there is one. Picked images and links are checked before they are
 * used. Page, tray and outside quits all end in quit_client(), while a close request runs the same
 * hooks and leaves the exit to its caller.
 */
#include "shell/page_commands.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/events.hpp"
#include "core/private_file.hpp"
#include "core/url.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "qel/build_config.hpp"

namespace qel::shell {

namespace fs = std::filesystem;

void window_minimize(WindowPort& windows, const nlohmann::json& cfg) {
  if (!windows.has_main()) return;
  if (minimize_action(cfg) == MinimizeAction::HideToTray) {
    windows.hide_main();
  } else {
    windows.minimize_main();
  }
}

// The event carries the state just asked for; the window is not queried again after the request.
void window_max_toggle(WindowPort& windows) {
  if (!windows.has_main()) return;
  // A failed query counts as "not maximised".
  if (windows.main_maximized().value_or(false)) {
    windows.unmaximize_main();
    windows.emit(event::kWinMaximized, false);
  } else {
    windows.maximize_main();
    windows.emit(event::kWinMaximized, true);
  }
}

// A move drag that does not start is ignored, as is a gesture of another name.
void drag_region_press(WindowPort& windows, std::string_view gesture) {
  if (!windows.has_main()) return;
  if (gesture == "move") {
    (void)windows.begin_move_drag();
  } else if (gesture == "maximize") {
    window_max_toggle(windows);
  }
}

bool window_get_maximized(WindowPort& windows) {
  if (!windows.has_main()) return false;
  return windows.main_maximized().value_or(false);
}

void resize_start(WindowPort& windows, std::string_view dir) {
  auto edge = resize_edge(dir);
  if (!edge || !windows.has_main()) return;
  (void)windows.begin_resize_drag(*edge);
}

nlohmann::json app_info(bool windows) {
  return {{"isWin11", windows},
          {"name", build::kProductName},
          {"platform", windows ? "windows" : "linux"},
          {"version", build::kVersion}};
}

// Goes by the extension alone, without looking at the file's bytes; one not listed here counts as
// PNG.
std::string image_mime_type(const fs::path& file) {
  const std::string ext = utf8_text(file.extension());
  if (ext == ".jpeg" || ext == ".jpg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  return "image/png";
}

std::vector<std::string> image_file_patterns() {
  // GTK's patterns are case-sensitive; "PHOTO.JPG" must still be listed.
  std::vector<std::string> patterns;
  for (const char* ext : {"png", "jpg", "jpeg", "webp", "bmp"}) {
    std::string glob = "*.";
    for (const char* c = ext; *c; ++c) {
      glob += '[';
      glob += *c;
      // "jpg" becomes "*.[jJ][pP][gG]". The arithmetic holds for lowercase letters only, so the
      // list above must contain nothing else.
      glob += static_cast<char>(*c - 'a' + 'A');
      glob += ']';
    }
    patterns.push_back(std::move(glob));
  }
  return patterns;
}

Result<nlohmann::json> picked_image(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(kImageUnreadable);
  // Refuses a large file before memory is reserved for it; a file of exactly the cap passes.
  if (size > kMaxImageBytes) return fail(kImageTooLarge);
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(kImageUnreadable);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  // Read at most one byte past the cap: the file may have grown since the size query.
  char buf[65536];
  // The size is tested between reads, so the text can pass the cap by up to one buffer, 65536
  // bytes, before the loop stops. A short last read still has its bytes appended, as gcount()
  // tells how many came.
  while (in && bytes.size() <= kMaxImageBytes) {
    in.read(buf, sizeof buf);
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  // Tests bad() and not fail(), because reaching the end of the file in the middle of a buffer
  // sets the fail bit too.
  if (in.bad()) return fail(kImageUnreadable);
  if (bytes.size() > kMaxImageBytes) return fail(kImageTooLarge);
  return nlohmann::json{{"dataUrl", "data:" + image_mime_type(file) + ";base64," + base64_encode(bytes)},
                        {"name", lossy_utf8(utf8_text(file.filename()))}};
}

Result<nlohmann::json> pick_image(Dialogs& dialogs) {
  auto chosen = dialogs.pick_image_file();
  if (!chosen || chosen->empty()) return nlohmann::json(nullptr);
  auto picked = picked_image(*chosen);
  // An unreadable file answers null, as a cancelled dialog does; only the cap is a sentence.
  if (!picked && picked.error() == kImageUnreadable) return nlohmann::json(nullptr);
  return picked;
}

nlohmann::json pick_directory(Dialogs& dialogs) {
  auto chosen = dialogs.pick_directory();
  if (!chosen) return nullptr;
  return lossy_utf8(utf8_text(*chosen));
}

// Gives two different errors: kBadLink for text that is too long, holds control characters or does
// not parse, kWebLinksOnly for a parsed link that has another scheme, no host, or a user name or
// password. Success returns the parsed link written out again, so the launcher gets the form that
// was checked and not the raw input.
Result<std::string> checked_web_link(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return fail(kBadLink);
  if (has_control_character(url)) return fail(kBadLink);
  auto parsed = parse_url(url);
  if (!parsed) return fail(kBadLink);
  if ((parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host || parsed->host->empty() ||
      !parsed->username.empty() || !parsed->password.empty()) {
    return fail(kWebLinksOnly);
  }
  return parsed->href();
}

Status open_external(Launcher& launcher, std::string_view url) {
  auto link = checked_web_link(url);
  if (!link) return link.take_error();
  if (!launcher.open_uri(*link)) return fail(kCannotOpenLink);
  return {};
}

// A missing path is ignored. The status follows symbolic links, so a link to a folder opens as a
// folder; a file is passed to show_item() and not opened.
void open_path(Launcher& launcher, const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    (void)launcher.open_folder(path);
  } else {
    (void)launcher.show_item(path, SelectArguments::Two);
  }
}

// Unlike open_path(), passes a folder to show_item() as well.
void show_item_in_folder(Launcher& launcher, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) return;
  (void)launcher.show_item(path, SelectArguments::Two);
}

// Hooks may be unset, and calling an empty std::function throws, hence the tests. The exit is
// asked for last, once the hooks have returned.
void quit_client(WindowPort& windows, const QuitHooks& hooks) {
  if (hooks.cancel_directory_probe) hooks.cancel_directory_probe();
  if (hooks.revoke_local_access) hooks.revoke_local_access();
  if (hooks.stop_assistant_tasks) hooks.stop_assistant_tasks();
  windows.request_exit(0);
}

std::unique_ptr<platform::QuitRequestWatcher> quit_on_outside_requests(
    std::function<void(std::function<void()>)> post_to_main, std::shared_ptr<WindowPort> windows, QuitHooks hooks) {
  return platform::QuitRequestWatcher::start(
      [post = std::move(post_to_main), windows = std::move(windows), hooks = std::move(hooks)] {
        // Copies the window pointer and hooks into the step, which keeps the window alive until it
        // has run and leaves the callback's own copies intact for another request.
        post([windows, hooks] { quit_client(*windows, hooks); });
      });
}

// The ids are those given to the menu items in create_tray_icon(); an unknown or empty one does
// nothing.
void handle_tray_menu(WindowPort& windows, std::string_view id, const QuitHooks& hooks) {
  if (id == "show") {
    if (windows.has_main()) {
      (void)windows.show_main();
      windows.focus_main();
    }
  } else if (id == "check_update") {
    if (windows.has_main()) {
      (void)windows.show_main();
      windows.focus_main();
    }
    // Sent even when there is no main window to show.
    windows.emit(event::kMenuCheckUpdate, nullptr);
  } else if (id == "quit") {
    quit_client(windows, hooks);
  }
}

void handle_tray_click(WindowPort& windows) {
  if (!windows.has_main()) return;
  (void)windows.show_main();
  windows.focus_main();
}

// Differs from a tray click in un-minimising the window before showing it.
void activate_main(WindowPort& windows) {
  if (!windows.has_main()) return;
  windows.unminimize_main();
  (void)windows.show_main();
  windows.focus_main();
}

// For Quit only the hooks run here, without request_exit(): the returned action tells the caller
// how to go on. Otherwise the window is just hidden and the hooks are left alone.
CloseAction handle_close_request(WindowPort& windows, const nlohmann::json& cfg, const QuitHooks& hooks) {
  const CloseAction action = close_action(cfg);
  if (action == CloseAction::Quit) {
    if (hooks.cancel_directory_probe) hooks.cancel_directory_probe();
    if (hooks.revoke_local_access) hooks.revoke_local_access();
    if (hooks.stop_assistant_tasks) hooks.stop_assistant_tasks();
  } else {
    windows.hide_main();
  }
  return action;
}

// Until start-up has finished, gaining focus also applies the square frame; afterwards only the
// accent is set again from the configuration.
void handle_focus_gained(WindowPort& windows, bool startup_finished, const nlohmann::json& cfg) {
  if (!windows.has_main()) return;
  if (!startup_finished) windows.apply_frame_style(true);
  windows.set_main_accent(focus_accent(startup_finished, cfg));
}

}  // namespace qel::shell
