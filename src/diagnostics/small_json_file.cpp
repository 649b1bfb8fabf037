#include "diagnostics/small_json_file.hpp"

#include "platform/capped_read.hpp"

namespace qel {

namespace {

// Deepest nesting of arrays and objects, counted over the text without recursion (strings
// skipped); stops once the limit is passed.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parse_bounded_json(std::string_view text) {
  if (!nesting_within(text, kSmallJsonMaxDepth)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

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
  return parse_bounded_json(*bytes);
}

}  // namespace qel
