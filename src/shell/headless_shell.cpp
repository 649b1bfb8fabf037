/*
 * Plays the shell's window, launcher, dialog and settings roles from memory, so the code that
 * drives them runs without a display. Window requests take one mutex and change a single State,
 * which state() copies out whole; the launcher builds its list the same way. Backdrop calls have
 * an order: until create_backdrop() has run, preparing, shaping or placing it fails with
 * kNoBackdrop. make_headless_facilities() ties the parts together, with a shared lock in place of
 * the main thread.
 */
#include "shell/headless_shell.hpp"

#include <utility>

#include "platform/capped_read.hpp"
#include "platform/utf8_path.hpp"
#include "shell/startup_reveal.hpp"

namespace qel::shell {

HeadlessWindow::HeadlessWindow(std::shared_ptr<EventSink> pages) : pages_(std::move(pages)) {}

// The copy is made under the lock, so a caller on another thread sees fields that belong together,
// never half of a request.
HeadlessWindow::State HeadlessWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Status HeadlessWindow::show_main() {
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return {};
}

// Focus goes with visibility, while the minimised and maximised flags stay as they were for the
// next show.
void HeadlessWindow::hide_main() {
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.focused = false;
}

// Only the flag is set: focusing neither shows nor un-minimises the window, so callers do that
// first.
void HeadlessWindow::focus_main() {
  std::lock_guard lock(mutex_);
  state_.focused = true;
}

void HeadlessWindow::unminimize_main() {
  std::lock_guard lock(mutex_);
  state_.minimized = false;
}

// A minimised window still counts as visible, so main_visible() keeps answering true; only
// hide_main() changes that.
void HeadlessWindow::minimize_main() {
  std::lock_guard lock(mutex_);
  state_.minimized = true;
  state_.focused = false;
}

void HeadlessWindow::maximize_main() {
  std::lock_guard lock(mutex_);
  state_.maximized = true;
}

void HeadlessWindow::unmaximize_main() {
  std::lock_guard lock(mutex_);
  state_.maximized = false;
}

std::optional<bool> HeadlessWindow::main_maximized() {
  std::lock_guard lock(mutex_);
  return state_.maximized;
}

Status HeadlessWindow::set_main_region(const std::optional<RoundRegion>& region) {
  std::lock_guard lock(mutex_);
  state_.main_region = region;
  return {};
}

void HeadlessWindow::apply_frame_style(bool square) {
  std::lock_guard lock(mutex_);
  state_.square_frame = square;
}

void HeadlessWindow::set_main_accent(Accent accent) {
  std::lock_guard lock(mutex_);
  state_.accent = accent;
}

Status HeadlessWindow::set_main_min_size(int width, int height) {
  std::lock_guard lock(mutex_);
  state_.min_size = PixelSize{width, height};
  return {};
}

Status HeadlessWindow::set_main_resizable(bool resizable) {
  std::lock_guard lock(mutex_);
  state_.resizable = resizable;
  return {};
}

bool HeadlessWindow::has_backdrop() {
  std::lock_guard lock(mutex_);
  return state_.backdrop;
}

// Calling this with a backdrop already there starts it afresh: hidden and without a place.
Status HeadlessWindow::create_backdrop() {
  std::lock_guard lock(mutex_);
  state_.backdrop = true;
  state_.backdrop_visible = false;
  state_.backdrop_rect.reset();
  return {};
}

Result<bool> HeadlessWindow::prepare_backdrop() {
  std::lock_guard lock(mutex_);
  if (!state_.backdrop) return fail(kNoBackdrop);
  return false;  // no system-rounded corners: each frame brings its own region
}

// The region is not recorded; the call only checks that a backdrop exists.
Status HeadlessWindow::set_backdrop_region(const std::optional<RoundRegion>&) {
  std::lock_guard lock(mutex_);
  if (!state_.backdrop) return fail(kNoBackdrop);
  return {};
}

// Placing also shows: after hide_backdrop() the next placement makes the backdrop visible again.
Status HeadlessWindow::place_backdrop(const ScreenRect& rect) {
  std::lock_guard lock(mutex_);
  if (!state_.backdrop) return fail(kNoBackdrop);
  state_.backdrop_rect = rect;
  state_.backdrop_visible = true;
  return {};
}

// Succeeds without a backdrop too, and keeps the last rectangle in the state.
Status HeadlessWindow::hide_backdrop() {
  std::lock_guard lock(mutex_);
  state_.backdrop_visible = false;
  return {};
}

Status HeadlessWindow::destroy_backdrop() {
  std::lock_guard lock(mutex_);
  state_.backdrop = false;
  state_.backdrop_visible = false;
  state_.backdrop_rect.reset();
  return {};
}

// Takes no lock: pages_ is set only in the constructor, and a sink that calls back into this
// window would otherwise block on the mutex. Without a sink the answer is false.
bool HeadlessWindow::emit(std::string_view event, const nlohmann::json& payload) {
  return pages_ && pages_->emit(event, payload);
}

void HeadlessWindow::request_exit(int code) {
  std::lock_guard lock(mutex_);
  state_.exit_code = code;
}

Status HeadlessLauncher::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_.push_back("uri " + uri);
  return {};
}

