/*
 * Gives unused heap memory back to Windows, C runtime heap first.
 */
#include "platform/memory.hpp"

#include <malloc.h>
#include <windows.h>

namespace qel::platform {

void return_free_memory() {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace qel::platform
