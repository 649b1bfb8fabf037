#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qel::platform {

void return_free_memory() {
#if defined(__GLIBC__)
  // Walks every arena, not only the main one.
  ::malloc_trim(0);
#endif
}

}  // namespace qel::platform
