/*
 * Runs the client on Windows: it loads the runtime, builds the window, tray and page surface,
 * pumps messages until a quit and then ends the process. Win32Shell ties these together, carrying
 * out window requests and passing events and replies to the page. A page's message goes through
 * the call reader to on_call and invoke_page_call, and its answer is sent from the main thread.
 * Work from other threads reaches the window through the MainThreadQueue. Setup order matters:
 * runtime, apartment, window, facilities and only then the pages, which may call as soon as they
 * run.
 */
#include "shell/win32/win32_shell.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "core/app_dirs.hpp"
#include "core/log.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8_path.hpp"
#include "platform/windows_commands.hpp"
#include "platform/win32/win32_util.hpp"
#include "shell/drag_region_script.hpp"
#include "shell/facilities.hpp"
#include "shell/page_call_reader.hpp"
#include "shell/page_commands.hpp"
#include "shell/startup_reveal.hpp"
#include "shell/win32/autostart_win.hpp"
#include "shell/win32/dialogs.hpp"
#include "shell/win32/icon.hpp"
#include "shell/win32/main_thread.hpp"
#include "shell/win32/main_window.hpp"
#include "shell/win32/tray.hpp"
#include "shell/win32/webview2_runtime.hpp"
#include "shell/win32/window_frame.hpp"
#include "shell/win32/window_requests.hpp"

namespace qel::shell::win32 {

namespace fs = std::filesystem;
using platform::win32::wide;

namespace {

constexpr const char* kTitle = "岚途客下载站";
constexpr const wchar_t* kBackdropClass = L"QelStartupBackdrop";

// Where set_config's frame effects find the window: published once setup built it.
struct MainHandle {
  // Guards both fields below: build_main sets them, close_all clears the window, and
  // on_main_window may read them from another thread.
  std::mutex mutex;
  HWND window = nullptr;
  // Weak, so this process-wide object does not keep the queue alive.
  std::weak_ptr<MainThreadQueue> queue;
};
MainHandle& main_handle() {
  // Built on first use, which the language makes safe when several threads arrive together.
  static MainHandle handle;
  return handle;
}

// Hands the step to the main thread and does not wait for it. Before build_main has published the
// window, and after close_all has cleared it, the step is dropped.
void on_main_window(const std::function<void(HWND)>& step) {
  MainHandle& h = main_handle();
  std::lock_guard lock(h.mutex);
  if (!h.window) return;
  if (auto queue = h.queue.lock()) queue->post([w = h.window, step] { step(w); });
}

// Translates an edge into the hit-test code with which Windows starts a sizing drag from that
// side.
UINT hit_code(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::North: return HTTOP;
    case ResizeEdge::South: return HTBOTTOM;
    case ResizeEdge::East: return HTRIGHT;
    case ResizeEdge::West: return HTLEFT;
    case ResizeEdge::NorthEast: return HTTOPRIGHT;
    case ResizeEdge::NorthWest: return HTTOPLEFT;
    case ResizeEdge::SouthEast: return HTBOTTOMRIGHT;
    case ResizeEdge::SouthWest: return HTBOTTOMLEFT;
  }
  // Reached only by a value outside the named edges, which then sizes from the bottom-right
  // corner.
  return HTBOTTOMRIGHT;
}

// No region yields an empty list; otherwise each band becomes one RECT, in the order
// round_rect_bands gives them.
std::vector<RECT> region_bands(const std::optional<RoundRegion>& region) {
  std::vector<RECT> bands;
  if (!region) return bands;
  for (const PixelRect& b : round_rect_bands(*region)) bands.push_back(RECT{b.left, b.top, b.right, b.bottom});
  return bands;
}

// The page-less window behind main during the reveal: dark, never activated, no taskbar button.
HWND make_backdrop_window() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  // The window procedure is the default one, so erasing with this brush is all the painting the
  // window gets.
  wc.hbrBackground = CreateSolidBrush(RGB(18, 23, 31));
  wc.lpszClassName = kBackdropClass;
  RegisterClassExW(&wc);
  // Created without WS_VISIBLE and far off screen; place_backdrop later gives it its real position
  // and size and shows it.
  return CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kBackdropClass, L"岚途客下载站启动背景", WS_POPUP, -32000,
                         -32000, 104, 104, nullptr, nullptr, wc.hInstance, nullptr);
}

