// The real client, qel-download-station.exe, under Wine with the stand-in WebView2 runtime
// installed where the client looks for one: its whole window path runs against the
// runtime's side of the interfaces (pages served on the page origin, calls and answers,
// events, the reveal, the tray, the quit), and a missing or broken runtime is explained.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "core/app_dirs.hpp"
#include "main/activation.hpp"
#include "main/startup.hpp"
#include "platform/known_folders.hpp"
#include "platform/win32/win32_util.hpp"
#include "shell/win32/standin_runtime.hpp"
#include "shell/win32/support.hpp"
#include "shell/win32/win32_shell.hpp"

namespace qel::shell::win32 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::win32::narrow;

constexpr const wchar_t* kVersion = L"120.0.2210.91";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class StandInRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::remove_runtime_keys();
    root_ = fs::temp_directory_path() / ("qel-fake-webview2-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove(app_data_dir() / kActivationFileName, ec);
    library_ = testing::beside_test_program(L"fake_webview2.dll");
    ASSERT_TRUE(fs::exists(library_));
  }
  void TearDown() override {
    if (run_.started && WaitForSingleObject(run_.process.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(run_.process.hProcess, 99);
      WaitForSingleObject(run_.process.hProcess, 30000);
    }
    pipes_.reset();
    SetEnvironmentVariableW(L"QEL_FAKE_WEBVIEW2_PIPE", nullptr);
    testing::remove_runtime_keys();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path install(const std::wstring& version) {
    const fs::path location = root_ / "Application";
    EXPECT_TRUE(testing::place_client_library(location / version, library_));
    EXPECT_TRUE(testing::register_runtime(HKEY_LOCAL_MACHINE, testing::kMachineEdgeUpdate, version, location));
    return location;
  }

  void start_client() {
    pipes_ = std::make_unique<testing::StandInPipes>();
    SetEnvironmentVariableW(L"QEL_FAKE_WEBVIEW2_PIPE", pipes_->name().c_str());
    testing::start_program(testing::beside_test_program(L"qel-download-station.exe"), run_);
    ASSERT_TRUE(run_.started);
  }

  // A page call as the pages post it; the answer the client posts back ({"ok",...,"after"}).
  void post_call(std::int64_t id, const std::string& command, const json& args = json::object(),
                 const std::string& source = {}) {
    json message{{"kind", "invoke"}, {"id", id}, {"call", json{{"cmd", command}, {"args", args}}.dump()}};
    json order{{"do", "message"}, {"json", message.dump()}};
    if (!source.empty()) order["source"] = source;
    EXPECT_TRUE(pipes_->send(order));
  }
  json call(std::int64_t id, const std::string& command, const json& args = json::object(),
            const std::string& source = {}) {
    post_call(id, command, args, source);
    auto answer = pipes_->wait_for([id](const json& r) {
      if (r.value("kind", "") != "post") return false;
      const json m = json::parse(r.value("json", ""), nullptr, false);
      return m.is_object() && m.value("id", std::int64_t{-1}) == id;
    });
    if (!answer) {
      ADD_FAILURE() << "no answer to " << command;
      return json();
    }
    return json::parse(answer->value("json", ""))["reply"];
  }

  json fetch(const std::string& uri) {
    EXPECT_TRUE(pipes_->send({{"do", "fetch"}, {"uri", uri}}));
    auto r = pipes_->wait_for(
        [&](const json& rec) { return rec.value("kind", "") == "response" && rec.value("uri", "") == uri; });
    return r ? *r : json();
  }

  DWORD wait_exit(DWORD ms = 60000) {
    if (WaitForSingleObject(run_.process.hProcess, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    GetExitCodeProcess(run_.process.hProcess, &code);
    return code;
  }

  fs::path root_, library_;
  std::unique_ptr<testing::StandInPipes> pipes_;
  testing::StartedProgram run_;
};

TEST_F(StandInRuntimeTest, TheClientShowsItsPagesAnswersThemAndQuits) {
  install(kVersion);
  start_client();

  // The environment: called as the loaders call it, with the browser arguments start-up set
  // and the client's own user data folder among the local (not roaming) application data.
  auto env = pipes_->wait_kind("environment");
  ASSERT_TRUE(env) << "the runtime's client library was never called";
  EXPECT_EQ(env->value("loaderFlag", 0), 1);
  EXPECT_EQ(env->value("arguments", ""), kWebviewArgs);
  EXPECT_EQ(env->value("targetVersion", ""), kMinimumRuntimeVersion);
  EXPECT_EQ(env->value("runtimeKind", -1), static_cast<int>(RuntimeKind::Installed));
  const auto local = platform::local_app_data_dir();
  ASSERT_TRUE(local);
  EXPECT_EQ(fs::path(platform::win32::wide(env->value("userDataFolder", ""))), *local / kDataFolderName / "webview");

  // The start page, asked for on the page origin, comes from the embedded table byte for byte.
  auto nav = pipes_->wait_kind("navigate");
  ASSERT_TRUE(nav);
  EXPECT_EQ(nav->value("uri", ""), start_url());
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx) << ctx.error();
  auto page = pipes_->wait_for(
      [](const json& r) { return r.value("kind", "") == "response" && r.value("uri", "") == start_url(); });
  ASSERT_TRUE(page);
  const PageResponse want = serve_page(*ctx->pages, start_url());
  ASSERT_EQ(page->value("outcome", ""), "answered");
  EXPECT_EQ(page->value("status", 0), 200);
  EXPECT_EQ(page->value("headers", ""), want.headers);
  EXPECT_NE(want.headers.find("Content-Type: text/html"), std::string::npos) << want.headers;
  EXPECT_TRUE(page->value("body", "") == hex(want.body)) << "the start page's bytes differ";
  EXPECT_FALSE(want.body.empty());
  // Other hosts are not the client's to answer.
  EXPECT_EQ(fetch("https://example.com/").value("outcome", ""), "network");
  // The start page went through the client's navigation handlers; no frame, the top one or
  // another, may go anywhere but the pages.
  auto opened = pipes_->wait_for(
      [](const json& r) { return r.value("kind", "") == "navigation-starting" && r.value("uri", "") == start_url(); });
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->value("cancelled", true));
  struct Navigation {
    const char* frame;
    std::string uri;
    bool refused;
  };
  for (const Navigation& n :
       {Navigation{"top", "https://example.com/", true}, Navigation{"top", "http://qel.localhost/index.html", true},
        Navigation{"top", "file:///C:/windows/win.ini", true},
        Navigation{"other", "https://elsewhere.example/frame.html", true},
        Navigation{"other", "https://qel.localhost.evil/index.html", true},
        Navigation{"other", std::string(kPageOrigin) + "/index.html", false},
        Navigation{"other", "about:blank", false}}) {
    ASSERT_TRUE(pipes_->send({{"do", "navigate"}, {"uri", n.uri}, {"frame", n.frame}}));
    auto asked = pipes_->wait_for([&](const json& r) {
      return r.value("kind", "") == "navigation-starting" && r.value("uri", "") == n.uri &&
             r.value("frame", "") == n.frame;
    });
    ASSERT_TRUE(asked) << n.frame << " " << n.uri;
    EXPECT_GE(asked->value("handlers", 0), 1) << n.frame << ": no handler registered";
    EXPECT_EQ(asked->value("cancelled", !n.refused), n.refused) << n.frame << " " << n.uri;
  }
  // The surface is transparent and the page API runs before the pages' scripts.
  auto background = pipes_->wait_kind("background");
  ASSERT_TRUE(background);
  EXPECT_EQ(background->value("a", 255), 0);
  EXPECT_TRUE(pipes_->wait_kind("document-script"));

  // A call is answered; a page from elsewhere is refused.
  json info = call(1, "get_app_info");
  EXPECT_EQ(info.value("ok", false), true) << info.dump();
  json refused = call(2, "get_app_info", json::object(), "https://elsewhere.example/");
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(refused.value("error", ""), "此页面无权调用本地命令");

  // The reveal, as the start page runs it.
  for (const auto& [id, command, args] :
       {std::tuple{3, "startup_ready", json::object()}, std::tuple{4, "startup_show", json::object()},
        std::tuple{5, "startup_region", json{{"x", 0}, {"y", 0}, {"width", 1261}, {"height", 788}, {"radius", 12}}},
        std::tuple{6, "startup_finish", json::object()}}) {
    json answer = call(id, command, args);
    EXPECT_EQ(answer.value("ok", false), true) << command << ": " << answer.dump();
  }
  const DWORD pid = run_.process.dwProcessId;
  HWND main = nullptr;
  ASSERT_TRUE(testing::pump_until([&] { return (main = testing::find_window_of(pid, L"QelMainWindow")) != nullptr; }));

  // An event reaches the page before the answer of the call that caused it.
  json toggled = call(7, "window_max_toggle");
  EXPECT_EQ(toggled.value("ok", false), true) << toggled.dump();
  auto event = pipes_->wait_for([](const json& r) {
    return r.value("kind", "") == "execute" && r.value("script", "").find("win:maximized") != std::string::npos;
  });
  EXPECT_TRUE(event) << "the event never reached the page";
  EXPECT_GE(toggled.value("after", 0), 1);
  EXPECT_EQ(call(8, "window_max_toggle").value("ok", false), true);

  // A second start brings the window forward; the page surface then takes the keyboard.
  testing::StartedProgram second;
  testing::start_program(testing::beside_test_program(L"qel-download-station.exe"), second);
  ASSERT_TRUE(second.started);
  ASSERT_EQ(WaitForSingleObject(second.process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD second_code = 1;
  GetExitCodeProcess(second.process.hProcess, &second_code);
  EXPECT_EQ(second_code, 0u);
  EXPECT_TRUE(pipes_->wait_kind("focus")) << "the page surface never got the focus";

  // Closing the window hides it to the tray; the client keeps running.
  EXPECT_EQ(call(9, "set_config", {{"key", "closeToQuit"}, {"value", false}}).value("ok", false), true);
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(testing::pump_until([&] { return !IsWindowVisible(main); }));
  EXPECT_EQ(WaitForSingleObject(run_.process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_NE(testing::find_window_of(pid, L"QelTrayWindow", false), nullptr);

  // "退出" from the page ends the client in order.
  post_call(10, "quit_app");
  EXPECT_EQ(wait_exit(), 0u);
  EXPECT_TRUE(pipes_->wait_kind("closed", std::chrono::seconds(5))) << "the controller was not closed";
}

// A window program gets no console logoff event: the session's end comes as window messages,
// and the client quits on them.
TEST_F(StandInRuntimeTest, TheSessionsEndQuitsTheClient) {
  install(kVersion);
  start_client();
  ASSERT_TRUE(pipes_->wait_kind("navigate"));
  HWND main = nullptr;
  ASSERT_TRUE(testing::pump_until(
      [&] { return (main = testing::find_window_of(run_.process.dwProcessId, L"QelMainWindow", false)) != nullptr; }));
  DWORD_PTR may_end = 0;
  ASSERT_TRUE(SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &may_end));
  EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE));
  SendMessageTimeoutW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, nullptr);
  EXPECT_EQ(wait_exit(30000), 0u);
}

// With per-monitor DPI awareness the window's geometry is in physical pixels: at 144 dpi the
// scale is 1.5 and the 1261 × 788 window is 1892 × 1182 pixels.
TEST_F(StandInRuntimeTest, At144DpiTheWindowIsScaledOneAndAHalf) {
  HKEY desktop = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &desktop, nullptr),
            ERROR_SUCCESS);
  DWORD before = 0, size = sizeof(before);
  const bool had = RegQueryValueExW(desktop, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&before), &size) ==
                   ERROR_SUCCESS;
  const DWORD dpi = 144;
  RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi));
  install(kVersion);
  start_client();
  auto controller = pipes_->wait_kind("controller");
  if (had) RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&before), sizeof(before));
  else RegDeleteValueW(desktop, L"LogPixels");
  RegCloseKey(desktop);
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->value("dpi", 0), 144);
  EXPECT_EQ(controller->value("width", 0), 1892);
  EXPECT_EQ(controller->value("height", 0), 1182);
  // A page's call comes from the start page: wait until the view has gone there.
  ASSERT_TRUE(pipes_->wait_for(
      [](const json& r) { return r.value("kind", "") == "navigation-starting" && r.value("uri", "") == start_url(); }));
  post_call(1, "quit_app");
  EXPECT_EQ(wait_exit(), 0u);
}

