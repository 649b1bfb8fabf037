// The real client, qel-download-station.exe, started under Wine. Wine has no WebView2 runtime:
// the client says so in a message box before any window exists and ends with its code once
// the box is closed.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "core/app_dirs.hpp"
#include "main/activation.hpp"
#include "platform/win32/win32_util.hpp"
#include "shell/win32/standin_runtime.hpp"
#include "shell/win32/support.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace qel::shell::win32 {
namespace {

namespace fs = std::filesystem;
using platform::win32::narrow;

TEST(ClientStart, WithoutAWebView2RuntimeTheClientSaysSoAndEndsWithItsCode) {
  testing::remove_runtime_keys();
  ASSERT_EQ(find_webview2_runtime(standard_runtime_search()), std::nullopt) << "this prefix must have no runtime";
  std::error_code ec;
  fs::remove(app_data_dir() / kActivationFileName, ec);
  testing::StartedProgram run;
  const fs::path client = testing::beside_test_program(L"qel-download-station.exe");
  testing::start_program(client, run);
  ASSERT_TRUE(run.started) << client.string();

  HWND box = nullptr;
  ASSERT_TRUE(testing::pump_until([&] { return (box = testing::find_window_of(run.process.dwProcessId, L"#32770")); },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(narrow(testing::window_text(box)), kMissingRuntimeTitle);
  const std::string shown = narrow(testing::box_text(box));
  EXPECT_NE(shown.find("未找到 Microsoft Edge WebView2 运行时"), std::string::npos) << shown;
  EXPECT_EQ(testing::find_window_of(run.process.dwProcessId, L"QelMainWindow"), nullptr) << "no window before the box";
  EXPECT_EQ(WaitForSingleObject(run.process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it waits for the user";

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(WaitForSingleObject(run.process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(run.process.hProcess, &code);
  EXPECT_EQ(code, static_cast<DWORD>(kExitNoRuntime));
  std::string said = run.error_text();
  std::erase(said, '\r');  // standard error is in text mode
  EXPECT_NE(said.find(kMissingRuntimeText), std::string::npos) << said;
}

}  // namespace
}  // namespace qel::shell::win32
