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

TEST(WebView2Runtime, TheMachinesPlacesInOrder) {
  const RuntimeSearch s = standard_runtime_search();
  ASSERT_EQ(s.places.size(), 3u);
  EXPECT_EQ(s.places[0].edge_update_key, "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate");
  EXPECT_EQ(s.places[1].edge_update_key, "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate");
  EXPECT_EQ(s.places[2].edge_update_key, "HKCU\\Software\\Microsoft\\EdgeUpdate");
  for (const RuntimePlace& place : s.places) {
    const std::string tail = "\\Microsoft\\EdgeWebView\\Application";
    EXPECT_EQ(place.default_location.substr(place.default_location.size() - tail.size()), tail);
  }
}

// The search reads this machine: keys of the test's own under HKEY_CURRENT_USER stand in for
// the EdgeUpdate places, and folders of its own for the install folders.
class RuntimeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test its own: a runtime library a test loaded stays loaded, and its folder with it.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = L"Software\\QelTest\\webview2-" + std::to_wstring(GetCurrentProcessId()) + L"-" + wide(test);
    root_ = fs::temp_directory_path() / ("qel-webview2-search-" + std::to_string(GetCurrentProcessId()) + "-" + test);
    working_folder_ = fs::current_path();
    search_ = standard_runtime_search();
    search_.places.clear();
    for (const wchar_t* name : {L"machine", L"user"})
      search_.places.push_back({"HKCU\\" + platform::win32::narrow(base_ + L"\\" + name),
                                platform::win32::narrow((root_ / "default" / name).native())});
    search_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    library_ = testing::beside_test_program(L"fake_webview2.dll");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    std::error_code ec;
    fs::current_path(working_folder_, ec);
    fs::remove_all(root_, ec);
  }
  std::wstring edge_update(int place) const { return base_ + (place == 0 ? L"\\machine" : L"\\user"); }
  std::wstring base_;
  fs::path root_, library_, working_folder_;
  RuntimeSearch search_;
  std::map<std::string, std::string> env_;
};

TEST_F(RuntimeSearchTest, TheRegistryAndFoldersAsTheMachineHasThem) {
  EXPECT_EQ(find_webview2_runtime(search_), std::nullopt);
  // Beta, per user, recorded by its version folder.
  const fs::path beta = root_ / "Edge Beta" / "122.0.2365.16";
  ASSERT_TRUE(testing::place_client_library(beta, library_));
  ASSERT_TRUE(testing::set_text_value(HKEY_CURRENT_USER,
                                      testing::channel_key(edge_update(1), L"ClientState", ReleaseChannel::Beta),
                                      L"EBWebView", beta.native()));
  auto found = find_webview2_runtime(search_);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(wide(found->folder)), beta);
  EXPECT_EQ(found->version, "122.0.2365.16");
  // The release channel, per machine, registered by its client key in its default folder,
  // whose registered version's folder is gone: the version folder beside it serves.
  const fs::path stable = root_ / "default" / "machine" / "120.0.2210.91";
  ASSERT_TRUE(testing::place_client_library(stable, library_));
  ASSERT_TRUE(testing::set_text_value(HKEY_CURRENT_USER, testing::channel_key(edge_update(0), L"Clients"), L"pv",
                                      L"121.0.2277.83"));
  found = find_webview2_runtime(search_);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(wide(found->folder)), stable);
  EXPECT_EQ(found->version, "120.0.2210.91");
  env_[std::string(kChannelPreferenceVariable)] = "1";
  EXPECT_EQ(fs::path(wide(find_webview2_runtime(search_)->folder)), beta);
  // A fixed-version folder, when named, is the only one.
  env_[std::string(kFixedRuntimeVariable)] = platform::win32::narrow((root_ / "fixed").native());
  EXPECT_EQ(find_webview2_runtime(search_), std::nullopt);
  ASSERT_TRUE(testing::place_client_library(root_ / "fixed", library_));
  EXPECT_EQ(find_webview2_runtime(search_)->kind, RuntimeKind::FixedVersion);
}

