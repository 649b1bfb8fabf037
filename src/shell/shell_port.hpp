#pragma once
// What the shell logic asks of the desktop toolkit. The GTK layer implements it; tests
// use a recording fake. Every call is made on the main (event loop) thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "shell/window_rules.hpp"

namespace qel::shell {

// A rectangle on the screen: top-left corner and size, in physical pixels.
struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct PixelSize {
  std::int32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // The window "main" with its webview.
  virtual bool has_main() = 0;
  virtual Status show_main() = 0;  // shown without taking the focus
  virtual bool main_visible() = 0;
  virtual void hide_main() = 0;
  virtual void focus_main() = 0;
  virtual void unminimize_main() = 0;
  virtual void minimize_main() = 0;
  virtual void maximize_main() = 0;
  virtual void unmaximize_main() = 0;
  virtual std::optional<bool> main_maximized() = 0;
  virtual Result<double> main_scale() = 0;
  virtual Result<PixelSize> main_inner_size() = 0;
  virtual Result<ScreenRect> main_outer_rect() = 0;
  virtual Result<ScreenRect> main_host_rect() = 0;  // the widget that hosts the page
  virtual Result<PixelSize> main_viewport() = 0;    // the page area
  // Clip main to a rounded rectangle (physical pixels of the client area); nullopt removes it.
  virtual Status set_main_region(const std::optional<RoundRegion>& region) = 0;
  virtual void apply_frame_style(bool square) = 0;
  virtual void set_main_accent(Accent accent) = 0;
  virtual bool main_frame_styles_present() = 0;
  virtual Status set_webview_follows_window(bool follows) = 0;
  virtual Status set_main_min_size(int width, int height) = 0;  // logical pixels
  virtual Status set_main_resizable(bool resizable) = 0;
  virtual bool begin_resize_drag(ResizeEdge edge) = 0;
  // A window-manager move drag while the primary button is held; false when it is not.
  virtual bool begin_move_drag() = 0;

  // The start-up backdrop "startup-backdrop", a page-less window behind main.
  virtual bool has_backdrop() = 0;
  virtual Status create_backdrop() = 0;
  // One-time preparation; answers whether the system rounds the corners itself.
  virtual Result<bool> prepare_backdrop() = 0;
  virtual Status set_backdrop_region(const std::optional<RoundRegion>& region) = 0;
  // Place it at `rect`, right behind main, shown without activation.
  virtual Status place_backdrop(const ScreenRect& rect) = 0;
  virtual Status hide_backdrop() = 0;
  virtual bool backdrop_frame_styles_present() = 0;
  virtual Status destroy_backdrop() = 0;

  // Named events to every page, and the end of the process.
  // False when no page can be reached.
  virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void request_exit(int code) = 0;
};

// How Windows' Explorer is told which file to select: "/select," and the path as two
// arguments (the page commands), or as one "/select,<path>" (the diagnostics export). A file
// manager elsewhere has one way.
enum class SelectArguments { Two, One };

// Opens things outside the client. Only what passed validation ever reaches it.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Status open_uri(const std::string& uri) = 0;
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
  virtual Status show_item(const std::filesystem::path& file, SelectArguments select) = 0;
};

// The system clipboard, holding a file the way file managers copy one (to paste it
// elsewhere). Called on the main thread only.
class FileClipboard {
 public:
  virtual ~FileClipboard() = default;
  // True once the clipboard offers `file`.
  virtual bool offer_file(const std::filesystem::path& file) = 0;
};

// File and folder dialogs; nullopt when cancelled, an empty path when the choice is no
// local path.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::filesystem::path> pick_image_file() = 0;
  virtual std::optional<std::filesystem::path> pick_directory() = 0;
  // A save-file dialog proposing `default_name`, with one filter named `filter_name` for the
  // given extensions (without dots).
  virtual std::optional<std::filesystem::path> pick_save_file(const std::string& default_name,
                                                              const std::string& filter_name,
                                                              const std::vector<std::string>& extensions) = 0;
  // Open-file dialog filtered to "BeamMP 启动器" (.exe, and BeamMP-Launcher on Linux).
  virtual std::optional<std::filesystem::path> pick_launcher_file() = 0;
};

}  // namespace qel::shell
