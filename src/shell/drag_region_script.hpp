#pragma once
// The window's own document-start script for the pages' drag region. Neither WebKitGTK nor
// the WebView2 of the oldest supported runtime honours `app-region`, so the pages also state
// the region as the inherited custom property `--app-region` ("drag" on the title bar,
// "no-drag" on its buttons); a primary-button press whose target lies in a drag region is
// posted to the native side, which starts a window-manager move or, on the second press of a
// double click, maximises or restores. Anything drawn above the title bar (a dialog mask, a
// menu) is the target instead, so it never moves the window.
#include <string>
#include <string_view>

namespace qel::shell {

inline constexpr std::string_view kWindowMessageHandler = "qelWindow";

// How the press reaches the native side: the WebKit message handler kWindowMessageHandler
// with the text "move" or "maximize", or the WebView2 channel with
// {"kind":"window","action":...}.
enum class DragChannel { WebKit, WebView2 };

namespace detail {

inline constexpr std::string_view kWebKitPoster = R"js(
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.qelWindow;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
)js";

inline constexpr std::string_view kWebView2Poster = R"js(
  var channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  var post = function (action) { channel.postMessage({ kind: 'window', action: action }); };
)js";

inline constexpr std::string_view kDragRegionBody = R"js(
  function inDragRegion(node) {
    var el = node && node.nodeType === 1 ? node : node && node.parentElement;
    if (!el) return false;
    return getComputedStyle(el).getPropertyValue('--app-region').trim() === 'drag';
  }
  window.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0 || !ev.isTrusted || !inDragRegion(ev.target)) return;
    // No text selection or focus change starts on the title bar.
    ev.preventDefault();
    post(ev.detail > 0 && ev.detail % 2 === 0 ? 'maximize' : 'move');
  }, true);
})();
)js";

}  // namespace detail

inline std::string drag_region_script(DragChannel channel) {
  std::string script = "(function () {\n  'use strict';";
  script += channel == DragChannel::WebKit ? detail::kWebKitPoster : detail::kWebView2Poster;
  script += detail::kDragRegionBody;
  return script;
}

}  // namespace qel::shell
