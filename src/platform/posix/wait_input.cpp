/*
 * Blocks in poll() on a set of descriptors until one has an event or a deadline passes, working
 * out the time left anew on each round.
 */
#include "platform/wait_input.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qel::platform {

bool wait_for_input(std::initializer_list<NativeHandle> handles,
                    std::optional<std::chrono::steady_clock::time_point> until) {
  std::vector<pollfd> polls;
  for (NativeHandle fd : handles) polls.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // The cast above drops the fraction, so 5.7 ms left waits 6, not 5. The cap keeps the value
      // within int; a longer wait just goes round again.
      timeout = static_cast<int>(std::min<long long>(left + 1, 60'000));
    }
    const int r = ::poll(polls.data(), polls.size(), timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

}  // namespace qel::platform
