#include "shell/win32/webview2_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/win32/win32_util.hpp"
#include "shell/win32/support.hpp"

namespace qel::shell::win32 {
namespace {

using platform::win32::wide;

TEST(WebView2Runtime, VersionValueNamesAnInstalledRuntimeUnlessEmptyOrZero) {
  struct Case {
    const char* pv;
    bool usable;
  };
  for (const Case& c : {Case{"120.0.2210.91", true}, Case{"1.0.0.0", true}, Case{"", false}, Case{"0.0.0.0", false}}) {
    EXPECT_EQ(runtime_version_usable(c.pv), c.usable) << c.pv;
  }
}

// Keys of the test's own under HKEY_CURRENT_USER stand in for the two documented places.
class RuntimeKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = L"Software\\QelTest\\webview2-" + std::to_wstring(GetCurrentProcessId());
    keys_.machine = {HKEY_CURRENT_USER, base_ + L"\\machine"};
    keys_.user = {HKEY_CURRENT_USER, base_ + L"\\user"};
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str()); }
  void set_pv(const RuntimeKey& key, const std::string& pv) {
    const std::wstring v = wide(pv);
    ASSERT_EQ(RegSetKeyValueW(key.root, key.path.c_str(), L"pv", REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::wstring base_;
  RuntimeKeys keys_;
};

TEST_F(RuntimeKeysTest, PerMachineFirstThenPerUser) {
  EXPECT_EQ(installed_webview2_runtime(keys_), std::nullopt);
  set_pv(keys_.user, "121.0.1.2");
  EXPECT_EQ(installed_webview2_runtime(keys_), "121.0.1.2");
  // An uninstalled per-machine runtime leaves "0.0.0.0": the per-user one still counts.
  set_pv(keys_.machine, "0.0.0.0");
  EXPECT_EQ(installed_webview2_runtime(keys_), "121.0.1.2");
  set_pv(keys_.machine, "120.0.3.4");
  EXPECT_EQ(installed_webview2_runtime(keys_), "120.0.3.4");
}

TEST_F(RuntimeKeysTest, WithoutARuntimeTheShellExplainsAndStops) {
  int explained = 0;
  EXPECT_EQ(require_webview2_runtime(keys_, [&] { ++explained; }), std::nullopt);
  EXPECT_EQ(explained, 1);
  set_pv(keys_.user, "121.0.1.2");
  EXPECT_EQ(require_webview2_runtime(keys_, [&] { ++explained; }), "121.0.1.2");
  EXPECT_EQ(explained, 1);
}

TEST(WebView2Runtime, TheDocumentedKeysNameNoRuntimeInThisPrefix) {
  const RuntimeKeys keys;
  EXPECT_EQ(keys.machine.path,
            L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(keys.user.path, L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(installed_webview2_runtime(), std::nullopt);
}

TEST(WebView2Runtime, MissingRuntimeMessageIsShownUntilClosed) {
  std::atomic<bool> shown{false};
  std::wstring title, text;
  // The box is modal on this thread; a helper thread reads it and presses OK.
  std::thread closer([&] {
    HWND box = nullptr;
    for (int i = 0; i < 1000 && !box; ++i) {
      box = testing::find_own_window(L"#32770");
      if (!box) Sleep(20);
    }
    if (!box) return;
    title = testing::window_text(box);
    wchar_t buf[1024];
    // The message text is the box's static control with id 0xFFFF.
    const UINT n = GetDlgItemTextW(box, 0xFFFF, buf, 1024);
    text.assign(buf, n);
    shown = true;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  show_missing_runtime_message();
  closer.join();
  ASSERT_TRUE(shown);
  EXPECT_EQ(title, wide(kMissingRuntimeTitle));
  EXPECT_EQ(text, wide(kMissingRuntimeText));
}

}  // namespace
}  // namespace qel::shell::win32
