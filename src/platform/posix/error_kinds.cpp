/*
 * Counts a used-up disk quota (EDQUOT) as a full disk too.
 */
#include "platform/error_kinds.hpp"

#include <cerrno>

namespace qel::platform {

bool is_disk_full_error(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

}  // namespace qel::platform
