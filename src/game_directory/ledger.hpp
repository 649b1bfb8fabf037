#pragma once
// The directory-verification record and the small rules it shares with the folder identity.
#include <cstdint>
#include <string_view>

namespace qel::game_directory {

// Current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_time_s();

// Exactly 32 hexadecimal digits, either case.
bool is_probe_token(std::string_view text);

}  // namespace qel::game_directory
