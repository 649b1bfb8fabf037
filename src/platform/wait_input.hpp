#pragma once
// Waiting for the first of several inputs: a child's output pipe (bytes or its writer gone)
// or a Wakeup another thread signals.
#include <chrono>
#include <initializer_list>
#include <optional>

#include "platform/file_handle.hpp"

namespace qel::platform {

// Waits until one of `handles` (pipe read ends and Wakeup handles) can be read without
// blocking, or until `until` passes (nothing: no limit). False only when the time is up; a
// failing wait answers true, so that the caller's next read sees the failure.
bool wait_for_input(std::initializer_list<NativeHandle> handles,
                    std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace qel::platform
