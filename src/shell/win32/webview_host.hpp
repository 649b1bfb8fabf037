#pragma once
// The page surface of the main window: a WebView2 controller inside the window, the pages
// served from the embedded table through web-resource requests on the pages' origin, the page
// API's document-start scripts, and the message channel for calls and title-bar presses.
// Everything runs on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "platform/result.hpp"
#include "shell/win32/web_messages.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace qel::shell::win32 {

struct PageResponse {
  int status = 200;
  std::string reason = "OK";
  std::string headers;  // "Name: value" lines joined by CR LF
  std::string body;
};

// A page's message as WebView2 hands it over: its JSON text, in UTF-16, freed with the last
// copy. A call may be tens of megabytes; nothing of it is converted or read on the way in.
struct WebMessageText {
  std::shared_ptr<const wchar_t> text;
  std::size_t length = 0;
  std::string utf8() const;
};

struct WebViewSetup {
  RuntimeClient runtime;
  HWND parent = nullptr;
  std::filesystem::path user_data_dir;
  std::vector<std::string> init_scripts;
  std::string origin_filter;  // e.g. "https://qel.localhost/*": requests answered by `serve`
  std::string start_url;
  std::function<PageResponse(const std::string& uri)> serve;
  // Whether a frame (the top one or any other) may go to `uri`; any other navigation is
  // cancelled before it starts.
  std::function<bool(const std::string& uri)> may_navigate;
  // A page's message as it came (route_web_message reads it); `source` is the address of the
  // document that sent it.
  std::function<void(WebMessageText message, const std::string& source)> on_message;
  // Once: success when the page is navigating, else why the surface could not be made.
  std::function<void(Status)> on_ready;
};

class WebViewHost {
 public:
  // Starts creating the environment with the runtime's client, then the controller;
  // `on_ready` reports the outcome.
  static std::shared_ptr<WebViewHost> start(WebViewSetup setup);
  ~WebViewHost();

  bool ready() const { return webview_ != nullptr; }
  void reply(std::int64_t id, std::string_view reply_json);
  void evaluate(std::string_view script);
  void set_bounds(const RECT& bounds);
  void notify_parent_moved();
  void set_visible(bool visible);
  // Keyboard input goes to the page.
  void move_focus();

  struct Impl;

 private:
  WebViewHost() = default;
  WebViewSetup setup_;
  void* environment_ = nullptr;  // ICoreWebView2Environment
  void* controller_ = nullptr;   // ICoreWebView2Controller
  void* webview_ = nullptr;      // ICoreWebView2
};

}  // namespace qel::shell::win32
