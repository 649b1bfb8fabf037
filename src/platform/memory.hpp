#pragma once
// The process's own heap.

#include <cstddef>

namespace qel::platform {

// A value at least this large (an answer's text, a reply) is worth handing back once it is gone.
inline constexpr std::size_t kLargeValueBytes = std::size_t{1} << 20;

// Hands the heap's free pages back to the system. After a large, short-lived value (a big
// answer read, parsed and sent on) the allocator keeps its peak in every thread's arena;
// an idle window should not hold that.
void return_free_memory();

}  // namespace qel::platform
