/*
 * Fills a buffer from the system's preferred random generator, in pieces of at most 1 GiB; after
 * false it may be partly filled.
 */
#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace qel::platform {

bool system_random(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30));
    if (::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    out += chunk;
    len -= chunk;
  }
  return true;
}

}  // namespace qel::platform
