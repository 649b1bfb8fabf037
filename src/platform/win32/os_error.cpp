/*
 * Turns error numbers into one line of text that ends with the number, and hands out the thread's
 * last Windows error as a std::error_code.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/win32/win32_util.hpp"

namespace qel::platform {

// Windows error codes, in the system's own words: "The system cannot find the file
// specified. (os error 2)".
std::string os_error_text(int errnum) {
  wchar_t* buf = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(errnum), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  // n counts characters without the terminator; buf was allocated by the system and is released
  // with LocalFree once its text is copied.
  if (n > 0 && buf) text = win32::narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // FormatMessage knows system codes only, so other categories supply their own message.
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::error_code last_os_error() { return win32::last_win_error(); }

}  // namespace qel::platform
