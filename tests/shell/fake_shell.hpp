/*
 * Stands in for the window, launcher and dialog ports without a display. Tests set the public
 * fields first, run the code under test, then compare the recorded text. Window requests and page
 * events go to separate lists, so their order relative to each other is not kept. Most state is
 * only what the test set; the backdrop's existence is the exception and follows successful create
 * and destroy calls.
 */
#pragma once
// A recording stand-in for the desktop toolkit: every window request is kept as a line of
// text so tests can compare whole sequences; answers and failures are set per test.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_port.hpp"

namespace qel::shell::testing {

class FakeWindows : public WindowPort {
 public:
  // Answers.
  bool main_exists = true;
  bool shown = true;
  bool backdrop_exists = false;
  // An empty value lets a test play a window whose maximized state cannot be told.
  std::optional<bool> maximized = false;
  double scale = 1.0;
  ScreenRect outer{100, 50, 1261, 788};
  ScreenRect host{100, 50, 1261, 788};
  PixelSize viewport{1261, 788};
  bool system_corners = false;
  bool frame_styles = false;
  // Calls named here fail with "<name> failed".
  std::map<std::string, bool> failing;

  std::vector<std::string> calls;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::optional<int> exit_code;

  bool has_main() override { return main_exists; }
  Status show_main() override { return record("show_main"); }
  // Showing or hiding the window does not change this answer; a test that needs the new state sets
  // it itself. The same holds for maximized.
  bool main_visible() override { return shown; }
  void hide_main() override { calls.push_back("hide_main"); }
  void focus_main() override { calls.push_back("focus_main"); }
  void unminimize_main() override { calls.push_back("unminimize_main"); }
  void minimize_main() override { calls.push_back("minimize_main"); }
  void maximize_main() override { calls.push_back("maximize_main"); }
  void unmaximize_main() override { calls.push_back("unmaximize_main"); }
  std::optional<bool> main_maximized() override { return maximized; }
  Result<double> main_scale() override {
    // Queries leave no line in calls, so this failure is checked here and not through record.
    if (failing.count("main_scale")) return fail("main_scale failed");
    return scale;
  }
  // Taken from the outer rectangle, so the fake window has no frame between its inner and outer
  // size.
  Result<PixelSize> main_inner_size() override { return PixelSize{outer.width, outer.height}; }
  Result<ScreenRect> main_outer_rect() override { return outer; }
  Result<ScreenRect> main_host_rect() override { return host; }
  Result<PixelSize> main_viewport() override { return viewport; }
  Status set_main_region(const std::optional<RoundRegion>& r) override {
    return record(r ? "main_region " + text(*r) : "main_region none");
  }
  void apply_frame_style(bool square) override { calls.push_back(square ? "frame square" : "frame normal"); }
  void set_main_accent(Accent a) override { calls.push_back(a == Accent::Off ? "accent off" : "accent blur"); }
  bool main_frame_styles_present() override { return frame_styles; }
  Status set_webview_follows_window(bool f) override { return record(f ? "webview follows" : "webview fixed"); }
  Status set_main_min_size(int w, int h) override {
    return record("min_size " + std::to_string(w) + "x" + std::to_string(h));
  }
  Status set_main_resizable(bool r) override { return record(r ? "resizable" : "fixed size"); }
  bool begin_move_drag() override {
    calls.push_back("move_drag");
    return true;
  }
  bool begin_resize_drag(ResizeEdge e) override {
    // The edge is written as its enum number, so reordering ResizeEdge changes the expected text.
    calls.push_back("resize_drag " + std::to_string(static_cast<int>(e)));
    return true;
  }

