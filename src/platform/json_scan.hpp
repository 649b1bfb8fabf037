#pragma once
// The step that JSON's reader and writer share: finding, eight bytes at a time, where a run of
// text that needs no look ends.
#include <bit>
#include <cstdint>
#include <cstring>

namespace qel::json_scan {

// The words below are read with their first byte as the lowest.
static_assert(std::endian::native == std::endian::little);

// The first quote, backslash or control character (below U+0020) at or after `p`; `end` when
// there is none. No other byte ends a string's plain run, inside JSON text or out of it.
inline const char* plain_run_end(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // The high bit of each byte that is one of them; only the lowest mark is exact, and it is
    // the only one used.
    const std::uint64_t stops =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
    if (stops) return p + std::countr_zero(stops) / 8;
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

}  // namespace qel::json_scan
