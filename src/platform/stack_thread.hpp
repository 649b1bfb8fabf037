#pragma once
// Running a function on a thread of its own with a stack of a given size (std::thread has no
// say in that), and waiting for it.
#include <cstddef>
#include <functional>

namespace qel::platform {

// False when the thread could not be made; an exception thrown by `fn` is swallowed.
bool run_on_thread_with_stack(const std::function<void()>& fn, std::size_t stack_bytes);

}  // namespace qel::platform
