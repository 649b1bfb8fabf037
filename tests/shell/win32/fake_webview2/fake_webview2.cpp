// A stand-in WebView2 runtime for the tests: the runtime's client library, playing the
// runtime's side of the interfaces the window declares. It creates the environment, the
// controller and the view; it asks for the pages through WebResourceRequested as a browser
// would and hands the answers over; it posts web messages as the pages do; and it records
// everything the client does to it. A test talks to it over two named pipes whose common
// name it passes in QEL_FAKE_WEBVIEW2_PIPE: "<name>-records" carries one JSON record per
// line to the test, "<name>-commands" one JSON command per line from it:
//   {"do":"fetch","uri":...}                    ask for a resource as the page would
//   {"do":"message","json":...,"source":...}    post a web message (source: the page's address);
//                                               "message-handled" is recorded once the client's
//                                               handler has returned
//   {"do":"navigate","uri":...,"frame":...}     a navigation starts in the top frame ("top") or
//                                               in another frame ("other"); the client's
//                                               handlers decide, as a browser asks them
// COM calls into the client happen on the thread that created the environment, as the
// runtime's do.
#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/win32/com_object.hpp"
#include "shell/win32/webview2_api.hpp"

namespace {

namespace wv = qel::shell::webview2;
using nlohmann::json;

// UTF-16 to UTF-8, with null giving an empty string. The length -1 makes n count the terminator,
// so "ab" gives n = 3 and a string of 2; the second call's terminator lands on the string's own.
// An empty text has n = 1 and needs no second call.
std::string narrow(const wchar_t* w) {
  if (!w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}
// The way back from narrow(), with the same sizing. It reads up to the first zero byte, so text
// with an embedded zero is cut there.
std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}
// COM getters hand out text that the caller frees with CoTaskMemFree, so the copy must come from
// CoTaskMemAlloc and not from new. The + 1 carries the terminator along. Null when the allocation
// fails.
LPWSTR co_text(const std::string& s) {
  const std::wstring w = wide(s);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
  return out;
}
// Bodies may hold bytes that are not UTF-8, which a JSON string cannot carry, so they travel as
// two lowercase digits a byte: 0xEF becomes "ef". The loop variable is unsigned because a signed
// byte from 0x80 up would shift to a negative index.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The pipes to the test.
class Channel {
 public:
  // Runs before the command thread starts, so the handles are set without the lock. The records
  // pipe is connected first, then the commands pipe.
  void open(const std::wstring& base) {
    records_ = connect(base + L"-records", GENERIC_WRITE);
    commands_ = connect(base + L"-commands", GENERIC_READ);
  }
  // Called from the client's calls and from the runtime's steps. The dump is compact and escapes
  // line breaks inside strings, so the newline added here is the only one and ends the record.
  // Invalid UTF-8 is replaced, where the default handler would throw.
  void record(const json& r) {
    const std::string line = r.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Keeps two threads from mixing their lines; the text is built before the lock is taken.
    std::lock_guard lock(mutex_);
    // Without a pipe the record is dropped and the caller carries on.
    if (records_ == INVALID_HANDLE_VALUE) return;
    DWORD put = 0;
    WriteFile(records_, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  }
  // Blocks for the next command line; false once the test closed its end.
  bool next(std::string& line) {
    // The buffer is searched before the pipe is read, because one read may bring several commands
    // or part of one. After reading "a\nb", this call returns "a" and "b" waits for its newline.
    // An unfinished last line is lost when the pipe closes.
    for (;;) {
      if (auto cut = buffer_.find('\n'); cut != std::string::npos) {
        line = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        return true;
      }
      char buf[4096];
      DWORD got = 0;
      if (commands_ == INVALID_HANDLE_VALUE || !ReadFile(commands_, buf, sizeof buf, &got, nullptr) || got == 0)
        return false;
      buffer_.append(buf, got);
    }
  }

 private:
  // Opens the client end of a pipe, trying up to 600 times, since the pipe may have no free
  // instance yet. When all tries fail the invalid handle is returned, which record() and next()
  // both check for.
  static HANDLE connect(const std::wstring& name, DWORD access) {
    for (int i = 0; i < 600; ++i) {
      HANDLE h = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) return h;
      WaitNamedPipeW(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
  }
  // Guards writes to records_ only. The buffer needs no lock, as the command thread alone calls
  // next().
  std::mutex mutex_;
  HANDLE records_ = INVALID_HANDLE_VALUE;
  HANDLE commands_ = INVALID_HANDLE_VALUE;
  std::string buffer_;
};
Channel g_channel;

// Steps run on the runtime's thread (the one that created the environment): each travels as
// the message's parameter to a window of that thread.
class Runner {
 public:
  // Must run on the thread that is to be the runtime's: Windows calls a window's procedure on the
  // thread that created it, and only while that thread pumps messages. HWND_MESSAGE makes a window
  // that is never shown and gets no broadcasts.
  void start() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QelFakeWebView2Runner";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }
  // Usable from other threads once start() has made the window. The step never runs inside this
  // call, even on the runtime's own thread; it waits for the message loop. The heap copy belongs
  // to the message until proc() takes it.
  void post(std::function<void()> step) {
    PostMessageW(window_, WM_APP, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(step))));
  }

