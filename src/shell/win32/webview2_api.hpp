/*
 * Declares the binary contract through which the host drives an embedded browser: the host calls
 * through abstract COM tables, and results and events come back through handler objects it
 * implements. The export delivers an environment to a completion handler, the environment creates
 * a controller for a parent window, and the controller hands out the web view, where settings,
 * events and navigation are reached. The environment is still needed after that, because it also
 * makes the responses given to intercepted requests. Each table begins with the three IUnknown
 * slots, so a method's position, not its name, decides which runtime function a call reaches.
 */
#pragma once
// The WebView2 COM interfaces the window uses, declared here because the SDK's headers are
// not part of this build. Interface identifiers and method order follow Microsoft's public
// reference for the WebView2 Win32 API (learn.microsoft.com, "WebView2 Win32 C++ Reference":
// ICoreWebView2Environment, ICoreWebView2Controller, ICoreWebView2Controller2,
// ICoreWebView2, ICoreWebView2Settings, the web-resource request interfaces and the handler
// interfaces), release 1.0. Of an interface the client only receives and passes on, just the
// leading methods it calls are declared.
// Slots the client never calls keep their place under a name of the form `unusedN`, so the
// table layout matches the runtime's.
#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

namespace qel::shell::webview2 {

// An `add_` call fills this in and the matching `remove_` call takes it by value, so one token
// must be kept for each registration that is to be undone. It means nothing to a different event's
// `remove_` method.
struct EventRegistrationToken {
  __int64 value;
};

// Alpha comes first in memory and the struct is passed by value, so the field order is part of the
// binary contract: opaque red is {255, 255, 0, 0}, not {255, 0, 0, 255}.
struct Color {
  BYTE A, R, G, B;
};

enum MoveFocusReason { kMoveFocusProgrammatic = 0 };

// {E562E4F0-D7FA-43AC-8D71-C05150499F00}
inline constexpr GUID kIidSettings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// IUnknown takes slots 0 to 2, so `get_IsScriptEnabled` is slot 3 and its setter slot 4.
// Reordering, inserting or dropping a method, or adding a virtual destructor, shifts the later
// slots and makes calls land in the wrong function without a compile error. The struct carries no
// uuid attribute, so interface queries have to use the GUID constant above it.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* enabled) = 0;
  // A changed setting takes effect with the next navigation, so settings meant for the first page
  // are put before `Navigate`.
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* enabled) = 0;
  // While this is off, the page's posted messages do not raise WebMessageReceived, which cuts off
  // the channel that `route_web_message` reads from.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* allowed) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;
};

// {0F99A40C-E962-4207-9E92-E3D542EFF849}
inline constexpr GUID kIidWebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // String results of this kind are allocated for the caller, who frees them with CoTaskMemFree;
  // this also holds for the other LPWSTR outputs the runtime fills in.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // This is the form `route_web_message` expects. An object posted by the page arrives as its JSON
  // text, while a posted string arrives with quotes and escapes around it, so it parses as a
  // string and not as an object, and is dropped there.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string, so it cannot read the object
  // messages.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// Declared ahead because the handlers name the web view as their sender while the web view's own
// methods take those handlers.
struct ICoreWebView2;

enum WebResourceContext { kWebResourceAll = 0 };

// {AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}
struct ICoreWebView2WebResourceResponse : IUnknown {};

// {97055CD4-512C-4264-8B5F-E3F446CEA6A5}
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

// {453E667F-12C7-49D4-BE6D-DDBE7956F57A}
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  // The returned interface carries a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  // Takes an object made by `CreateWebResourceResponse`. If no response is put, the request goes
  // on as usual. No deferral method is declared here, so the response has to be in place before
  // the handler's `Invoke` returns.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

