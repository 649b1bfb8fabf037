#pragma once
// File steps shared by update installation and its completion at start-up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qel::update {

// Copies `from` into a new file beside `to` and renames it over `to` (a link at `to` is
// replaced, never written through). Error: the system's text.
Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Copies `from` into `to`, which must not exist yet (created with `mode`). Error: the system's text.
Status copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// SHA-256 of a whole file as lower-case hex; error: the system's text.
Result<std::string> sha256_of_file(const std::filesystem::path& file);

// A file's name for the backups: its name when valid UTF-8, else "Qel.exe".
std::string backup_base_name(const std::filesystem::path& executable);

}  // namespace qel::update
