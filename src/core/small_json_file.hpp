#pragma once
// Small JSON records that the client or the game leaves in a folder, read at bounded cost:
// the name is one component, links, folders, special files and files with a second hard link
// are refused, nothing over the cap is read, and the text goes through the depth-limited reader.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel {

inline constexpr std::size_t kSmallJsonFileMaxBytes = 131072;

// The parsed value of `dir`/`name`, or nothing on any failure (a missing file included).
std::optional<nlohmann::json> read_small_json_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace qel