// {AB00B74C-15F1-4646-80E8-E76341D25D71}
inline constexpr GUID kIidWebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  // `sender` and `args` are lent for the duration of the call; a handler that keeps either one
  // must add its own reference. The same holds for the other event handlers.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr GUID kIidWebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) = 0;
  // A server redirect raises the starting event again with this set and with the same navigation
  // id, so a check on the address sees each hop and not only the first one.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  // Read by the runtime once the handler returns, so a navigation must be cancelled inside
  // `Invoke`; the starting event is the point before the load goes ahead.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

// {9ADBE429-F36D-432B-9DDC-F8881FBD76E3}; also the handler of frame navigations.
inline constexpr GUID kIidNavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  // Top-level and frame navigations arrive with the same signature and the same sender, so an
  // object registered for both cannot tell them apart from the parameters' types. Separate
  // objects, or a flag in each, keep the two rules distinct.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// {76ECEACB-0462-4D94-AC83-423A6793775E}
inline constexpr GUID kIidWebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// Slots count from 3 after IUnknown, so `Navigate` is slot 5. The number in an `unusedN` name is
// only a label: `unused3` is slot 9. To start using such a slot, replace its declaration in place
// with the real name and parameters; adding a line beside it would move everything below.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Only starts the load; success here does not mean the page arrived. Handlers and start-up
  // scripts that must cover the first page are registered before this call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
  // ContentLoading, SourceChanged, HistoryChanged, NavigationCompleted, then (after
  // FrameNavigationStarting) FrameNavigationCompleted, ScriptDialogOpening,
  // PermissionRequested, ProcessFailed: add and remove each.
  virtual HRESULT STDMETHODCALLTYPE unused3() = 0;
  // Placeholders take no parameters, so calling one would enter the runtime's function without the
  // arguments it reads.
  virtual HRESULT STDMETHODCALLTYPE unused4() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused5() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused6() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused7() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused8() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused10() = 0;
  // Eight placeholders, for four events with add and remove, fill slots 9 to 16, which puts this
  // method in slot 17. Navigations inside frames are reported here and not by
  // `add_NavigationStarting`, so a rule for both needs both registrations.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
  // The labels skip 11 and 12, where the two frame methods above are declared for real. This one
  // is slot 19, and the run ends with `unused20` in slot 26.
  virtual HRESULT STDMETHODCALLTYPE unused13() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused14() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused15() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused16() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused17() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused18() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused19() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused20() = 0;
  // The script runs in each later document before the page's own scripts; a document already
  // loaded is not affected. Registration is asynchronous, and its id, needed for removal, reaches
  // the completion handler and not the caller.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // The handler is typed only as IUnknown, so the compiler accepts any COM object. One that does
  // not implement the matching completion interface would show up only at run time.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The text must be valid JSON, and the page receives the parsed value. The output of
  // `web_reply_message` fits here: id 7 with reply `true` is posted as {"id":7,"reply":true} and
  // arrives as an object.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  // The page receives plain text, so a reply sent this way would have to be parsed by the page
  // first.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // Slot 34. Messages posted before a handler is registered are not delivered to it later, so this
  // comes before the first navigation.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
  // CallDevToolsProtocolMethod, BrowserProcessId, CanGoBack, CanGoForward, GoBack, GoForward,
  // GetDevToolsProtocolEventReceiver, Stop, NewWindowRequested (add, remove),
  // DocumentTitleChanged (add, remove), DocumentTitle, AddHostObjectToScript,
  // RemoveHostObjectFromScript, OpenDevToolsWindow, ContainsFullScreenElementChanged (add,
  // remove), ContainsFullScreenElement.
  virtual HRESULT STDMETHODCALLTYPE unused21() = 0;
  // The run from `unused21` to `unused39` is 19 slots, 36 to 54. Getters without a setter take one
  // slot and events take two, which is how the list above adds up to 19.
  virtual HRESULT STDMETHODCALLTYPE unused22() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused23() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused24() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused25() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused26() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused27() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused28() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused29() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused30() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused31() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused32() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused33() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused34() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused35() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused36() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused37() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused38() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused39() = 0;
  // Slot 55, right after the placeholders. Registering the handler is not enough: the event is
  // raised only for requests that match a filter added below.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) = 0;
  // The pattern may contain the wildcards * and ?, and the request must match both the address and
  // the context. Removal has to name the same pair again.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
};

