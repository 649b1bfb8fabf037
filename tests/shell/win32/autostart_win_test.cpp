/*
 * Runs the per-user autostart functions against the live registry. The fixture supplies an entry
 * whose key carries the process id, and each test passes it with an executable path that need not
 * exist. Results are checked twice: through the query function and by reading the raw value, so a
 * write and a query that share one mistake still fail.
 */
#include "shell/win32/autostart_win.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace qel::shell::win32 {
namespace {

// A Run key of the test's own: the prefix's real one stays untouched.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { entry_.key = L"Software\\QelTest\\run-" + std::to_wstring(GetCurrentProcessId()); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, entry_.key.c_str()); }
  std::wstring stored_value() {
    // The size is counted in bytes, 1024 here for 512 characters. The type filter makes a value
    // that is not REG_SZ read as missing, as does one too long for the buffer.
    wchar_t buf[512];
    DWORD bytes = sizeof(buf);
    if (RegGetValueW(HKEY_CURRENT_USER, entry_.key.c_str(), L"岚途客下载站", RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
        ERROR_SUCCESS)
      return L"<none>";
    return buf;
  }
  AutostartEntry entry_;
  const std::filesystem::path exe_ = L"C:\\Program Files\\岚途客\\qel-download-station.exe";
};

TEST_F(AutostartTest, EnableWritesTheQuotedExecutableWithoutArguments) {
  EXPECT_EQ(AutostartEntry().key, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  // The result itself is tested first, then what it holds: with no key yet, the query must succeed
  // and answer false.
  ASSERT_TRUE(autostart_registered(entry_, exe_));
  EXPECT_FALSE(*autostart_registered(entry_, exe_));
  ASSERT_TRUE(enable_autostart(entry_, exe_));
  // The path contains a space, so the quotes keep Windows from reading a shorter program name out
  // of it.
  EXPECT_EQ(stored_value(), L"\"C:\\Program Files\\岚途客\\qel-download-station.exe\"");
  EXPECT_TRUE(*autostart_registered(entry_, exe_));
  // An entry for another copy of the client is not this one's registration.
  EXPECT_FALSE(*autostart_registered(entry_, L"D:\\old\\qel-download-station.exe"));
  ASSERT_TRUE(disable_autostart(entry_));
  EXPECT_EQ(stored_value(), L"<none>");
  EXPECT_TRUE(disable_autostart(entry_)) << "a missing value is already disabled";
}

TEST_F(AutostartTest, SyncFollowsTheWantedState) {
  sync_autostart(true, entry_, exe_);
  EXPECT_TRUE(*autostart_registered(entry_, exe_));
  // Repeating the same wanted state must leave the registration intact.
  sync_autostart(true, entry_, exe_);
  EXPECT_TRUE(*autostart_registered(entry_, exe_));
  sync_autostart(false, entry_, exe_);
  EXPECT_EQ(stored_value(), L"<none>");
  // An entry pointing elsewhere is replaced by this executable's.
  ASSERT_TRUE(enable_autostart(entry_, L"D:\\old\\qel-download-station.exe"));
  sync_autostart(true, entry_, exe_);
  EXPECT_EQ(stored_value(), L"\"C:\\Program Files\\岚途客\\qel-download-station.exe\"");
}

}  // namespace
}  // namespace qel::shell::win32
