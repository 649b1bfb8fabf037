#pragma once
// SHA-256 by the system's own implementation (OpenSSL on Linux, BCrypt on Windows).
#include <array>
#include <cstdint>
#include <string_view>

namespace qel::platform {

class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given so far; call once.
  std::array<std::uint8_t, 32> finish();

 private:
  void* state_;
};

}  // namespace qel::platform