// {4D00C0D1-9434-4EB6-8078-8697A560334F}
inline constexpr GUID kIidController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// The controller is the web view's presence in its parent window: place, visibility, focus and
// lifetime. Page content is reached through `get_CoreWebView2`, the last slot, number 25.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  // This is separate from the parent window's own state; hiding or minimising the parent does not
  // change it.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle lies in the parent's client area, in physical pixels by default, and does not
  // follow the parent's size. Each resize needs a new call: for a client area of 1200 by 800, {0,
  // 0, 1200, 800} fills it.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  // Giving the parent window the focus does not pass it on to the page; this call does.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // The runtime places popups and similar windows on the screen itself, so it must be told when
  // the parent moves although the bounds stay the same.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Ends the web view and its link to the parent window. Later calls on the controller or its web
  // view fail, so anything still wanted from them comes first.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// {C979903E-D4CA-4228-92EB-47EE3FA96EAB}: the transparent background.
inline constexpr GUID kIidController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// Extends the controller's table, so these two methods take slots 26 and 27. Get it by querying
// the controller for `kIidController2`, not by a cast: an older runtime may not implement it, and
// the query then fails cleanly.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  // Alpha is either 0 or 255; values between are refused. With 0, whatever lies behind the web
  // view shows where the page paints nothing.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr GUID kIidCreateControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Check `result` before touching `controller`, which is null on failure. The pointer is lent for
  // this call, so the host must add a reference to keep the controller after returning.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

// {B96D755E-0319-4E92-A296-23436F46A1FC}
inline constexpr GUID kIidEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
struct ICoreWebView2Environment : IUnknown {
  // Returns before the controller exists. The outcome arrives through the handler on the calling
  // thread, which must keep pumping messages; blocking it while waiting would keep the completion
  // from arriving.
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // The body is a stream and `headers` is one string with a line per header. The result goes to
  // `put_Response`, and the caller releases its own reference afterwards.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown* handler,
                                                                   EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) = 0;
};

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr GUID kIidCreateEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The first asynchronous step; as with the controller, test `result` first and add a reference
  // to keep `environment`.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

// {2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}: what the host asks of the environment it creates.
inline constexpr GUID kIidEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// Here the roles are reversed: the host implements the object and the runtime calls the getters,
// so the host's table must have this exact order too.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // Because the runtime frees the string it gets, an implementation must return a fresh
  // CoTaskMemAlloc copy and not a pointer to its own buffer or a literal. This applies to each
  // string getter in this interface.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// The export of the runtime's own client library (kRuntimeClientLibraryPath inside a version
// folder) that the environment is created from. Its name is the one the library's export table
// shows; its parameters are not publicly documented. The public re-implementations of
// Microsoft's loader all call it with the same five arguments, declared below: a flag they all
// set to TRUE (the loaders name it differently, and none of them ever passes FALSE, so the
// runtime is only known to work with TRUE), the kind of runtime (0: an installed one, 1: a
// fixed-version folder), the user data folder, the options and the completion handler.
inline constexpr const char* kRuntimeClientExport = "CreateWebViewEnvironmentWithOptionsInternal";
// Typed BOOL, like the export's first parameter.
inline constexpr BOOL kLoaderCallFlag = TRUE;

}  // namespace qel::shell::webview2

// The export, declared once: the client looks it up by the name above, and the stand-in
// runtime defines it against this declaration, so the two cannot drift apart.
extern "C" HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL loader_flag, int runtime_kind, LPCWSTR user_data_folder,
    qel::shell::webview2::ICoreWebView2EnvironmentOptions* options,
    qel::shell::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

namespace qel::shell::webview2 {
using CreateEnvironmentInternal = decltype(&::CreateWebViewEnvironmentWithOptionsInternal);
}  // namespace qel::shell::webview2