 private:
  // Takes ownership back from the message's parameter, so the step and all it captured are freed
  // after it has run. Other messages, such as those sent while the window is being created, go to
  // the default procedure and carry no step.
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_APP) return DefWindowProcW(hwnd, msg, wp, lp);
    std::unique_ptr<std::function<void()>> step(reinterpret_cast<std::function<void()>*>(lp));
    (*step)();
    return 0;
  }
  HWND window_ = nullptr;
};
Runner g_runner;

// Reference-counted base of the objects below. The code here treats a fresh object as holding one
// reference, which its creator gives up with Release() or passes to the caller.
template <class Base>
using Object = qel::shell::win32::ComObject<Base>;

// The interfaces have pure virtual methods the tests do not use. Each needs an override or the
// class could not be instantiated; n picks the placeholder, so UNUSED_SLOT(3) overrides unused3.
#define UNUSED_SLOT(n) \
  HRESULT STDMETHODCALLTYPE unused##n() override { return E_NOTIMPL; }

// Plain holder for the client's answer: CreateWebResourceResponse fills it and WebView::fetch
// reads the fields directly.
class Response final : public Object<wv::ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string reason, headers, body;
};

// The request half of a resource event. Its method is GET whatever the address.
class Request final : public Object<wv::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    uri_ = narrow(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_text("GET");
    return S_OK;
  }

 private:
  std::string uri_;
};

// Carries one request to the client's handler and the answer back. It owns the request and, once
// set, one reference to the response; both go with it.
class RequestArgs final : public Object<wv::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit RequestArgs(std::string uri) : request_(new Request(std::move(uri))) {}
  ~RequestArgs() override {
    request_->Release();
    if (response_) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(wv::ICoreWebView2WebResourceRequest** request) override {
    // A COM out pointer carries a reference of its own, which the client releases; without this
    // the client's Release() would take the one the destructor needs.
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(wv::ICoreWebView2WebResourceResponse** response) override {
    // Before an answer is set this hands out null and still succeeds.
    if (response_) response_->AddRef();
    *response = response_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv::ICoreWebView2WebResourceResponse* response) override {
    // The new response is counted before the old one is released, so that setting the same object
    // twice cannot destroy it in between. Null clears the answer.
    if (response) response->AddRef();
    if (response_) response_->Release();
    response_ = response;
    return S_OK;
  }
  // A borrowed pointer, good only while these arguments live. The cast relies on the client
  // answering with an object from CreateWebResourceResponse; null stays null.
  Response* response() const { return static_cast<Response*>(response_); }

 private:
  Request* request_;
  wv::ICoreWebView2WebResourceResponse* response_ = nullptr;
};

// One web message with the address it comes from. The text is handed over as JSON just as the test
// wrote it, without a check that it parses.
class MessageArgs final : public Object<wv::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string text) : source_(std::move(source)), json_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* text) override {
    *text = co_text(json_);
    return S_OK;
  }
  // Messages here count as JSON and not as plain strings, so this fails and leaves the out pointer
  // null for a caller that frees it regardless.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = nullptr;
    return E_INVALIDARG;
  }

 private:
  std::string source_, json_;
};

