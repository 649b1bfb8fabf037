#include "core/small_json_file.hpp"

#include "platform/capped_read.hpp"
#include "platform/json_read.hpp"

namespace qel {

std::optional<nlohmann::json> read_small_json_file(const std::filesystem::path& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/:\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::error_code ec;
  auto file = platform::open_single_regular_file(dir / std::string(name), ec);
  if (!file || file->status.size > kSmallJsonFileMaxBytes) return std::nullopt;
  // One byte past the cap shows a file that grew after it was examined.
  auto bytes = platform::read_at(file->handle, 0, kSmallJsonFileMaxBytes + 1, ec);
  if (!bytes || bytes->size() > kSmallJsonFileMaxBytes) return std::nullopt;
  return read_json_value(*bytes);
}

}  // namespace qel
