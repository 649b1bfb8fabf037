/*
 * Parses one record from a folder after vetting its name.
 */
#include "core/small_json_file.hpp"

#include "platform/capped_read.hpp"
#include "platform/json_read.hpp"

namespace qel {

std::optional<nlohmann::json> read_small_json_file(const std::filesystem::path& dir, std::string_view name) {
  // A name such as "a/b" or "C:x" could lead out of `dir`, so separators and colons are refused.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/:\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto bytes = platform::read_capped_file(dir / std::string(name), kSmallJsonFileMaxBytes);
  if (!bytes) return std::nullopt;
  return read_json_value(*bytes);
}

}  // namespace qel