// The browser's profile and caches: large, of this machine only and rebuilt at will, so under
// local application data as Microsoft recommends for them, not in the roaming data folder
// (unless there is no local one).
fs::path webview_data_dir() {
  if (auto local = platform::local_app_data_dir()) return *local / kDataFolderName / "webview";
  return app_data_dir() / "webview";
}

// The Windows folder, however long its path.
std::optional<std::wstring> windows_directory() {
  std::wstring buf(64, L'\0');
  for (;;) {
    // When the path fits, the result is its length without the terminator; when it does not, the
    // size needed with it. "C:\Windows" returns 10 and is done in one pass. A path of 70
    // characters returns 71, the buffer grows to 71, and the second pass returns 70, which fits.
    const UINT n = GetWindowsDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    // Zero is a failure; the reason stays in the thread's last error, where explorer picks it up.
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

// Links go through the system's "open" verb; folders and files go through a detached Explorer
// process.
class Win32Launcher final : public Launcher {
 public:
  Status open_uri(const std::string& uri) override {
    const auto done =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number typed as a handle: above 32 is success, anything else an
    // error, such as 2 for a file not found. The caller gets one fixed text for all of them.
    if (done <= 32) return fail(kCannotOpenLink);
    return {};
  }
  Status open_folder(const fs::path& folder) override { return explorer(folder, platform::ExplorerAction::Open); }
  Status show_item(const fs::path& file, SelectArguments select) override {
    return explorer(file, select == SelectArguments::Two ? platform::ExplorerAction::Select
                                                         : platform::ExplorerAction::SelectAsOneArgument);
  }

 private:
  static Status explorer(const fs::path& target, platform::ExplorerAction action) {
    const auto windows = windows_directory();
    if (!windows) return fail(platform::os_error_text(platform::win32::last_win_error()));
    // make_preferred changes a path in place, hence the copy; it turns D:/mods/a.zip into
    // D:\mods\a.zip, the form Explorer expects on its command line.
    return platform::start_detached(
        platform::explorer_command(fs::path(*windows), utf8_text(fs::path(target).make_preferred()), action));
  }
};

class Win32Dialogs final : public Dialogs {
 public:
  // The owner is asked for at each dialog and not stored, so after the window has closed a dialog
  // gets null and not a stale handle.
  explicit Win32Dialogs(std::function<HWND()> owner) : owner_(std::move(owner)) {}
  std::optional<fs::path> pick_image_file() override {
    return pick_open_file(owner_(), {FileFilter{"图片", {"png", "jpg", "jpeg", "webp", "bmp"}}});
  }
  std::optional<fs::path> pick_directory() override { return pick_folder(owner_()); }
  std::optional<fs::path> pick_save_file(const std::string& default_name, const std::string& filter_name,
                                         const std::vector<std::string>& extensions) override {
    // The qualification is needed: inside the class the plain name finds this method and not the
    // free function.
    return win32::pick_save_file(owner_(), default_name, FileFilter{filter_name, extensions});
  }
  std::optional<fs::path> pick_launcher_file() override {
    return pick_open_file(owner_(), {FileFilter{"BeamMP 启动器", {"exe"}}});
  }

 private:
  std::function<HWND()> owner_;
};

// A file on the clipboard the way Explorer copies one (CF_HDROP).
class Win32FileClipboard final : public FileClipboard {
 public:
  explicit Win32FileClipboard(std::function<HWND()> owner) : owner_(std::move(owner)) {}
  bool offer_file(const fs::path& file) override {
    std::error_code ec;
    // The program that pastes has its own working folder, so a relative path would mean another
    // place there.
    const fs::path full = fs::absolute(file, ec);
    if (ec) return false;
    const std::wstring name = full.native();
    // The two extra characters are the name's terminator and the empty name that ends the list.
    // For "C:\a.txt", 8 characters, that is 20 bytes of DROPFILES plus 10 characters of 2 bytes,
    // 40 in all.
    const SIZE_T bytes = sizeof(DROPFILES) + (name.size() + 2) * sizeof(wchar_t);
    // ZEROINIT supplies both terminators, as the copy below writes only the name's characters. The
    // clipboard requires movable memory.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (!memory) return false;
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    // pFiles is the distance from the start of the structure to the names, which follow it
    // directly; fWide marks them as UTF-16.
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::copy(name.begin(), name.end(), reinterpret_cast<wchar_t*>(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES)));
    GlobalUnlock(memory);
    // Opening fails while another program has the clipboard open; the memory is still ours then
    // and must be freed.
    if (!OpenClipboard(owner_())) {
      GlobalFree(memory);
      return false;
    }
    // Clears the old contents and makes our window the clipboard's owner, so it has to come before
    // SetClipboardData.
    EmptyClipboard();
    const bool offered = SetClipboardData(CF_HDROP, memory) != nullptr;
    CloseClipboard();
    // Once SetClipboardData succeeds the system owns the memory, and freeing it here would pull it
    // from under whoever pastes.
    if (!offered) GlobalFree(memory);
    return offered;
  }

 private:
  std::function<HWND()> owner_;
};

class Win32ShellControl final : public ShellControl {
 public:
  void set_autostart(bool enabled) override {
    // If the program's own path cannot be found, the autostart entry is left as it is.
    if (auto exe = platform::own_executable_path()) win32::sync_autostart(enabled, AutostartEntry{}, *exe);
  }
  bool startup_finished() const override { return shell::startup_finished().load(); }
  // The two accent changes are posted to the main thread, so the setting's caller does not wait
  // for them and gets no result.
  void clear_main_window_accent() override { on_main_window(clear_window_accent); }
  void enable_main_window_blur_accent() override { on_main_window(enable_window_blur_accent); }
};

// The toolkit side of every window request. Lives for the whole process; the WindowPort
// methods run on the main thread.
class Win32Shell final : public WindowPort, public EventSink {
 public:
  Win32Shell(const ShellStart& start, const context::AppContext& ctx, std::shared_ptr<MainThreadQueue> queue,
             RuntimeClient runtime)
      : start_(start), ctx_(ctx), queue_(std::move(queue)), runtime_(std::move(runtime)) {
    // A copy, so that the page origin can be set without changing the shared context.
    capability_ = ctx.capability;
    capability_.page_origin = kPageOrigin;
  }

  // Creates the window and then publishes its handle. The handlers capture this, which is sound
  // because run_win32_shell does not delete the shell.
  Status build_main() {
    MainWindowHandlers handlers;
    // The close button only asks: handle_close_request applies the configuration, and the loop
    // ends only when it answers Quit.
    handlers.close_requested = [this] {
      if (handle_close_request(*this, start_.config->snapshot(), start_.quit_hooks) == CloseAction::Quit)
        request_exit(0);
    };
    handlers.focus_gained = [this] {
      handle_focus_gained(*this, startup_finished().load(), start_.config->snapshot());
      if (page_) page_->move_focus();
    };
    // A window program gets no console logoff event: the session's end reaches it here, and
    // the process may be ended as soon as this returns.
    handlers.session_ending = [this] {
      quit_client(*this, start_.quit_hooks);
      // The clean-up after the message loop may not get its turn here, so the tray icon is removed
      // and the output streams are flushed at once.
      tray_.reset();
      std::fflush(nullptr);
    };
    handlers.resized = [this](int width, int height) { on_resized(width, height); };
    handlers.moved = [this] {
      // Moves during the reveal are not passed on; reporting begins when start-up has finished.
      if (startup_finished().load() && page_) page_->notify_parent_moved();
    };
    handlers.rescaled = [this] {
      if (reveal_) (void)reveal_->rescaled();
    };
    auto made = MainWindow::create(kTitle, kMainWidth, kMainHeight, std::move(handlers));
    if (!made) return made.take_error();
    window_ = std::move(*made);
    MainHandle& h = main_handle();
    // Handle and queue are set under one lock, so another thread sees either both or no window at
    // all.
    std::lock_guard lock(h.mutex);
    h.window = window_->hwnd();
    h.queue = queue_;
    return {};
  }

  // Needs a successful build_main first, since window_ is used without a check.
  void set_icons(const WindowIcons& icons) { set_window_icons(window_->hwnd(), icons); }
  void set_reveal(std::shared_ptr<StartupReveal> reveal) { reveal_ = std::move(reveal); }

  Status build_tray(HICON icon) {
    auto made = TrayIcon::create(icon, {[this](std::string_view id) { handle_tray_menu(*this, id, start_.quit_hooks); },
                                        [this] { handle_tray_click(*this); }});
    if (!made) return made.take_error();
    tray_ = std::move(*made);
    return {};
  }

  // The page surface, made asynchronously once the loop runs.
  void start_pages() {
    WebViewSetup setup;
    setup.runtime = runtime_;
    setup.parent = window_->hwnd();
    setup.user_data_dir = webview_data_dir();
    setup.init_scripts = ctx_.init_scripts;
    // Added after the context's own scripts, so it is registered last.
    setup.init_scripts.push_back(drag_region_script(DragChannel::WebView2));
    setup.origin_filter = std::string(kPageOrigin) + "/*";
    setup.start_url = start_url();
    setup.serve = [this](const std::string& uri) {
      // Without a page table every request on the origin is answered with 404.
      if (!ctx_.pages) return PageResponse{404, "Not Found", {}, {}};
      return serve_page(*ctx_.pages, uri);
    };
    setup.may_navigate = [this](const std::string& uri) { return capability_.may_load(uri); };
    setup.on_message = [this](WebMessageText message, const std::string& source) {
      on_message(std::move(message), source);
    };
    // Without its page surface setup has failed: the client says why and ends.
    setup.on_ready = [this](Status outcome) {
      // Setting page_open_ is what lets emit through; events before this moment are refused, not
      // stored.
      if (outcome) {
        page_open_ = true;
        write_log_line("startup.log", "native: page opened +" + std::to_string(start_.millis_since_startup()) + "ms");
        return;
      }
      // The box blocks until the user closes it, so the reason has been seen before the exit is
      // requested.
      std::cerr << outcome.error() << "\n";
      MessageBoxW(nullptr, wide(outcome.error()).c_str(), wide(kTitle).c_str(), MB_OK | MB_ICONERROR);
      request_exit(1);
    };
    // On an immediate failure on_ready runs before this assignment, so that callback must not
    // count on page_.
    page_ = WebViewHost::start(std::move(setup));
  }

  int exit_code() const { return exit_code_; }
  // Null before build_main and again after close_all, which is what the dialogs' and clipboard's
  // owner function then passes on.
  HWND hwnd() const { return window_ ? window_->hwnd() : nullptr; }

  // Exit clean-up: the tray icon and the windows go.
  void close_all() {
    // The page goes before the window that is its parent, and the published handle is cleared
    // before the window is destroyed, so later accent requests find no window. The inner block
    // ends the lock before window_ is reset.
    tray_.reset();
    page_.reset();
    (void)destroy_backdrop();
    {
      MainHandle& h = main_handle();
      std::lock_guard lock(h.mutex);
      h.window = nullptr;
    }
    window_.reset();
  }

  // WindowPort
  bool has_main() override { return window_ != nullptr; }
  // Without a main window, the main-window requests that return a Status or Result fail with a
  // text, while the void ones do nothing.
  Status show_main() override {
    if (!window_) return fail(kNoMainWindow);
    show_window_without_focus(window_->hwnd());
    return {};
  }
  bool main_visible() override { return window_ && IsWindowVisible(window_->hwnd()); }
  void hide_main() override {
    if (window_) hide_window(window_->hwnd());
  }
  void focus_main() override {
    if (window_) focus_window(window_->hwnd());
  }
  void unminimize_main() override {
    if (window_) unminimize_window(window_->hwnd());
  }
  void minimize_main() override {
    if (window_) window_->minimize();
  }
  void maximize_main() override {
    if (window_) window_->maximize();
  }
  void unmaximize_main() override {
    if (window_) window_->restore();
  }
  std::optional<bool> main_maximized() override {
    // Keeps "no window" apart from "not maximized".
    if (!window_) return std::nullopt;
    return window_->maximized();
  }
  Result<double> main_scale() override {
    if (!window_) return fail(kNoMainWindow);
    return window_->scale();
  }
  Result<PixelSize> main_inner_size() override {
    if (!window_) return fail(kNoMainWindow);
    const SIZE s = window_->inner_size();
    return PixelSize{s.cx, s.cy};
  }
  Result<ScreenRect> main_outer_rect() override {
    if (!window_) return fail(kNoMainWindow);
    const RECT r = window_->outer_rect();
    // A RECT's right and bottom lie just outside the window, so plain differences give the size:
    // left 100 and right 900 make a width of 800.
    return ScreenRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  }
  // The page surface covers the client area.
  Result<ScreenRect> main_host_rect() override {
    if (!window_) return fail(kNoMainWebview);
    // The client area's own origin is (0, 0); ClientToScreen turns it into the screen position,
    // leaving out the frame around it.
    POINT origin{0, 0};
    if (!ClientToScreen(window_->hwnd(), &origin)) return fail("启动客户区定位失败");
    const SIZE s = window_->inner_size();
    return ScreenRect{origin.x, origin.y, s.cx, s.cy};
  }
  Result<PixelSize> main_viewport() override { return main_inner_size(); }
  Status set_main_region(const std::optional<RoundRegion>& region) override {
    if (!window_) return fail(kNoMainWindow);
    if (!set_window_bands(window_->hwnd(), region_bands(region))) return fail("启动轮廓应用失败");
    return {};
  }
  void apply_frame_style(bool square) override {
    if (window_) apply_window_frame_style(window_->hwnd(), square);
  }
  void set_main_accent(Accent accent) override {
    if (!window_) return;
    if (accent == Accent::BlurBehind) enable_window_blur_accent(window_->hwnd());
    else clear_window_accent(window_->hwnd());
  }
  bool main_frame_styles_present() override { return window_ && styles_present(window_->hwnd()); }
  Status set_webview_follows_window(bool follows) override {
    if (!page_) return fail(kNoMainWebview);
    // Only the flag changes here. The page's bounds stay as they are until the next resize, when
    // on_resized looks at it.
    follows_ = follows;
    return {};
  }
  Status set_main_min_size(int width, int height) override {
    if (!window_) return fail(kNoMainWindow);
    window_->set_min_size(width, height);
    return {};
  }
  Status set_main_resizable(bool resizable) override {
    if (!window_) return fail(kNoMainWindow);
    window_->set_resizable(resizable);
    return {};
  }
  bool begin_resize_drag(ResizeEdge edge) override {
    // A hidden window or one of fixed size refuses the drag; the move below asks only for
    // visibility.
    if (!window_ || !window_->resizable() || !IsWindowVisible(window_->hwnd())) return false;
    return begin_system_drag(window_->hwnd(), hit_code(edge));
  }
  bool begin_move_drag() override {
    if (!window_ || !IsWindowVisible(window_->hwnd())) return false;
    return begin_system_drag(window_->hwnd(), HTCAPTION);
  }

  bool has_backdrop() override { return backdrop_ != nullptr; }
  Status create_backdrop() override {
    // A repeated request keeps the existing window and counts as success.
    if (backdrop_) return {};
    backdrop_ = make_backdrop_window();
    if (!backdrop_) return fail(platform::os_error_text(platform::win32::last_win_error()));
    return {};
  }
  // Rounded by the system where it takes the corner preference; elsewhere every frame gets
  // its own rounded region.
  Result<bool> prepare_backdrop() override {
    if (!backdrop_) return fail(kNoBackdrop);
    // The result tells the caller who does the rounding: true for the system, false when
    // set_backdrop_region has to supply the shape.
    const bool system_corners = apply_round_frame(backdrop_);
    if (!strip_window_frame_styles(backdrop_)) return fail(platform::os_error_text(platform::win32::last_win_error()));
    enable_window_blur_accent(backdrop_);
    // A null region removes any earlier clip, since a window with its own region would not get the
    // system's corners.
    if (system_corners && !SetWindowRgn(backdrop_, nullptr, FALSE)) return fail("启动背景系统圆角准备失败");
    return system_corners;
  }
  Status set_backdrop_region(const std::optional<RoundRegion>& region) override {
    if (!backdrop_) return fail(kNoBackdrop);
    if (!set_window_bands(backdrop_, region_bands(region))) return fail("启动轮廓应用失败");
    return {};
  }
  Status place_backdrop(const ScreenRect& r) override {
    // Main is needed as well, because its handle is what the backdrop is ordered behind. Width and
    // height are raised to at least 1, so an empty rectangle still gives a valid size.
    if (!backdrop_ || !window_) return fail(kNoBackdrop);
    // Right behind main, shown without activation.
    if (!SetWindowPos(backdrop_, window_->hwnd(), r.x, r.y, std::max(1, r.width), std::max(1, r.height),
                      SWP_NOREDRAW | SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_NOOWNERZORDER))
      return fail(platform::os_error_text(platform::win32::last_win_error()));
    return {};
  }
  Status hide_backdrop() override {
    // No backdrop counts as hidden already, so this succeeds.
    if (backdrop_ &&
        !SetWindowPos(backdrop_, nullptr, 0, 0, 0, 0,
                      SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW | SWP_NOOWNERZORDER))
      return fail(platform::os_error_text(platform::win32::last_win_error()));
    return {};
  }
  bool backdrop_frame_styles_present() override { return backdrop_ && styles_present(backdrop_); }
  Status destroy_backdrop() override {
    // The member is cleared as the handle is handed over, so a second call, such as the one in
    // close_all, does nothing.
    if (backdrop_) DestroyWindow(std::exchange(backdrop_, nullptr));
    return {};
  }

  // Events are numbered on the main thread, in the order they reach the page; replies leave
  // from the main thread too and carry the count so far.
  bool emit(std::string_view name, const nlohmann::json& payload) override {
    // False tells the caller that no page is open and the event was not taken.
    if (!page_open_) return false;
    // Name and payload are copied because the step may run after the caller has returned.
    auto deliver = [this, event = std::string(name), payload] {
      // page_ is tested when the step runs, as close_all may have dropped it since it was queued.
      // The number is drawn here too, on the main thread, so that numbers follow the order of
      // delivery.
      if (page_) page_->evaluate(event_numbers_.delivery_script(event, payload));
    };
    if (queue_->on_main_thread()) deliver();
    else queue_->post(deliver);
    // True means accepted; a posted event has not necessarily reached the page yet.
    return true;
  }
  void request_exit(int code) override {
    // Kept for the end of run_win32_shell, which reads the code from here and not from the message
    // loop.
    exit_code_ = code;
    // PostQuitMessage ends the loop of the thread that calls it, so a request from another thread
    // must be carried to the main one.
    queue_->post([code] { PostQuitMessage(code); });
  }

 private:
  static bool styles_present(HWND window) {
    return has_frame_styles(WindowStyles{static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE)),
                                         static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_EXSTYLE))});
  }

  void on_resized(int width, int height) {
    // Resizes can arrive before start_pages has made the page; the host takes the client area as
    // its first bounds, so these can be skipped.
    if (!page_ || !window_) return;
    // During the reveal the page surface follows the window by itself; afterwards only as
    // the window rules say.
    if (follows_ || webview_follows_resize("main", startup_finished().load(), width, height, window_->minimized()))
      page_->set_bounds(RECT{0, 0, width, height});
  }

  // A page's message is read beside the main loop when it is large (a call of a whole chat
  // history); calls and presses are handled here, on the main thread, in the order they came.
  // Whether the sending page may call is decided here too, where its address came.
  void on_message(WebMessageText message, const std::string& source) {
    const bool allowed = capability_.allows("main", source);
    // Read before the message is moved into the reader's step.
    const std::size_t bytes = message.length;
    // This first stage may run off the main thread, so it works only on its captures. What touches
    // the window or the page is in the function it returns, which runs on the main thread; a null
    // one means there is nothing more to do.
    calls_.take(bytes, [this, message = std::move(message), allowed]() -> std::function<void()> {
      const WebMessage routed = route_web_message(message.utf8());
      if (const auto* call = std::get_if<InvokeMessage>(&routed)) {
        std::shared_ptr<Result<context::PageCall>> read;
        // A call from a page without permission is not read any further, but its id still goes to
        // on_call, so the page gets a refusal and is not left waiting.
        if (allowed) read = std::make_shared<Result<context::PageCall>>(context::read_page_call(call->call));
        return [this, id = call->id, read] { on_call(id, read); };
      }
      if (const auto* press = std::get_if<TitleBarMessage>(&routed)) {
        // A press carries no id to answer, so a refused one is dropped silently.
        if (!allowed) return nullptr;
        return [this, action = press->action] {
          if (action == TitleBarAction::Move) (void)begin_move_drag();
          else window_max_toggle(*this);
        };
      }
      return nullptr;
    });
  }

  // `read` is the call as read, or null when the page may not call.
  void on_call(std::int64_t id, const std::shared_ptr<Result<context::PageCall>>& read) {
    auto answer = [this, id](Result<nlohmann::json> outcome) {
      // Shared, because the step is stored as a copyable function: its copies then point to one
      // result and do not duplicate a large reply.
      auto settled = std::make_shared<Result<nlohmann::json>>(std::move(outcome));
      auto send = [this, id, settled] {
        std::size_t bytes = 0;
        if (page_) {
          // The text is made here on the main thread, right before sending, so the event count it
          // carries matches what the page has been sent.
          const std::string text = event_numbers_.reply_json(*settled);
          bytes = text.size();
          page_->reply(id, text);
        }
        // bytes stays 0 when the page has gone and no text was made.
        context::release_large_reply(*settled, bytes);
      };
      // The command may finish on any thread; only the main one may use page_ and event_numbers_.
      if (queue_->on_main_thread()) send();
      else queue_->post(send);
    };
    if (!read) {
      answer(fail("此页面无权调用本地命令"));
      return;
    }
    // The call is moved out of the shared object, so read is spent after this line.
    invoke_page_call(start_, std::move(*read), std::move(answer));
  }

  ShellStart start_;
  // Held by reference: the context has to outlive the shell.
  const context::AppContext& ctx_;
  context::Capability capability_;
  // Must stay declared above calls_: members are initialised in declaration order, and calls_
  // copies this pointer for its own posting.
  std::shared_ptr<MainThreadQueue> queue_;
  // The pages' messages on their way in, in turn.
  PageCallReader calls_{[queue = queue_](std::function<void()> step) { queue->post(std::move(step)); }};
  RuntimeClient runtime_;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<WebViewHost> page_;
  std::unique_ptr<TrayIcon> tray_;
  std::shared_ptr<StartupReveal> reveal_;
  // Owned by the shell; destroy_backdrop destroys it and sets it back to null.
  HWND backdrop_ = nullptr;
  // True from the start, so the page follows every resize until set_webview_follows_window(false).
  bool follows_ = true;
  int exit_code_ = 0;
  context::WindowEventNumbers event_numbers_;
  // Atomic because emit reads it on the calling thread, while on_ready sets it on the main one.
  std::atomic<bool> page_open_{false};
};

