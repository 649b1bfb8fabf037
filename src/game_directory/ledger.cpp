#include "game_directory/ledger.hpp"

#include "core/file_helpers.hpp"

namespace qel::game_directory {

std::uint64_t unix_time_s() { return unix_time_ms() / 1000; }

bool is_probe_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (unsigned char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace qel::game_directory
