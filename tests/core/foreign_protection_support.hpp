#pragma once
// Data protected for another user: protected storage's base64 text that the current user's
// key must not open. On Linux that user's key is a key file of its own. Windows keeps one
// DPAPI key per user and a test cannot become another user: there DPAPI with extra entropy,
// which this client never uses, stands for the other key.
#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#endif

#include "core/private_file.hpp"

namespace qel::testing {

inline std::string protect_for_other_user(std::string_view bytes, const std::filesystem::path& other_key_file) {
#ifdef _WIN32
  (void)other_key_file;
  std::string entropy = "another user's key";
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
  const std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return base64_encode(blob);
#else
  return dpapi_protect(bytes, other_key_file).value_or(std::string());
#endif
}

}  // namespace qel::testing