int setup_failed(const std::string& why) {
  std::cerr << why << "\n";
  return 1;
}

}  // namespace

std::string start_url() { return std::string(kPageOrigin) + "/" + std::string(context::kStartPage); }

PageResponse serve_page(const context::PageTable& pages, std::string_view uri) {
  // The slash belongs to the comparison: without it an address whose host merely begins with the
  // same text, such as the origin followed by ".example", would match.
  const std::string origin = std::string(kPageOrigin) + "/";
  if (uri.substr(0, origin.size()) != origin) return PageResponse{404, "Not Found", {}, {}};
  // Starting one character early keeps the slash, so the origin followed by "/a.js" is looked up
  // as "/a.js".
  context::PageAnswer answer = context::answer_page_request(pages, uri.substr(origin.size() - 1));
  PageResponse response;
  response.status = answer.status;
  // Any status other than 200 gets the reason "Not Found".
  response.reason = answer.status == 200 ? "OK" : "Not Found";
  for (const auto& [name, value] : answer.headers) {
    // CR LF goes between headers only: two headers make one separator, and the text does not end
    // with one.
    if (!response.headers.empty()) response.headers += "\r\n";
    response.headers += name + ": " + value;
  }
  response.body = std::move(answer.body);
  return response;
}

std::shared_ptr<ShellControl> make_win32_shell_control() { return std::make_shared<Win32ShellControl>(); }

