#pragma once
// Secrets protected for the current user (the stand-in for DPAPI): AES-256-GCM with a
// random 32-byte key kept in its own 0600 file under the local application-data folder,
// apart from the data folder. Unprotecting never creates a key: a missing or foreign key
// means the data cannot be unprotected.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace qel::platform {

// $XDG_DATA_HOME/qel-protected-storage/user.key (nothing when there is no home).
std::optional<std::filesystem::path> default_protection_key_file(const EnvLookup& env = process_env());

// The protected blob (version byte, nonce, ciphertext, tag); the key is created on first use.
std::optional<std::string> protect_for_user(std::string_view bytes, const std::filesystem::path& key_file);
std::optional<std::string> unprotect_for_user(std::string_view blob, const std::filesystem::path& key_file);

}  // namespace qel::platform
