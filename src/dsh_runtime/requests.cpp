#include "dsh_runtime/requests.hpp"

#include "platform/child_process.hpp"

namespace qel {

bool ChildInput::write_line(std::string_view line_with_feed) {
  std::lock_guard lock(mutex_);
  if (!fd_ || line_with_feed.empty()) return false;
  return static_cast<bool>(platform::write_to_child(fd_, line_with_feed));
}

}  // namespace qel
