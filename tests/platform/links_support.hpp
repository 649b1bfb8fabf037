#pragma once
// Wine answers CreateSymbolicLinkW with success and makes nothing, and has no FIFOs: tests
// whose cases are links or FIFOs run on Linux only, unless they plant their links with
// plant_link, which also works under Wine.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/wine_support.hpp"
#endif

#ifdef _WIN32
#define QEL_SKIP_WITHOUT_LINKS() GTEST_SKIP() << "Linux only: it plants symbolic links or FIFOs, which Wine cannot make"
#else
#define QEL_SKIP_WITHOUT_LINKS() (void)0
#endif

namespace qel::testing {

inline constexpr const char* kNoLinksHere =
    "this system makes no symbolic link here (Windows without the right to create them)";

#ifdef _WIN32
namespace links_detail {

inline bool is_reparse_point(const std::filesystem::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The Linux path Wine gives a Windows path (also for a name that does not exist yet).
inline std::string unix_name(const std::filesystem::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = fn ? fn(p.c_str()) : nullptr;
  if (!name) return {};
  std::string out(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// Wine starts a Linux program given by its Windows path without a handle to wait on: the
// caller waits for what the program does. False when it did not happen in time.
template <typename Done>
bool run_linux_program(const wchar_t* program, std::wstring command, const Done& done) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the folder lists the name (also a link whose target is gone).
inline bool listed(const std::filesystem::path& p) {
  WIN32_FIND_DATAW data;
  const HANDLE found = ::FindFirstFileW(p.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  ::FindClose(found);
  return true;
}

inline std::wstring quoted(const std::string& unix_path) {
  return L"\"" + std::filesystem::u8path(unix_path).wstring() + L"\"";
}

inline bool plant_linux_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  const std::string from = unix_name(target), to = unix_name(link);
  if (from.empty() || to.empty()) return false;
  return run_linux_program(L"Z:\\bin\\ln", L"ln -s -- " + quoted(from) + L" " + quoted(to),
                           [&] { return ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

inline void remove_linux_link(const std::filesystem::path& link) {
  const std::string name = unix_name(link);
  if (!name.empty()) run_linux_program(L"Z:\\bin\\rm", L"rm -f -- " + quoted(name), [&] { return !listed(link); });
}

}  // namespace links_detail
#endif

// Plants symbolic links to existing targets: Linux symbolic links; on Windows symbolic links
// (reparse points), and under Wine, whose CreateSymbolicLinkW makes nothing, Linux symbolic
// links to folders, which Wine reports as reparse points (it shows a link to a file as the
// file itself, so none is made there). On Windows the links go with the object, before
// the temporary folder that holds them: that clean-up would walk through them.
class PlantedLinks {
 public:
  PlantedLinks() = default;
  PlantedLinks(const PlantedLinks&) = delete;
  PlantedLinks& operator=(const PlantedLinks&) = delete;
  // False when no link can be made here.
  bool plant(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(target, ec);
#ifdef _WIN32
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && links_detail::is_reparse_point(link)) {
      windows_links_.emplace_back(link, folder);
      return true;
    }
    // Wine reports a Linux link to a folder as a reparse point, one to a file as that file.
    if (!under_wine() || !folder || !links_detail::plant_linux_link(target, link)) return false;
    linux_links_.push_back(link);
    return true;
#else
    if (folder) std::filesystem::create_directory_symlink(target, link, ec);
    else std::filesystem::create_symlink(target, link, ec);
    return !ec;
#endif
  }
#ifdef _WIN32
  ~PlantedLinks() {
    for (const auto& [link, folder] : windows_links_)
      folder ? ::RemoveDirectoryW(link.c_str()) : ::DeleteFileW(link.c_str());
    for (const auto& link : linux_links_) links_detail::remove_linux_link(link);
  }

 private:
  std::vector<std::pair<std::filesystem::path, bool>> windows_links_;
  std::vector<std::filesystem::path> linux_links_;
#endif
};

// A link one case of a longer test needs: true when it was made. Where this Windows makes
// none (Wine makes no link to a file) the case is left out with the reason printed; on Linux
// a link not made fails the test.
inline bool plant_for_case(PlantedLinks& links, const std::filesystem::path& target,
                           const std::filesystem::path& link) {
  if (links.plant(target, link)) return true;
#ifdef _WIN32
  std::cout << "[  SKIPPED ] the case with a link at " << link.filename().string() << ": "
            << (under_wine() ? "Wine makes no symbolic link to a file" : kNoLinksHere) << "\n";
#else
  ADD_FAILURE() << "no symbolic link was made at " << link;
#endif
  return false;
}

}  // namespace qel::testing

// A link the test needs: skipped on a Windows that cannot make one, failed on Linux.
#ifdef _WIN32
#define QEL_REQUIRE_LINK(made) \
  if (!(made)) GTEST_SKIP() << ::qel::testing::kNoLinksHere
#else
#define QEL_REQUIRE_LINK(made) ASSERT_TRUE(made) << "no symbolic link was made"
#endif
#define QEL_PLANT_LINK(links, target, link) QEL_REQUIRE_LINK((links).plant(target, link))
