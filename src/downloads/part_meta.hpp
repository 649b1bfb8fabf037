#pragma once
// The ".meta" record beside an unfinished download's ".part" file, and the one-line
// description of a path that the download log prints.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/folder_handle.hpp"

namespace qel {

// Records larger than this are treated as absent.
inline constexpr std::uintmax_t kPartMetaMaxBytes = 16384;

// "{part}.meta"
std::string part_meta_path(const std::string& part_path);

// Each operation comes twice: by the part's path, and by the part's name inside an opened
// folder (what a running download uses). Either way the record is reached without following
// a link, and a link or special file in its place counts as no record.

// Writes the record through the atomic save (the old record or the new one, never a torn
// one); every failure is ignored.
void write_part_meta(const std::string& part_path, const std::string& sha256, std::uint64_t size);
void write_part_meta(const platform::FolderHandle& folder, const std::string& part_name, const std::string& sha256,
                     std::uint64_t size);

std::optional<std::uint64_t> read_part_meta_size(const std::string& part_path);
std::optional<std::uint64_t> read_part_meta_size(const platform::FolderHandle& folder, const std::string& part_name);
// The stored digest when it is empty or exactly 64 hex digits (as stored, not lower-cased).
std::optional<std::string> read_part_expected_sha256(const std::string& part_path);
std::optional<std::string> read_part_expected_sha256(const platform::FolderHandle& folder,
                                                     const std::string& part_name);

// The record belongs to this request: same digest (ASCII case ignored; empty only matches
// empty) and a size of 0 or at least the part's length.
bool part_meta_matches(const std::string& part_path, std::uint64_t part_length, const std::string& expected);
bool part_meta_matches(const platform::FolderHandle& folder, const std::string& part_name, std::uint64_t part_length,
                       const std::string& expected);

// {bytes, exists, is_file, modified_unix, readonly} or {error, exists:false, os_error}.
nlohmann::json describe_file_state(const std::filesystem::path& path);

}  // namespace qel