Status HeadlessLauncher::open_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  opened_.push_back("folder " + utf8_text(folder));
  return {};
}

Status HeadlessLauncher::show_item(const std::filesystem::path& file, SelectArguments) {
  std::lock_guard lock(mutex_);
  opened_.push_back("item " + utf8_text(file));
  return {};
}

std::vector<std::string> HeadlessLauncher::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void HeadlessShellControl::set_autostart(bool enabled) {
  std::lock_guard lock(mutex_);
  autostart_ = enabled;
}

// The shell:: prefix is needed, since the bare name would find this member function instead of the
// shared flag.
bool HeadlessShellControl::startup_finished() const { return shell::startup_finished().load(); }

// Empty until set_autostart() is first called, which tells "never set" apart from "switched off".
std::optional<bool> HeadlessShellControl::autostart() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

std::optional<std::filesystem::path> HeadlessDialogs::pick_launcher_file() {
  if (launcher_answer_.empty()) return std::nullopt;
  std::error_code ec;
  auto opened = platform::open_single_regular_file(launcher_answer_, ec);
  if (!opened || ec) return std::nullopt;
  auto text = platform::read_at(opened->handle, 0, 65536, ec);
  if (!text || ec) return std::nullopt;
  // Without a line break find() gives npos and the whole text is taken; "/opt/a\n/opt/b" gives
  // "/opt/a".
  std::string line = text->substr(0, text->find('\n'));
  if (line.empty()) return std::nullopt;
  return std::filesystem::u8path(line);
}

std::shared_ptr<ShellFacilities> make_headless_facilities(std::shared_ptr<HeadlessWindow> window,
                                                          std::shared_ptr<HeadlessLauncher> launcher,
                                                          std::function<std::int64_t()> elapsed_ms,
                                                          QuitHooks quit_hooks) {
  auto f = std::make_shared<ShellFacilities>();
  // Must come before the move below, which leaves `window` null.
  f->reveal = std::make_shared<StartupReveal>(*window, startup_finished(), std::move(elapsed_ms));
  f->windows = std::move(window);
  f->launcher = std::move(launcher);
  f->dialogs = std::make_shared<HeadlessDialogs>();
  // The reveal's steps take turns as they would on the one main thread.
  auto turn = std::make_shared<std::mutex>();
  // Copies of this function share the one mutex through `turn`. It is not recursive, so a step
  // must not call run_on_main itself.
  f->run_on_main = [turn](const std::function<void()>& step) {
    std::lock_guard lock(*turn);
    step();
    return true;
  };
  f->quit_hooks = std::move(quit_hooks);
  return f;
}

}  // namespace qel::shell