// A call of several megabytes (a whole chat history) is read beside the window's loop: the
// window's handler returns before the call is answered (a handler that read it there would have
// answered it from inside, the command being one answered at once), and a small call sent right
// after it is still answered after it, and both are answered.
TEST_F(StandInRuntimeTest, ALargeCallIsAnsweredBeforeTheCallsSentAfterIt) {
  install(kVersion);
  start_client();
  ASSERT_TRUE(pipes_->wait_for(
      [](const json& r) { return r.value("kind", "") == "navigation-starting" && r.value("uri", "") == start_url(); }));
  post_call(1, "get_app_info", {{"history", std::string(6 * 1024 * 1024, 'x')}});
  post_call(2, "window_get_maximized");
  // The answers the client posted, in the order it posted them.
  const auto reply_of = [](const json& record) {
    json reply = record.value("kind", "") == "post" ? json::parse(record.value("json", ""), nullptr, false) : json();
    return reply.is_object() && reply.contains("id") ? reply : json::object();
  };
  ASSERT_TRUE(pipes_->wait_for([&](const json& r) { return reply_of(r).value("id", 0) == 2; }));
  std::vector<std::int64_t> order;
  std::vector<std::string> seen;  // the handler's returns and the answers, as the runtime saw them
  for (const json& record : pipes_->records()) {
    if (record.value("kind", "") == "message-handled") seen.push_back("handled");
    const json reply = reply_of(record);
    if (reply.empty()) continue;
    order.push_back(reply["id"].get<std::int64_t>());
    seen.push_back("answer " + std::to_string(order.back()));
    EXPECT_EQ(reply["reply"].value("ok", false), true) << reply.dump().substr(0, 200);
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "handled") << "the large call was answered from inside the window's handler";
  post_call(3, "quit_app");
  EXPECT_EQ(wait_exit(), 0u);
}