  bool has_backdrop() override { return backdrop_exists; }
  Status create_backdrop() override {
    Status s = record("create_backdrop");
    // The flag changes only on success: after a failed create, has_backdrop still answers as
    // before, and a retry can be tested.
    if (s) backdrop_exists = true;
    return s;
  }
  Result<bool> prepare_backdrop() override {
    // A set failure passes its error on; otherwise the answer is system_corners.
    if (Status s = record("prepare_backdrop"); !s) return s.take_error();
    return system_corners;
  }
  Status set_backdrop_region(const std::optional<RoundRegion>& r) override {
    return record(r ? "backdrop_region " + text(*r) : "backdrop_region none");
  }
  Status place_backdrop(const ScreenRect& r) override {
    // Size comes before position: x 100, y 50, width 1261 and height 788 give "place_backdrop
    // 1261x788@100,50".
    return record("place_backdrop " + std::to_string(r.width) + "x" + std::to_string(r.height) + "@" +
                  std::to_string(r.x) + "," + std::to_string(r.y));
  }
  Status hide_backdrop() override { return record("hide_backdrop"); }
  bool backdrop_frame_styles_present() override { return false; }
  Status destroy_backdrop() override {
    Status s = record("destroy_backdrop");
    if (s) backdrop_exists = false;
    return s;
  }

  bool emit(std::string_view name, const nlohmann::json& payload) override {
    events.emplace_back(std::string(name), payload);
    return true;
  }
  void request_exit(int code) override {
    calls.push_back("exit " + std::to_string(code));
    // The process keeps running; the code is kept so a test can tell no exit request from one with
    // code 0.
    exit_code = code;
  }

  static std::string text(const RoundRegion& r) {
    return std::to_string(r.rect.left) + "," + std::to_string(r.rect.top) + "," + std::to_string(r.rect.right) + "," +
           std::to_string(r.rect.bottom) + " d" + std::to_string(r.diameter);
  }

 private:
  Status record(std::string call) {
    // The failure key is the text before the first space, not the method's name: set_main_min_size
    // fails under "min_size", and "fixed size" under "fixed". A call without a space is its own
    // key.
    const std::string name = call.substr(0, call.find(' '));
    calls.push_back(call);
    // The line is already in calls, so failed attempts show up in the sequence too. Only the key's
    // presence counts; an entry set to false still fails.
    if (failing.count(name)) return fail(name + " failed");
    return {};
  }
};

class FakeLauncher : public Launcher {
 public:
  std::vector<std::string> opened;
  // Applies to all three requests, since each goes through record; the attempt is still listed in
  // opened.
  bool fail_all = false;
  Status open_uri(const std::string& uri) override { return record("uri " + uri); }
  Status open_folder(const std::filesystem::path& p) override { return record("folder " + p.string()); }
  // Explorer takes "/select," and the path as two arguments from the page commands; the one-argument
  // form shows here as "item-as-one".
  Status show_item(const std::filesystem::path& p, SelectArguments select) override {
    return record((select == SelectArguments::Two ? "item " : "item-as-one ") + p.string());
  }

 private:
  Status record(std::string s) {
    opened.push_back(std::move(s));
    if (fail_all) return fail("launcher failed");
    return {};
  }
};

class FakeDialogs : public Dialogs {
 public:
  // Empty until a test sets it, which the caller sees as a dialog closed without a choice.
  std::optional<std::filesystem::path> image;
  std::optional<std::filesystem::path> directory;
  std::optional<std::filesystem::path> pick_image_file() override { return image; }
  std::optional<std::filesystem::path> pick_directory() override { return directory; }
  std::optional<std::filesystem::path> launcher;
  // Counts requests even when no file is answered, so a test can show that the dialog was or was
  // not opened.
  int launcher_picks = 0;
  std::optional<std::filesystem::path> pick_launcher_file() override {
    ++launcher_picks;
    return launcher;
  }
  // The save dialog answers `save_choice`; each request is noted as "name|filter|ext,ext".
  std::optional<std::filesystem::path> save_choice;
  std::vector<std::string> save_requests;
  std::optional<std::filesystem::path> pick_save_file(const std::string& name, const std::string& filter,
                                                      const std::vector<std::string>& extensions) override {
    std::string note = name + "|" + filter + "|";
    // The comma goes before each extension but the first: zip and 7z end the note with "zip,7z",
    // and an empty list ends it with the bar.
    for (std::size_t i = 0; i < extensions.size(); ++i) note += (i ? "," : "") + extensions[i];
    save_requests.push_back(std::move(note));
    return save_choice;
  }
};

}  // namespace qel::shell::testing
