#pragma once
// Error kinds the portable conditions leave out.
#include <string>
#include <system_error>

namespace qel::platform {

// No space left on the volume, or the user's disk quota used up.
bool is_disk_full_error(const std::error_code& ec);

// The owner-only access list could not be built (Windows: its SDDL text could not be turned
// into a security descriptor), so nothing was changed; a POSIX mode needs no such list.
class OwnerOnlyListCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "owner-only access list"; }
  std::string message(int) const override { return "the owner-only access list could not be built"; }
};
inline const std::error_category& owner_only_list_category() {
  static const OwnerOnlyListCategory category;
  return category;
}
inline std::error_code owner_only_list_unavailable() { return {1, owner_only_list_category()}; }
inline bool is_owner_only_list_unavailable(const std::error_code& ec) {
  return ec.category() == owner_only_list_category();
}

// Nothing at the path: the file is missing, or a name on the way is no folder.
inline bool is_not_found_error(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace qel::platform
