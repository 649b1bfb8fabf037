#pragma once
// Secrets protected for the current user (the stand-in for DPAPI): AES-256-GCM with a
// random 32-byte key kept in its own 0600 file under the local application-data folder,
// apart from the data folder. Unprotecting never creates a key: a missing or foreign key
// means the data cannot be unprotected.
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The same two for content too large to hold in several whole copies (a chat history): it goes
// in piece by piece and comes out piece by piece, in all the same bytes the calls above give.
// Where the system protects only whole contents (DPAPI), the pieces are gathered and the work
// is done at the end.
class UserProtection {
 public:
  // protect_for_user's work; nothing when the key cannot be had.
  static std::unique_ptr<UserProtection> protect(const std::filesystem::path& key_file);
  // unprotect_for_user's work; nothing when there is no key.
  static std::unique_ptr<UserProtection> unprotect(const std::filesystem::path& key_file);
  virtual ~UserProtection() = default;
  // Appends to `out` what the bytes so far give; false once the work has failed.
  virtual bool add(std::string_view bytes, std::string& out) = 0;
  // Appends the rest. False when the work failed; unprotected bytes that came out before are
  // then void (the data was damaged, cut short or not this user's).
  virtual bool finish(std::string& out) = 0;
};

}  // namespace qel::platform
