/*
 * Checks that explorer_command passes the path alone when its flag is false, and joins it to
 * "/select," with slashes turned into backslashes when it is true.
 */
#include "shell/win32/explorer.hpp"

#include <gtest/gtest.h>

namespace qel::shell::win32 {
namespace {

TEST(Explorer, OpensFoldersAndSelectsFiles) {
  EXPECT_EQ(explorer_command(L"C:\\Windows", L"D:\\Mods\\下载", false),
            (std::vector<std::wstring>{L"C:\\Windows\\explorer.exe", L"D:\\Mods\\下载"}));
  EXPECT_EQ(explorer_command(L"C:\\Windows", L"D:/Mods/a b.zip", true),
            (std::vector<std::wstring>{L"C:\\Windows\\explorer.exe", L"/select,D:\\Mods\\a b.zip"}));
}

}  // namespace
}  // namespace qel::shell::win32
