#pragma once
// The desktop shell without a desktop: a window "main" that exists but shows nothing, for
// the page host. The start-up reveal runs on it for real; window requests only change its
// recorded state; pickers answer as cancelled; links and folders are recorded, never opened.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/neighbours.hpp"
#include "shell/facilities.hpp"
#include "shell/shell_port.hpp"

namespace qel::shell {

// Where the window would stand: centred in a 1920 x 1080 work area, scale 1.
inline constexpr ScreenRect kHeadlessMainRect{(1920 - kMainWidth) / 2, (1080 - kMainHeight) / 2, kMainWidth,
                                              kMainHeight};

class HeadlessWindow final : public WindowPort {
 public:
  // Events go to `pages` (the services' event sink).
  explicit HeadlessWindow(std::shared_ptr<EventSink> pages);

  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool square_frame = false;
    bool resizable = false;
    Accent accent = Accent::Off;
    std::optional<RoundRegion> main_region;
    PixelSize min_size;
    bool backdrop = false;
    bool backdrop_visible = false;
    std::optional<ScreenRect> backdrop_rect;
    std::optional<int> exit_code;  // a quit that was asked for; the host keeps running
  };
  State state() const;

  bool has_main() override { return true; }
  Status show_main() override;
  bool main_visible() override { return state().visible; }
  void hide_main() override;
  void focus_main() override;
  void unminimize_main() override;
  void minimize_main() override;
  void maximize_main() override;
  void unmaximize_main() override;
  std::optional<bool> main_maximized() override;
  Result<double> main_scale() override { return 1.0; }
  Result<PixelSize> main_inner_size() override { return PixelSize{kMainWidth, kMainHeight}; }
  Result<ScreenRect> main_outer_rect() override { return kHeadlessMainRect; }
  Result<ScreenRect> main_host_rect() override { return kHeadlessMainRect; }
  Result<PixelSize> main_viewport() override { return PixelSize{kMainWidth, kMainHeight}; }
  Status set_main_region(const std::optional<RoundRegion>& region) override;
  void apply_frame_style(bool square) override;
  void set_main_accent(Accent accent) override;
  bool main_frame_styles_present() override { return false; }
  Status set_webview_follows_window(bool) override { return {}; }
  Status set_main_min_size(int width, int height) override;
  Status set_main_resizable(bool resizable) override;
  // No pointer is ever pressed on a window nobody sees.
  bool begin_resize_drag(ResizeEdge) override { return false; }
  bool begin_move_drag() override { return false; }

  bool has_backdrop() override;
  Status create_backdrop() override;
  Result<bool> prepare_backdrop() override;
  Status set_backdrop_region(const std::optional<RoundRegion>& region) override;
  Status place_backdrop(const ScreenRect& rect) override;
  Status hide_backdrop() override;
  bool backdrop_frame_styles_present() override { return false; }
  Status destroy_backdrop() override;

  bool emit(std::string_view event, const nlohmann::json& payload) override;
  void request_exit(int code) override;

 private:
  std::shared_ptr<EventSink> pages_;
  mutable std::mutex mutex_;
  State state_;
};

// Records what would have been opened and answers as if it had been.
class HeadlessLauncher final : public Launcher {
 public:
  Status open_uri(const std::string& uri) override;
  Status open_folder(const std::filesystem::path& folder) override;
  Status show_item(const std::filesystem::path& file, SelectArguments select) override;
  // "uri <address>", "folder <path>", "item <path>" in order.
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Pickers close without a choice, except the launcher picker when an answer file is named:
// its first line is the chosen path, an empty or missing file a closed dialog.
class HeadlessDialogs final : public Dialogs {
 public:
  HeadlessDialogs() = default;
  explicit HeadlessDialogs(std::filesystem::path launcher_answer) : launcher_answer_(std::move(launcher_answer)) {}
  std::optional<std::filesystem::path> pick_launcher_file() override;
  std::optional<std::filesystem::path> pick_image_file() override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_directory() override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_save_file(const std::string&, const std::string&,
                                                      const std::vector<std::string>&) override {
    return std::nullopt;
  }

 private:
  std::filesystem::path launcher_answer_;
};

// set_config's shell facilities: the reveal flag is the real one; autostart is only noted.
class HeadlessShellControl final : public ShellControl {
 public:
  void set_autostart(bool enabled) override;
  bool startup_finished() const override;
  void clear_main_window_accent() override {}
  void enable_main_window_blur_accent() override {}
  std::optional<bool> autostart() const;

 private:
  mutable std::mutex mutex_;
  std::optional<bool> autostart_;
};

// What the GTK shell registers, built on the headless window. Every main-thread step runs
// at once on the calling thread, one at a time.
std::shared_ptr<ShellFacilities> make_headless_facilities(std::shared_ptr<HeadlessWindow> window,
                                                          std::shared_ptr<HeadlessLauncher> launcher,
                                                          std::function<std::int64_t()> elapsed_ms,
                                                          QuitHooks quit_hooks);

}  // namespace qel::shell
