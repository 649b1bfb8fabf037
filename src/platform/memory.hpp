#pragma once
// The process's own heap.

namespace qel::platform {

// Hands the heap's free pages back to the system. After a large, short-lived value (a big
// answer read, parsed and sent on) the allocator keeps its peak in every thread's arena;
// an idle window should not hold that.
void return_free_memory();

}  // namespace qel::platform
