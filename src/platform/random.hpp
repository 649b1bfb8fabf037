#pragma once
// The system's preferred random generator.
#include <cstddef>
#include <cstdint>

namespace qel::platform {

// Fills the buffer completely or returns false.
bool system_random(std::uint8_t* out, std::size_t len);

}  // namespace qel::platform