TEST_F(RuntimeSearchTest, OnlyALoadableClientWithItsEntryPointIsARuntime) {
  int explained = 0;
  auto explain = [&] { ++explained; };
  EXPECT_EQ(require_webview2_runtime(search_, explain), std::nullopt);
  EXPECT_EQ(explained, 1);
  // A program that is no runtime's client: loadable, but without the entry point.
  const fs::path folder = root_ / "user-install" / "120.0.1.0";
  testing::place_client_library(folder, testing::beside_test_program(L"update_victim_v1.exe"));
  ASSERT_TRUE(testing::set_text_value(HKEY_CURRENT_USER, testing::channel_key(edge_update(1), L"ClientState"),
                                      L"EBWebView", folder.native()));
  EXPECT_EQ(require_webview2_runtime(search_, explain), std::nullopt);
  EXPECT_EQ(explained, 2);
  testing::place_client_library(folder, library_);
  auto client = require_webview2_runtime(search_, explain);
  ASSERT_TRUE(client);
  EXPECT_NE(client->create, nullptr);
  EXPECT_EQ(fs::path(wide(client->runtime.folder)), folder);
  EXPECT_EQ(explained, 2);
}

// A registered folder that is not an absolute path would be looked for where the client was
// started: a runtime planted in the working folder is never loaded, the next registration is.
TEST_F(RuntimeSearchTest, ARuntimePlantedInTheWorkingFolderIsNeverLoaded) {
  const fs::path work = root_ / "work";
  const fs::path planted = work / "Planted" / "121.0.2277.83";
  const fs::path planted_library = planted / wide(kRuntimeClientLibraryPath);
  ASSERT_TRUE(testing::place_client_library(planted, library_));
  const fs::path real = root_ / "user-install" / "120.0.2210.91";
  ASSERT_TRUE(testing::place_client_library(real, library_));
  ASSERT_TRUE(testing::set_text_value(HKEY_CURRENT_USER, testing::channel_key(edge_update(1), L"ClientState"),
                                      L"EBWebView", real.native()));
  fs::current_path(work);
  // "C:Planted": the working folder of the working folder's drive; "\...\Planted": that
  // drive's root.
  const std::wstring drive = work.root_name().native();
  const std::wstring rooted = (work / "Planted").native().substr(drive.size());
  struct Case {
    const wchar_t* value_name;
    std::wstring value;
  };
  const Case cases[] = {
      {L"EBWebView", L"Planted\\121.0.2277.83"},
      {L"EBWebView", drive + L"Planted\\121.0.2277.83"},
      {L"EBWebView", rooted + L"\\121.0.2277.83"},
      {L"EBWebView", L"Planted\\122.0.2365.16"},
      {L"location", L"Planted"},
      {L"location", drive + L"Planted"},
      {L"location", rooted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::win32::narrow(std::wstring(c.value_name) + L" " + c.value));
    RegDeleteTreeW(HKEY_CURRENT_USER, edge_update(0).c_str());
    const bool location = std::wstring_view(c.value_name) == L"location";
    const std::wstring key = testing::channel_key(edge_update(0), location ? L"Clients" : L"ClientState");
    ASSERT_TRUE(testing::set_text_value(HKEY_CURRENT_USER, key, c.value_name, c.value));
    if (location) {
      ASSERT_TRUE(testing::set_text_value(HKEY_CURRENT_USER, key, L"pv", L"121.0.2277.83"));
    }
    auto client = require_webview2_runtime(search_, [] {});
    ASSERT_TRUE(client);
    EXPECT_EQ(fs::path(wide(client->runtime.folder)), real);
    // Nor is a library loaded from a folder named that way.
    const fs::path folder = location ? fs::path(c.value) / L"121.0.2277.83" : fs::path(c.value);
    EXPECT_FALSE(load_runtime_client(RuntimeFolder{"121.0.2277.83", platform::win32::narrow(folder.native())}));
  }
  EXPECT_EQ(GetModuleHandleW(planted_library.c_str()), nullptr);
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
