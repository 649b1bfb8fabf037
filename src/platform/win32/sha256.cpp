/*
 * Computes SHA-256 through CNG. Each digest owns one hash handle, made in the constructor on a
 * shared provider, fed by update and completed by finish. The handle is not created reusable, so
 * finish comes last and once.
 */
#include "platform/sha256.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

namespace qel::platform {

namespace {

// One algorithm provider for the whole process, opened on first use.
BCRYPT_ALG_HANDLE sha256_provider() {
  // If opening throws, the static stays uninitialised and the next call tries again.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE p = nullptr;
    if (::BCryptOpenAlgorithmProvider(&p, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) throw std::bad_alloc();
    return p;
  }();
  return provider;
}

}  // namespace

Sha256Digest::Sha256Digest() : state_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no buffer passed, CNG allocates the hash object itself.
  if (::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0) throw std::bad_alloc();
  state_ = hash;
}

Sha256Digest::~Sha256Digest() {
  if (state_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256Digest::update(std::string_view bytes) {
  while (!bytes.empty()) {
    // The length parameter is 32 bits wide: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     chunk, 0);
    bytes.remove_prefix(chunk);
  }
}

std::array<std::uint8_t, 32> Sha256Digest::finish() {
  std::array<std::uint8_t, 32> d{};
  ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

}  // namespace qel::platform