// One object is shared by all handlers of a navigation, so the cancel flag holds what the last
// put_Cancel left: a later handler could set it back to FALSE. WebView::navigate reads it after
// the last handler.
class NavigationArgs final : public Object<wv::ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) override {
    *user_initiated = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
    *redirected = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) override {
    *headers = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::string uri_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

// The view's switches. They are stored and reported but change nothing in how the fake behaves:
// messages are delivered even with IsWebMessageEnabled off.
class Settings final : public Object<wv::ICoreWebView2Settings> {
 public:
  Settings() : ComObject({wv::kIidSettings}) {}
// Makes the getter, the setter and the field for one switch. The setter also records the name and
// value, and it does so even when the value stays the same; a switch the client never sets leaves
// no record.
#define SETTING(name, initial)                                                       \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override {                           \
    *v = name##_;                                                                    \
    return S_OK;                                                                     \
  }                                                                                  \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {                            \
    name##_ = v;                                                                     \
    g_channel.record({{"kind", "setting"}, {"name", #name}, {"value", v != FALSE}}); \
    return S_OK;                                                                     \
  }                                                                                  \
  BOOL name##_ = initial;
  // All start as TRUE, so a record with value false shows that the client turned that one off.
  SETTING(IsScriptEnabled, TRUE)
  SETTING(IsWebMessageEnabled, TRUE)
  SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  SETTING(IsStatusBarEnabled, TRUE)
  SETTING(AreDevToolsEnabled, TRUE)
  SETTING(AreDefaultContextMenusEnabled, TRUE)
  SETTING(AreHostObjectsAllowed, TRUE)
  SETTING(IsZoomControlEnabled, TRUE)
  SETTING(IsBuiltInErrorPageEnabled, TRUE)
#undef SETTING
};

// "https://host/*": the filters the client registers end in one wildcard at most.
bool filter_matches(const std::string& filter, const std::string& uri) {
  if (!filter.empty() && filter.back() == '*')
    return uri.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0;
  return uri == filter;
}

// The page's side of the view. It keeps the client's handlers and filters, and the test's commands
// drive it through fetch(), navigate() and message(), which call those handlers on the runtime's
// thread. It holds one reference to each handler until it is destroyed, since none can be removed.
class WebView final : public Object<wv::ICoreWebView2> {
 public:
  WebView() : ComObject({wv::kIidWebView}) {}
  ~WebView() override {
    for (auto* handler : top_navigations_) handler->Release();
    for (auto* handler : frame_navigations_) handler->Release();
    if (messages_) messages_->Release();
    if (resources_) resources_->Release();
    settings_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** settings) override {
    settings_->AddRef();
    *settings = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = co_text(source_);
    return S_OK;
  }
  // As a browser: the client's navigation handlers have their say first; the document is
  // asked for only when none of them cancelled.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Copied now, because the step runs after this call has returned and the caller's string may
    // be gone by then.
    const std::string to = narrow(uri);
    g_channel.record({{"kind", "navigate"}, {"uri", to}});
    // Keeps the view alive until the step has run, should the client release it meanwhile. The
    // step's last act gives this reference back.
    AddRef();
    // Posted so that the client's handlers are not called from inside its own Navigate(). The
    // "navigate" record therefore comes before "navigation-starting".
    g_runner.post([this, to] {
      navigate(to, true);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* handler,
                                                   wv::EventRegistrationToken* token) override {
    return hold_navigation_handler(top_navigations_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  // clang-format off
  UNUSED_SLOT(3) UNUSED_SLOT(4) UNUSED_SLOT(5) UNUSED_SLOT(6) UNUSED_SLOT(7)
  UNUSED_SLOT(8) UNUSED_SLOT(9) UNUSED_SLOT(10)
  // clang-format on
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* handler,
                                                        wv::EventRegistrationToken* token) override {
    return hold_navigation_handler(frame_navigations_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  // clang-format off
  UNUSED_SLOT(13) UNUSED_SLOT(14)
  UNUSED_SLOT(15) UNUSED_SLOT(16) UNUSED_SLOT(17) UNUSED_SLOT(18) UNUSED_SLOT(19) UNUSED_SLOT(20)
  // clang-format on
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) override {
    // Only the script's length in UTF-8 bytes is recorded, not its text.
    g_channel.record({{"kind", "document-script"}, {"bytes", narrow(script).size()}});
    // Completion handlers are never called, so passing one is refused rather than leaving the
    // client waiting. The record above is written either way.
    return handler ? E_NOTIMPL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) override {
    g_channel.record({{"kind", "execute"}, {"script", narrow(script)}});
    return handler ? E_NOTIMPL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  // The client's message to the page ends here as a record; no page receives it.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    g_channel.record({{"kind", "post"}, {"json", narrow(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    g_channel.record({{"kind", "post-string"}, {"text", narrow(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   wv::EventRegistrationToken* token) override {
    if (messages_) return E_NOTIMPL;  // one listener is all the client needs
    // The reference taken here is given back by the destructor.
    handler->AddRef();
    messages_ = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  // clang-format off
  UNUSED_SLOT(21) UNUSED_SLOT(22) UNUSED_SLOT(23) UNUSED_SLOT(24) UNUSED_SLOT(25) UNUSED_SLOT(26) UNUSED_SLOT(27)
  UNUSED_SLOT(28) UNUSED_SLOT(29) UNUSED_SLOT(30) UNUSED_SLOT(31) UNUSED_SLOT(32) UNUSED_SLOT(33) UNUSED_SLOT(34)
  UNUSED_SLOT(35) UNUSED_SLOT(36) UNUSED_SLOT(37) UNUSED_SLOT(38) UNUSED_SLOT(39)
  // clang-format on
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv::ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     wv::EventRegistrationToken* token) override {
    // A second listener is refused, so fetch() has one handler to ask.
    if (resources_) return E_NOTIMPL;
    handler->AddRef();
    resources_ = handler;
    token->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, wv::WebResourceContext context) override {
    // Filters add up and are never removed. The context is recorded but plays no part in matching.
    filters_.push_back(narrow(uri));
    g_channel.record({{"kind", "filter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, wv::WebResourceContext) override {
    return E_NOTIMPL;
  }

  // What the page gets for `uri`: the client's answer when a filter covers it.
  void fetch(const std::string& uri) {
    // Ends in one record with one of three outcomes: "network" when no filter matches or no
    // handler is set, "answered" with the response's fields, or "unanswered" when the handler set
    // none.
    json r{{"kind", "response"}, {"uri", uri}};
    bool filtered = false;
    // One matching filter is enough, and overlapping filters still cause a single request.
    for (const std::string& f : filters_) filtered = filtered || filter_matches(f, uri);
    if (!filtered || !resources_) {
      r["outcome"] = "network";  // a real browser would go to the network
      g_channel.record(r);
      return;
    }
    auto* args = new RequestArgs(uri);
    // The answer is looked for as soon as the handler returns, so the client has to set it from
    // inside the handler.
    const HRESULT hr = resources_->Invoke(this, args);
    // Read before the arguments are released, as they may hold the last reference to the response.
    if (Response* answer = args->response()) {
      r["outcome"] = "answered";
      r["status"] = answer->status;
      r["reason"] = answer->reason;
      r["headers"] = answer->headers;
      r["body"] = hex(answer->body);
    } else {
      r["outcome"] = "unanswered";
    }
    // Recorded for both answered and unanswered requests, so a test can tell a handler that failed
    // from one that chose not to answer.
    r["hr"] = static_cast<long>(hr);
    args->Release();
    g_channel.record(r);
  }
  // A navigation of the top frame or of another frame: the handlers registered for that kind
  // are asked in turn; an allowed top-frame navigation loads its document.
  void navigate(const std::string& uri, bool top_frame) {
    // The two kinds are kept apart: a navigation in another frame does not reach the top frame's
    // handlers.
    const auto& handlers = top_frame ? top_navigations_ : frame_navigations_;
    auto* args = new NavigationArgs(uri, ++navigation_id_);
    // A cancel does not stop the round; the remaining handlers are still called, and the flag is
    // read once all are done.
    for (auto* handler : handlers) handler->Invoke(this, args);
    const bool cancelled = args->cancelled();
    args->Release();
    // Written whether or not the navigation was cancelled. The number of handlers lets a test tell
    // "allowed" from "nobody was asked".
    g_channel.record({{"kind", "navigation-starting"},
                      {"uri", uri},
                      {"frame", top_frame ? "top" : "other"},
                      {"handlers", handlers.size()},
                      {"cancelled", cancelled}});
    // A cancelled navigation leaves the current address as it was. Other frames stop here too:
    // their documents are not fetched.
    if (cancelled || !top_frame) return;
    // Set before the fetch, so a handler that asks get_Source during the document's request sees
    // the new address.
    source_ = uri;
    fetch(uri);
  }
  void message(const std::string& text, const std::string& source) {
    // Without a listener the message is lost, not kept for one added later.
    if (!messages_) {
      g_channel.record({{"kind", "message-dropped"}});
      return;
    }
    // With no source given, the message comes from the page now loaded. Naming another lets a test
    // play a page of a different origin.
    auto* args = new MessageArgs(source.empty() ? source_ : source, text);
    messages_->Invoke(this, args);
    args->Release();
    // What the client posted before this record, it posted from inside its handler.
    g_channel.record({{"kind", "message-handled"}});
  }

 private:
  // The token is worked out after the push from both lists together, so it is unique across them:
  // the first handler gets 101 and the next 102, whichever list each is in. These cannot meet the
  // fixed tokens 1 and 2 of the other two events.
  HRESULT hold_navigation_handler(std::vector<wv::ICoreWebView2NavigationStartingEventHandler*>& kind,
                                  wv::ICoreWebView2NavigationStartingEventHandler* handler,
                                  wv::EventRegistrationToken* token) {
    handler->AddRef();
    kind.push_back(handler);
    token->value = static_cast<std::int64_t>(100 + top_navigations_.size() + frame_navigations_.size());
    return S_OK;
  }

  // The view's own reference; get_Settings adds one for each caller.
  Settings* settings_ = new Settings();
  std::string source_;
  std::vector<std::string> filters_;
  std::vector<wv::ICoreWebView2NavigationStartingEventHandler*> top_navigations_;
  std::vector<wv::ICoreWebView2NavigationStartingEventHandler*> frame_navigations_;
  // Raised before use, so the first navigation has the id 1. Both kinds of frame share the count.
  UINT64 navigation_id_ = 0;
  wv::ICoreWebView2WebMessageReceivedEventHandler* messages_ = nullptr;
  wv::ICoreWebView2WebResourceRequestedEventHandler* resources_ = nullptr;
};

// Borrowed, without a reference: the Controller sets it when made and clears it when destroyed.
// Null means there is no view to command.
WebView* g_view = nullptr;  // the one view, for the test's commands

// Owns the view and answers for its place in the parent window. Size, visibility, focus and colour
// are stored or recorded only; nothing is drawn.
class Controller final : public Object<wv::ICoreWebView2Controller2> {
 public:
  explicit Controller(HWND parent) : ComObject({wv::kIidController, wv::kIidController2}), parent_(parent) {
    // view_ already exists here, since its member initializer runs before the constructor's body.
    g_view = view_;
  }
  ~Controller() override {
    // A newer controller may have put its own view here, and that one must stay. The client can
    // still hold the view after this, but commands no longer reach it.
    if (g_view == view_) g_view = nullptr;
    view_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    g_channel.record({{"kind", "visible"}, {"value", v != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* b) override {
    *b = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT b) override {
    bounds_ = b;
    g_channel.record({{"kind", "bounds"}, {"left", b.left}, {"top", b.top}, {"right", b.right}, {"bottom", b.bottom}});
    return S_OK;
  }
  // The zoom is fixed: it reads as 1.0 and setting it is not implemented.
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* f) override {
    *f = 1.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, wv::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv::MoveFocusReason reason) override {
    g_channel.record({{"kind", "focus"}, {"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, wv::EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, wv::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, wv::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, wv::EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(wv::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    g_channel.record({{"kind", "parent-moved"}});
    return S_OK;
  }
  // Only records the call. The view stays open to commands until the last reference to the
  // controller is released.
  HRESULT STDMETHODCALLTYPE Close() override {
    g_channel.record({{"kind", "closed"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** webview) override {
    view_->AddRef();
    *webview = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(wv::Color* c) override {
    *c = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::Color c) override {
    background_ = c;
    g_channel.record({{"kind", "background"}, {"a", c.A}, {"r", c.R}, {"g", c.G}, {"b", c.B}});
    return S_OK;
  }

 private:
  HWND parent_;
  WebView* view_ = new WebView();
  BOOL visible_ = TRUE;
  RECT bounds_{};
  // Opaque white until the client sets another colour.
  wv::Color background_{255, 255, 255, 255};
};

UINT dpi_of(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  // Looked up once at run time, because not every Windows version exports GetDpiForWindow and
  // linking to it would keep the library from loading there. The cast through void* avoids a
  // warning about unlike function types.
  static const auto get_dpi = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  // 0 stands for "not known"; it is recorded as it is.
  return get_dpi ? get_dpi(window) : 0;
}

// What the client gets first, and its source of controllers and of responses to resource requests.
class Environment final : public Object<wv::ICoreWebView2Environment> {
 public:
  Environment() : ComObject({wv::kIidEnvironment}) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // A bad window or a missing handler is refused at once, and the handler is not called.
    if (!IsWindow(parent) || !handler) return E_INVALIDARG;
    // Held for the step, which runs after this call has returned and then gives it back.
    handler->AddRef();
    g_runner.post([parent, handler] {
      // Size and DPI are taken when the step runs, just before the controller is made, so they
      // show the window as it is then and not as it was at the call.
      RECT client{};
      GetClientRect(parent, &client);
      g_channel.record({{"kind", "controller"},
                        {"dpi", dpi_of(parent)},
                        {"width", client.right - client.left},
                        {"height", client.bottom - client.top}});
      auto* controller = new Controller(parent);
      // The client must add its own reference to keep the controller. If it does not, the
      // Release() below destroys it, and the view goes out of the test's reach with it.
      handler->Invoke(S_OK, controller);
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      wv::ICoreWebView2WebResourceResponse** response) override {
    // The first reference passes to the caller through the out pointer, so there is no Release()
    // here.
    auto* r = new Response();
    r->status = status;
    r->reason = narrow(reason);
    r->headers = narrow(headers);
    if (content) {
      LARGE_INTEGER zero{};
      // A client that has just written the stream may leave it positioned at the end, where
      // reading would give an empty body. Null content skips all this and also means an empty
      // body.
      content->Seek(zero, STREAM_SEEK_SET, nullptr);
      char buf[8192];
      // Reads on until nothing more comes: 20000 bytes arrive as 8192, 8192 and 3616. A read error
      // ends the body there without failing the call.
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) r->body.append(buf, got);
    }
    *response = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    *version = co_text("120.0.2210.91");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, wv::EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(wv::EventRegistrationToken) override { return E_NOTIMPL; }
};

// Takes the getter as a member pointer, so one function serves each text option. Missing options
// and a failing getter both give an empty string, which a record cannot tell from an option set to
// empty.
std::string option_text(wv::ICoreWebView2EnvironmentOptions* options,
                        HRESULT (STDMETHODCALLTYPE wv::ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
  LPWSTR value = nullptr;
  if (!options || FAILED((options->*get)(&value))) return {};
  std::string out = narrow(value);
  // The getter's text was allocated for the caller, who must free it.
  CoTaskMemFree(value);
  return out;
}

// The test's commands, read on a thread of their own and carried out on the runtime's thread.
void serve_commands() {
  std::string line;
  // Ends, and the thread with it, when the pipe closes or was never opened.
  while (g_channel.next(line)) {
    // With exceptions off, text that does not parse gives a discarded value. That is no object, so
    // the line is skipped and the next one read.
    json command = json::parse(line, nullptr, false);
    if (!command.is_object()) continue;
    // The command is copied into the step, as this loop moves on at once. Posted messages keep
    // their order, so commands are carried out as they were sent.
    g_runner.post([command] {
      // Checked in the step and not before posting, because controllers come and go on the
      // runtime's thread.
      if (!g_view) {
        g_channel.record({{"kind", "no-view"}});
        return;
      }
      // Unknown commands do nothing and leave no record. Missing members get defaults: a navigate
      // without "frame" is one of the top frame. The "json" member has to be a string holding the
      // JSON text, not a nested object.
      const std::string what = command.value("do", "");
      if (what == "fetch") g_view->fetch(command.value("uri", ""));
      else if (what == "message") g_view->message(command.value("json", ""), command.value("source", ""));
      else if (what == "navigate") g_view->navigate(command.value("uri", ""), command.value("frame", "top") == "top");
    });
  }
}

}  // namespace

// The runtime's export as the client declares it (webview2_api.hpp): a different argument list
// would not compile.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL loader_flag, int runtime_kind, LPCWSTR user_data_folder, wv::ICoreWebView2EnvironmentOptions* options,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Without a handler there is no way to deliver the environment, so nothing is started or
  // recorded.
  if (!handler) return E_POINTER;
  static std::once_flag once;
  // The first caller's thread becomes the runtime's for the life of the process; later calls from
  // other threads still have their steps run there. The order matters: the command thread comes
  // last because it needs both the window to post to and the open pipe.
  std::call_once(once, [] {
    g_runner.start();
    wchar_t base[256];
    const DWORD n = GetEnvironmentVariableW(L"QEL_FAKE_WEBVIEW2_PIPE", base, 256);
    // 0 means the variable is not set, and 256 or more that it did not fit the buffer. In both
    // cases the fake runs without records or commands.
    if (n > 0 && n < 256) g_channel.open(base);
    // Detached, since the thread spends its time blocked in a pipe read and nothing here could
    // wake it to join.
    std::thread(serve_commands).detach();
  });
  // The options are read during the call, while the caller's pointer is sure to be valid; the step
  // below does not touch them.
  g_channel.record(
      {{"kind", "environment"},
       {"loaderFlag", static_cast<int>(loader_flag)},
       {"runtimeKind", runtime_kind},
       {"userDataFolder", narrow(user_data_folder)},
       {"arguments", option_text(options, &wv::ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments)},
       {"targetVersion",
        option_text(options, &wv::ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion)}});
  handler->AddRef();
  // The handler is called only after this function has returned, and only once the thread pumps
  // messages. A client that waited for it without a message loop would wait for ever.
  g_runner.post([handler] {
    auto* env = new Environment();
    handler->Invoke(S_OK, env);
    // As with the controller, the client keeps the environment only by adding a reference during
    // Invoke().
    env->Release();
    handler->Release();
  });
  return S_OK;
}
