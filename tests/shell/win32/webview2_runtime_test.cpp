#include "shell/win32/webview2_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/win32/win32_util.hpp"
#include "shell/win32/standin_runtime.hpp"
#include "shell/win32/support.hpp"

namespace qel::shell::win32 {
namespace {

namespace fs = std::filesystem;
using platform::win32::wide;

TEST(WebView2Runtime, VersionValues) {
  struct Case {
    const char* pv;
    bool usable;
    bool compatible;
  };
  for (const Case& c : {Case{"120.0.2210.91", true, true}, Case{"86.0.616.0", true, true},
                        Case{"86.0.615.99", true, false}, Case{"1.0.0.0", true, false}, Case{"", false, false},
                        Case{"0.0.0.0", false, false}, Case{"120.0.2210", false, false},
                        Case{"120.0.2210.91.1", false, false}, Case{"120.0.x.91", false, false},
                        Case{"120..2210.91", false, false}, Case{" 120.0.2210.91", false, false}}) {
    EXPECT_EQ(runtime_version_usable(c.pv), c.usable) << c.pv;
    EXPECT_EQ(runtime_version_compatible(c.pv), c.compatible) << c.pv;
  }
  // Compared part by part as numbers, not as text.
  EXPECT_GT(*parse_runtime_version("120.0.10.0"), *parse_runtime_version("120.0.9.0"));
}

TEST(WebView2Runtime, TheDocumentedPlacesInOrder) {
  const RuntimeSearch s = RuntimeSearch::standard();
  ASSERT_EQ(s.keys.size(), 3u);
  EXPECT_EQ(s.keys[0].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(s.keys[0].path,
            L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(s.keys[1].root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(s.keys[1].path, L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(s.keys[2].root, HKEY_CURRENT_USER);
  EXPECT_EQ(s.keys[2].path, L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(s.keys[2].default_location.filename(), "Application");
}

// Keys of the test's own under HKEY_CURRENT_USER stand in for the documented places, and
// folders of its own for the install folders.
class RuntimeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = L"Software\\QelTest\\webview2-" + std::to_wstring(GetCurrentProcessId());
    root_ = fs::temp_directory_path() / ("qel-webview2-search-" + std::to_string(GetCurrentProcessId()));
    for (const wchar_t* name : {L"machine", L"native", L"user"})
      search_.keys.push_back({HKEY_CURRENT_USER, base_ + L"\\" + name, root_ / "default" / name});
    search_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    search_.exe_folder = root_ / "exe";
    library_ = testing::beside_test_program(L"fake_webview2.dll");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Registers `version` under key `i`, installed in `location` (its default when empty),
  // with its client library unless `installed` is false.
  fs::path add(int i, const std::wstring& version, bool installed = true, fs::path location = {}) {
    const RuntimeKey& key = search_.keys[i];
    EXPECT_TRUE(testing::set_text_value(key.root, key.path, L"pv", version));
    if (!location.empty()) {
      EXPECT_TRUE(testing::set_text_value(key.root, key.path, L"location", location.native()));
    } else {
      location = key.default_location;
    }
    if (installed) {
      EXPECT_TRUE(testing::place_client_library(location / version, library_));
    }
    return location / version;
  }
  std::wstring base_;
  fs::path root_, library_;
  RuntimeSearch search_;
  std::map<std::string, std::string> env_;
};

TEST_F(RuntimeSearchTest, TheNewestCompatibleInstalledVersionWins) {
  EXPECT_EQ(find_webview2_runtime(search_), std::nullopt);
  const fs::path user = add(2, L"119.0.9.9", true, root_ / "user-install");
  EXPECT_EQ(find_webview2_runtime(search_), (RuntimeFolder{"119.0.9.9", user, webview2::kRuntimeInstalled}));
  // Newer, but registered without its files: not a runtime.
  const fs::path native = add(1, L"121.0.0.1", false, root_ / "native-install");
  EXPECT_EQ(find_webview2_runtime(search_)->version, "119.0.9.9");
  // Newer and installed in the default folder.
  const fs::path machine = add(0, L"120.0.1.0");
  EXPECT_EQ(find_webview2_runtime(search_), (RuntimeFolder{"120.0.1.0", machine, webview2::kRuntimeInstalled}));
  testing::place_client_library(native, library_);
  EXPECT_EQ(find_webview2_runtime(search_)->folder, native);
  // An uninstalled runtime leaves "0.0.0.0"; one too old for the window does not count either.
  add(1, L"0.0.0.0", true, root_ / "native-install");
  EXPECT_EQ(find_webview2_runtime(search_)->folder, machine);
  add(0, L"80.0.361.48");
  EXPECT_EQ(find_webview2_runtime(search_)->folder, user);
}

TEST_F(RuntimeSearchTest, AFixedVersionFolderIsTheOnlyOneLookedAt) {
  add(0, L"120.0.1.0");
  const fs::path fixed = root_ / "fixed";
  testing::place_client_library(fixed, library_);
  testing::place_client_library(search_.exe_folder / "runtime", library_);
  struct Case {
    std::string variable;
    std::optional<fs::path> want;
  };
  for (const Case& c : {Case{platform::win32::narrow(fixed.native()), fixed},
                        Case{"runtime", search_.exe_folder / "runtime"},  // relative to the executable
                        Case{platform::win32::narrow((root_ / "empty").native()), std::nullopt}}) {
    env_[std::string(kFixedRuntimeVariable)] = c.variable;
    const auto found = find_webview2_runtime(search_);
    if (!c.want) {
      EXPECT_EQ(found, std::nullopt) << c.variable;
      continue;
    }
    ASSERT_TRUE(found) << c.variable;
    EXPECT_EQ(found->folder, *c.want);
    EXPECT_EQ(found->kind, webview2::kRuntimeFixedVersion);
  }
  env_[std::string(kFixedRuntimeVariable)] = "";  // empty: the installed runtime
  EXPECT_EQ(find_webview2_runtime(search_)->version, "120.0.1.0");
}

TEST_F(RuntimeSearchTest, OnlyALoadableClientWithItsEntryPointIsARuntime) {
  int explained = 0;
  auto explain = [&] { ++explained; };
  EXPECT_EQ(require_webview2_runtime(search_, explain), std::nullopt);
  EXPECT_EQ(explained, 1);
  // A program that is no runtime's client: loadable, but without the entry point.
  const fs::path folder = add(2, L"120.0.1.0", false);
  testing::place_client_library(folder, testing::beside_test_program(L"update_victim_v1.exe"));
  EXPECT_EQ(require_webview2_runtime(search_, explain), std::nullopt);
  EXPECT_EQ(explained, 2);
  testing::place_client_library(folder, library_);
  auto client = require_webview2_runtime(search_, explain);
  ASSERT_TRUE(client);
  EXPECT_NE(client->create, nullptr);
  EXPECT_EQ(client->runtime.folder, folder);
  EXPECT_EQ(explained, 2);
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
