/*
 * Recognises a full disk or an exhausted quota, whether the error came as a portable condition or
 * as a raw Windows code.
 */
#include "platform/error_kinds.hpp"

#include <windows.h>

namespace qel::platform {

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers leave out.
constexpr DWORD kDiskQuotaExceeded = 1295;

bool is_disk_full_error(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device) return true;
  // The numbers below are Windows codes only in the system category; elsewhere the same value
  // means something else.
  if (ec.category() != std::system_category()) return false;
  const auto v = static_cast<DWORD>(ec.value());
  return v == ERROR_DISK_FULL || v == ERROR_HANDLE_DISK_FULL || v == kDiskQuotaExceeded;
}

}  // namespace qel::platform
