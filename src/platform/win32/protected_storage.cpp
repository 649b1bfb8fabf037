/*
 * Encrypts and decrypts bytes for the current Windows user through DPAPI. Two one-shot functions
 * do the work; the piecewise interface gathers its input and calls one of them in finish. The key
 * file paths passed in are ignored.
 */
#include "platform/protected_storage.hpp"

#include <windows.h>
#include <dpapi.h>

#include "platform/known_folders.hpp"

namespace qel::platform {

namespace {

// Points at the caller's bytes without copying, so they must outlive the DPAPI call; the cast only
// satisfies the non-const field.
DATA_BLOB blob_of(std::string_view bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// The order matters: copy first, then wipe the system's buffer, which may hold plain text, then
// free it.
std::string take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

}  // namespace

// DPAPI keeps the user's key itself; the key file exists only on Linux, its path is kept so
// that callers stay the same.
std::optional<std::filesystem::path> default_protection_key_file(const EnvLookup& env) {
  auto base = local_app_data_dir(env);
  if (!base) return std::nullopt;
  return *base / "qel-protected-storage" / "user.key";
}

std::optional<std::string> protect_for_user(std::string_view bytes, const std::filesystem::path&) {
  if (bytes.size() > 0x7fffffff) return std::nullopt;
  DATA_BLOB in = blob_of(bytes), out{};
  // With prompts forbidden, DPAPI fails instead of showing a window.
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  return take(out);
}

std::optional<std::string> unprotect_for_user(std::string_view blob, const std::filesystem::path&) {
  if (blob.empty() || blob.size() > 0x7fffffff) return std::nullopt;
  DATA_BLOB in = blob_of(blob), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  return take(out);
}

namespace {

// DPAPI protects whole contents only: the pieces are gathered and the work done at the end.
class Gathered final : public UserProtection {
 public:
  explicit Gathered(bool protect) : protect_(protect) {}
  bool add(std::string_view bytes, std::string&) override {
    // Subtracting avoids an overflowing sum; gathered_ never exceeds the limit, so the difference
    // cannot wrap.
    if (bytes.size() > 0x7fffffff - gathered_.size()) return false;
    gathered_.append(bytes);
    return true;
  }
  // Appends to out on success and leaves it alone on failure; the gathered bytes are dropped
  // either way.
  bool finish(std::string& out) override {
    auto done = protect_ ? protect_for_user(gathered_, {}) : unprotect_for_user(gathered_, {});
    gathered_ = std::string();
    if (!done) return false;
    out += *done;
    return true;
  }

 private:
  bool protect_;
  std::string gathered_;
};

}  // namespace

std::unique_ptr<UserProtection> UserProtection::protect(const std::filesystem::path&) {
  return std::make_unique<Gathered>(true);
}

std::unique_ptr<UserProtection> UserProtection::unprotect(const std::filesystem::path&) {
  return std::make_unique<Gathered>(false);
}

}  // namespace qel::platform
