#pragma once
// Error kinds the portable conditions leave out.
#include <system_error>

namespace qel::platform {

// No space left on the volume, or the user's disk quota used up.
bool is_disk_full_error(const std::error_code& ec);

}  // namespace qel::platform
