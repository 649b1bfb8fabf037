// What the client executable carries for Windows: its manifest (per-monitor DPI awareness,
// long paths, common controls 6), its icon and its version information.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "shell/win32/support.hpp"

namespace qel::shell::win32 {
namespace {

TEST(ClientResources, ManifestIconAndVersion) {
  const auto client = testing::beside_test_program(L"qel-download-station.exe");
  // Mapped as data, the client runs no code and needs none of its imports; the image-resource flag
  // lays it out so that the resource functions can find their way in it.
  HMODULE exe = LoadLibraryExW(client.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(exe);
  // Copies the resource by its size, since resource bytes carry no terminator. A missing one
  // yields an empty string, which fails the checks below.
  auto resource = [exe](LPCWSTR type, LPCWSTR name) -> std::string {
    HRSRC found = FindResourceW(exe, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(exe, found);
    return std::string(static_cast<const char*>(LockResource(loaded)), SizeofResource(exe, found));
  };
  // Id 1 is where Windows looks for the manifest of an executable's process.
  const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  for (const char* part : {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2",
                           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""})
    EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
  EXPECT_FALSE(resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1)).empty()) << "no application icon";
  FreeLibrary(exe);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(client.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(client.c_str(), 0, size, info.data()));
  wchar_t* product = nullptr;
  UINT length = 0;
  // The block name joins language 0804 and code page 04b0, hexadecimal for 1200 (UTF-16). The
  // pointer received leads into the info buffer, which must outlive its use.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404b0\\ProductVersion",
                             reinterpret_cast<void**>(&product), &length));
  // The empty wide literal in front makes the joined literal wide, so the narrow version macro can
  // be compared with the resource's text.
  EXPECT_EQ(std::wstring(product), L"" QEL_TEST_VERSION);
}

}  // namespace
}  // namespace qel::shell::win32