// A failure during setup returns an exit code to the caller. Once the message loop has run this
// function does not return, because it ends the process itself.
int run_win32_shell(const ShellStart& start, const context::AppContext& ctx) {
  // Without a runtime no page can show: say so before any window exists.
  auto runtime = require_webview2_runtime();
  if (!runtime) return kExitNoRuntime;
  // The pickers and WebView2 need a single-threaded apartment on the window's thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto queue = MainThreadQueue::create();
  if (!queue) return setup_failed(platform::os_error_text(platform::win32::last_win_error()));
  // Lives until the process ends: callbacks and the watcher hold on to it.
  auto* shell = new Win32Shell(start, ctx, queue, std::move(*runtime));
  // The empty deleter gives the shell the shared_ptr its users ask for, while the last of them to
  // let go does not destroy it.
  std::shared_ptr<Win32Shell> port(shell, [](Win32Shell*) {});

  // The stored configuration replaces the defaults.
  start.config->load();
  const nlohmann::json cfg = start.config->snapshot();

  // The window "main", hidden.
  if (Status s = shell->build_main(); !s) return setup_failed(s.error());
  // The default window icon serves the window and the tray; it must exist.
  const WindowIcons icons = ctx.pages ? window_icons_from_asset(*ctx.pages, ctx.default_icon_key) : WindowIcons{};
  // Without a page table both icons are empty, so setup ends here as well.
  if (!icons.small || !icons.big) return setup_failed("托盘图标创建失败");
  shell->set_icons(icons);
  // Square frame and the clip to the logo square in the middle.
  shell->apply_frame_style(true);
  if (Status s = clip_main_to_logo(*shell); !s) return setup_failed(s.error());
  // When the window was ready, for the start-up log.
  write_log_line("startup.log", "native: window created +" + std::to_string(start.millis_since_startup()) + "ms");

  // The page commands reach the window through these.
  auto post = [queue](std::function<void()> step) { queue->post(std::move(step)); };
  auto owner = [shell] { return shell->hwnd(); };
  auto facilities = std::make_shared<ShellFacilities>();
  facilities->windows = port;
  facilities->launcher = std::make_shared<Win32Launcher>();
  facilities->dialogs = std::make_shared<Win32Dialogs>(owner);
  facilities->clipboard = std::make_shared<Win32FileClipboard>(owner);
  facilities->reveal = std::make_shared<StartupReveal>(
      *shell, startup_finished(), [ms = start.millis_since_startup] { return static_cast<std::int64_t>(ms()); });
  shell->set_reveal(facilities->reveal);
  // run_on_main blocks its caller until the step is done; post_to_main only queues it.
  facilities->run_on_main = [queue](const std::function<void()>& step) { return queue->run_and_wait(step); };
  facilities->post_to_main = post;
  facilities->quit_hooks = start.quit_hooks;
  // Registered once every field is filled and before the pages start, so the first page call finds
  // the complete set.
  start.register_facilities(facilities);
  // Only a forwarding sink can be given a target afterwards; with it attached, events sent to
  // start.events arrive in the shell's emit.
  if (auto forward = std::dynamic_pointer_cast<ForwardingEventSink>(start.events)) forward->attach(port);

  // A second start brings the window forward.
  start.start_activation_watcher(port, post);

  // Autostart in line with the configuration; failures are ignored.
  if (auto exe = platform::own_executable_path()) sync_autostart(autostart_wanted(cfg), AutostartEntry{}, *exe);

  // The tray icon and its menu.
  if (Status s = shell->build_tray(icons.small); !s) return setup_failed(s.error());

  // A logout, a shutdown or a service stop quits like the tray's "退出".
  const auto outside_quit = quit_on_outside_requests(post, port, start.quit_hooks);

  // Comes last in setup, because its pages may use everything prepared above.
  shell->start_pages();
  run_message_loop();

  // Exit clean-up: the windows and the tray icon go; running tasks are not waited for.
  const int code = shell->exit_code();
  shell->close_all();
  // _Exit does not flush the C streams, so what is still buffered is written out now.
  std::fflush(nullptr);
  // Skips static destructors and exit handlers, so threads still at work do not meet objects
  // already torn down.
  std::_Exit(code);
}

}  // namespace qel::shell::win32
