#pragma once
// The ".meta" record beside an unfinished download's ".part" file, and the one-line
// description of a path that the download log prints.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel {

// Records larger than this are treated as absent.
inline constexpr std::uintmax_t kPartMetaMaxBytes = 16384;

// "{part}.meta"
std::string part_meta_path(const std::string& part_path);

// Creates or truncates the record; every failure is ignored.
void write_part_meta(const std::string& part_path, const std::string& sha256, std::uint64_t size);

std::optional<std::uint64_t> read_part_meta_size(const std::string& part_path);
// The stored digest when it is empty or exactly 64 hex digits (as stored, not lower-cased).
std::optional<std::string> read_part_expected_sha256(const std::string& part_path);

// The record belongs to this request: same digest (ASCII case ignored; empty only matches
// empty) and a size of 0 or at least the part's length.
bool part_meta_matches(const std::string& part_path, std::uint64_t part_length,
                       const std::string& expected);

// {bytes, exists, is_file, modified_unix, readonly} or {error, exists:false, os_error}.
nlohmann::json describe_file_state(const std::filesystem::path& path);

}  // namespace qel