// A runtime that is registered but cannot serve is no runtime: the client says so and ends.
TEST_F(StandInRuntimeTest, ABrokenRuntimeIsExplainedLikeAMissingOne) {
  struct Case {
    const char* what;
    const wchar_t* version;
    std::function<void(const fs::path& folder)> lay_out;
  };
  const fs::path not_a_library = testing::beside_test_program(L"update_victim_v1.exe");
  const Case cases[] = {
      {"the version folder is missing", kVersion, [](const fs::path&) {}},
      {"the client library is no program", kVersion,
       [](const fs::path& folder) {
         fs::create_directories((folder / platform::win32::wide(kRuntimeClientLibraryPath)).parent_path());
         std::FILE* f = _wfopen((folder / platform::win32::wide(kRuntimeClientLibraryPath)).c_str(), L"wb");
         std::fputs("not a library", f);
         std::fclose(f);
       }},
      {"the client library lacks the entry point", kVersion,
       [&](const fs::path& folder) { testing::place_client_library(folder, not_a_library); }},
      {"the runtime is older than the window needs", L"80.0.361.48",
       [&](const fs::path& folder) { testing::place_client_library(folder, library_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::remove_runtime_keys();
    std::error_code ec;
    fs::remove_all(root_, ec);
    const fs::path location = root_ / "Application";
    c.lay_out(location / c.version);
    ASSERT_TRUE(testing::register_runtime(HKEY_LOCAL_MACHINE, testing::kMachineEdgeUpdate, c.version, location));
    testing::StartedProgram run;
    testing::start_program(testing::beside_test_program(L"qel-download-station.exe"), run);
    ASSERT_TRUE(run.started);
    HWND box = nullptr;
    ASSERT_TRUE(testing::pump_until([&] { return (box = testing::find_window_of(run.process.dwProcessId, L"#32770")); },
                                    std::chrono::seconds(60)));
    EXPECT_NE(narrow(testing::box_text(box)).find("未找到 Microsoft Edge WebView2 运行时"), std::string::npos);
    EXPECT_EQ(testing::find_window_of(run.process.dwProcessId, L"QelMainWindow", false), nullptr);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(run.process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(run.process.hProcess, &code);
    EXPECT_EQ(code, static_cast<DWORD>(kExitNoRuntime));
  }
}

}  // namespace
}  // namespace qel::shell::win32
