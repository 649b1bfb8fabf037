/*
 * Computes a SHA-256 digest piece by piece with OpenSSL, in a context that state_ owns from
 * constructor to destructor.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

namespace qel::platform {

Sha256Digest::Sha256Digest() : state_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(state_), EVP_sha256(), nullptr);
}

Sha256Digest::~Sha256Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256Digest::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), bytes.data(), bytes.size());
}

// Closes the calculation; the context is not set up again, so no update may follow.
std::array<std::uint8_t, 32> Sha256Digest::finish() {
  std::array<std::uint8_t, 32> d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), d.data(), &len);
  return d;
}

}  // namespace qel::platform
