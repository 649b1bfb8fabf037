/*
 * Builds the page surface in two asynchronous steps, environment then controller, and connects the
 * page's messages, navigations and resource requests to the functions in WebViewSetup. start
 * returns the host at once; its three interface pointers fill in as the completion handlers run,
 * and the public methods check the one they need, so a call that comes too early does nothing.
 * Creation failures and the outcome of the first Navigate go through Impl::finish, which reports
 * at most once. The completion handlers share ownership of the host, while the event handlers hold
 * a plain pointer to it and depend on the destructor closing the controller.
 */
#include "shell/win32/webview_host.hpp"

#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <utility>

#include "platform/env.hpp"
#include "platform/win32/win32_util.hpp"
#include "shell/shell_start.hpp"
#include "shell/win32/com_object.hpp"
#include "shell/win32/webview2_api.hpp"

namespace qel::shell::win32 {

using platform::win32::narrow;
using platform::win32::wide;
namespace wv = webview2;

namespace {

// A COM object for one handler interface, calling a function.
template <class I, class... Args>
class Handler final : public ComObject<I> {
 public:
  // fn_ owns whatever the function captured, so a shared_ptr in a lambda lives as long as the
  // handler does.
  Handler(const GUID& iid, std::function<HRESULT(Args...)> fn) : ComObject<I>({iid}), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Takes over a string WebView2 allocated: converts it, then frees it. Null gives an empty string.
std::string take_text(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

std::string hresult_text(const char* what, HRESULT hr) {
  // "0x", eight digits and the terminator take 11 of the 16 characters; E_FAIL prints as
  // 0x80004005.
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " (" + code + ")";
}

// What the environment is created with: the browser arguments start-up put in the
// environment, which the runtime takes from the options, and the oldest runtime the
// window works with.
class EnvironmentOptions final : public ComObject<wv::ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions(std::wstring arguments, std::wstring version)
      : ComObject({wv::kIidEnvironmentOptions}), arguments_(std::move(arguments)), version_(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy(arguments_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return keep(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return keep(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override { return copy(version_, value); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return keep(version_, value); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // The caller frees the copy with CoTaskMemFree.
  static HRESULT copy(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    // The extra character is the terminator, so an empty text comes back as an empty string and
    // not as null.
    std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
    return S_OK;
  }
  static HRESULT keep(std::wstring& field, LPCWSTR value) {
    // Null is stored as empty text, since a wstring cannot be assigned from a null pointer.
    field = value ? value : L"";
    return S_OK;
  }
  std::wstring arguments_, language_, version_;
};

}  // namespace

struct WebViewHost::Impl {
  // The members are void pointers, so these casts hold only while start and on_controller store
  // exactly these interface types.
  static wv::ICoreWebView2Environment* env(WebViewHost& h) {
    return static_cast<wv::ICoreWebView2Environment*>(h.environment_);
  }
  static wv::ICoreWebView2Controller* controller(WebViewHost& h) {
    return static_cast<wv::ICoreWebView2Controller*>(h.controller_);
  }
  static wv::ICoreWebView2* webview(WebViewHost& h) { return static_cast<wv::ICoreWebView2*>(h.webview_); }

  static void finish(const std::shared_ptr<WebViewHost>& self, Status outcome) {
    // on_ready is emptied before it is called, so a later outcome finds nothing to call, and
    // whatever the callback captured is let go when it returns.
    if (auto ready = std::exchange(self->setup_.on_ready, nullptr)) ready(std::move(outcome));
  }

  static HRESULT on_message(WebViewHost& self, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, json = nullptr;
    if (FAILED(args->get_Source(&source)) || FAILED(args->get_WebMessageAsJson(&json))) {
      // source is still null if the first call failed and ours to free if the second did;
      // CoTaskMemFree accepts both. The message is then dropped.
      CoTaskMemFree(source);
      return S_OK;
    }
    const std::string from = take_text(source);
    const std::size_t length = json ? std::wcslen(json) : 0;
    // The buffer itself is handed on without a copy. The deleter has to be CoTaskMemFree, matching
    // how WebView2 allocated it, and accepts a null json too.
    WebMessageText message{
        std::shared_ptr<const wchar_t>(json, [](const wchar_t* text) { CoTaskMemFree(const_cast<wchar_t*>(text)); }),
        length};
    if (self.setup_.on_message) self.setup_.on_message(std::move(message), from);
    return S_OK;
  }

  static HRESULT on_navigation(WebViewHost& self, wv::ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    const bool known = SUCCEEDED(args->get_Uri(&uri));
    const std::string to = take_text(uri);
    // Refusal is the default: an address that cannot be read, an absent may_navigate and a "no"
    // from it all cancel the navigation.
    if (!known || !self.setup_.may_navigate || !self.setup_.may_navigate(to)) args->put_Cancel(TRUE);
    return S_OK;
  }

  static HRESULT on_resource(WebViewHost& self, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
    wv::ICoreWebView2WebResourceRequest* request = nullptr;
    // Returning without put_Response leaves the request to WebView2's ordinary handling.
    if (FAILED(args->get_Request(&request)) || !request) return S_OK;
    LPWSTR uri = nullptr;
    const HRESULT got = request->get_Uri(&uri);
    request->Release();
    if (FAILED(got) || !self.setup_.serve) return S_OK;
    const PageResponse page = self.setup_.serve(take_text(uri));
    // SHCreateMemStream copies the bytes, so the stream does not depend on page, which goes at the
    // end of this call.
    IStream* body =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size()));
    wv::ICoreWebView2WebResourceResponse* response = nullptr;
    if (body && SUCCEEDED(env(self)->CreateWebResourceResponse(body, page.status, wide(page.reason).c_str(),
                                                               wide(page.headers).c_str(), &response))) {
      args->put_Response(response);
      response->Release();
    }
    // The response holds its own reference to the stream; this one is dropped whether or not a
    // response was made.
    if (body) body->Release();
    return S_OK;
  }

  static HRESULT on_controller(const std::shared_ptr<WebViewHost>& self, HRESULT result,
                               wv::ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
      finish(self, fail(hresult_text("WebView2 控件创建失败", result)));
      return S_OK;
    }
    // The controller is only lent for the duration of the callback. Keeping it takes a reference
    // of our own, which the destructor gives back.
    controller->AddRef();
    self->controller_ = controller;
    wv::ICoreWebView2* webview = nullptr;
    if (FAILED(controller->get_CoreWebView2(&webview)) || !webview) {
      finish(self, fail("WebView2 控件创建失败"));
      return S_OK;
    }
    // get_CoreWebView2 already handed over a reference, so none is added. From here ready() is
    // true, although the first navigation has not begun.
    self->webview_ = webview;
    // The window is transparent: the page's clear areas show the window's effect.
    wv::ICoreWebView2Controller2* controller2 = nullptr;
    // A runtime without the Controller2 interface fails the query and simply keeps its default
    // background.
    if (SUCCEEDED(controller->QueryInterface(wv::kIidController2, reinterpret_cast<void**>(&controller2)))) {
      controller2->put_DefaultBackgroundColor(wv::Color{0, 0, 0, 0});
      controller2->Release();
    }
    wv::ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(webview->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->Release();
    }
    // These scripts apply to documents created after registration, so they go in before the
    // Navigate below.
    for (const std::string& script : self->setup_.init_scripts)
      webview->AddScriptToExecuteOnDocumentCreated(wide(script).c_str(), nullptr);
    // A shared_ptr in the event handlers would close a circle, host to web view to handler and
    // back to host, and the destructor would not run.
    WebViewHost* raw = self.get();
    // Each registration overwrites the token: no handler is taken off singly, they last as long as
    // the web view.
    wv::EventRegistrationToken token{};
    auto* messages = new Handler<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2*,
                                 wv::ICoreWebView2WebMessageReceivedEventArgs*>(
        wv::kIidWebMessageReceivedEventHandler,
        [raw](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
          return on_message(*raw, args);
        });
    webview->add_WebMessageReceived(messages, &token);
    messages->Release();
    auto* resources = new Handler<wv::ICoreWebView2WebResourceRequestedEventHandler, wv::ICoreWebView2*,
                                  wv::ICoreWebView2WebResourceRequestedEventArgs*>(
        wv::kIidWebResourceRequestedEventHandler,
        [raw](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
          return on_resource(*raw, args);
        });
    webview->add_WebResourceRequested(resources, &token);
    resources->Release();
    // The same check for the top frame and for every other frame.
    auto* navigations = new Handler<wv::ICoreWebView2NavigationStartingEventHandler, wv::ICoreWebView2*,
                                    wv::ICoreWebView2NavigationStartingEventArgs*>(
        wv::kIidNavigationStartingEventHandler,
        [raw](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
          return on_navigation(*raw, args);
        });
    webview->add_NavigationStarting(navigations, &token);
    webview->add_FrameNavigationStarting(navigations, &token);
    navigations->Release();
    // Only requests matching the filter reach on_resource, so it must be in place before the start
    // page is asked for.
    webview->AddWebResourceRequestedFilter(wide(self->setup_.origin_filter).c_str(), wv::kWebResourceAll);
    // The controller does not size itself to its parent. It gets the present client area here and
    // later changes through set_bounds.
    RECT bounds{};
    GetClientRect(self->setup_.parent, &bounds);
    controller->put_Bounds(bounds);
    // Success means that the navigation was started, not that the page has loaded.
    const HRESULT nav = webview->Navigate(wide(self->setup_.start_url).c_str());
    finish(self, SUCCEEDED(nav) ? Status{} : Status(fail(hresult_text("页面打开失败", nav))));
    return S_OK;
  }
};

// on_ready may run inside this call when creation fails at once, before the caller holds the
// returned pointer.
std::shared_ptr<WebViewHost> WebViewHost::start(WebViewSetup setup) {
  std::shared_ptr<WebViewHost> self(new WebViewHost());
  self->setup_ = std::move(setup);
  const auto create = self->setup_.runtime.create;
  if (!create) {
    Impl::finish(self, fail("WebView2 运行时加载失败"));
    return self;
  }
  // The captured shared_ptr keeps the host alive until the completion handler has run, even if the
  // caller has already let go of it.
  auto* on_env = new Handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             wv::ICoreWebView2Environment*>(
      wv::kIidCreateEnvironmentCompletedHandler, [self](HRESULT result, wv::ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(result) || !env) {
          Impl::finish(self, fail(hresult_text("WebView2 环境创建失败", result)));
          return S_OK;
        }
        env->AddRef();
        self->environment_ = env;
        auto* on_controller = new Handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                          wv::ICoreWebView2Controller*>(
            wv::kIidCreateControllerCompletedHandler,
            [self](HRESULT r, wv::ICoreWebView2Controller* c) { return Impl::on_controller(self, r, c); });
        // A failure returned here means creation did not start; failures after that arrive in
        // on_controller.
        const HRESULT hr = env->CreateCoreWebView2Controller(self->setup_.parent, on_controller);
        on_controller->Release();
        if (FAILED(hr)) Impl::finish(self, fail(hresult_text("WebView2 控件创建失败", hr)));
        return S_OK;
      });
  auto* options =
      new EnvironmentOptions(wide(platform::env_var(kWebviewArgsVariable).value_or("")), wide(kMinimumRuntimeVersion));
  // This result too covers only the start of the work; the environment itself is delivered to
  // on_env.
  const HRESULT hr = create(wv::kLoaderCallFlag, static_cast<int>(self->setup_.runtime.runtime.kind),
                            self->setup_.user_data_dir.c_str(), options, on_env);
  // Both objects were created here and are released here, after the call; the runtime holds
  // references of its own to what it still needs.
  options->Release();
  on_env->Release();
  if (FAILED(hr)) Impl::finish(self, fail(hresult_text("WebView2 环境创建失败", hr)));
  return self;
}

WebViewHost::~WebViewHost() {
  // Close comes first: it shuts the web view down, and with it the events whose handlers point at
  // this object, before the references go.
  if (auto* c = Impl::controller(*this)) {
    c->Close();
    c->Release();
  }
  if (auto* w = Impl::webview(*this)) w->Release();
  if (auto* e = Impl::env(*this)) e->Release();
}

std::string WebMessageText::utf8() const {
  // The stored length saves a second search for the terminator; no text gives an empty string.
  return text ? narrow(std::wstring_view(text.get(), length)) : std::string();
}

void WebViewHost::reply(std::int64_t id, std::string_view reply_json) {
  if (auto* w = Impl::webview(*this)) w->PostWebMessageAsJson(wide(web_reply_message(id, reply_json)).c_str());
}

void WebViewHost::evaluate(std::string_view script) {
  // The null handler means the script's result is not wanted.
  if (auto* w = Impl::webview(*this)) w->ExecuteScript(wide(script).c_str(), nullptr);
}

void WebViewHost::set_bounds(const RECT& bounds) {
  if (auto* c = Impl::controller(*this)) c->put_Bounds(bounds);
}

void WebViewHost::notify_parent_moved() {
  // WebView2 places popups such as drop-down lists by screen position, so it has to be told when
  // the parent moves without a change of size.
  if (auto* c = Impl::controller(*this)) c->NotifyParentWindowPositionChanged();
}

void WebViewHost::set_visible(bool visible) {
  if (auto* c = Impl::controller(*this)) c->put_IsVisible(visible ? TRUE : FALSE);
}

void WebViewHost::move_focus() {
  if (auto* c = Impl::controller(*this)) c->MoveFocus(wv::kMoveFocusProgrammatic);
}

}  // namespace qel::shell::win32
