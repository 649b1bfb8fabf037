#include "platform/protected_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/file_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"

namespace qel::platform {

namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
using Key = std::array<std::uint8_t, kKeyLen>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<Key> read_key(const std::filesystem::path& key_file) {
  int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileHandle h(fd);
  struct stat st {};
  // A key anyone else could read or replace is no key of this user.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyLen))
    return std::nullopt;
  Key key{};
  std::size_t done = 0;
  while (done < kKeyLen) {
    ssize_t n = ::read(fd, key.data() + done, kKeyLen - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return key;
}

std::optional<Key> read_or_create_key(const std::filesystem::path& key_file) {
  if (auto k = read_key(key_file)) return k;
  std::error_code ec;
  create_dirs(key_file.parent_path(), kPrivateDirMode, ec);
  if (ec) return std::nullopt;
  Key key{};
  if (!system_random(key.data(), key.size())) return std::nullopt;
  // Written under a temporary name and linked into place, so a second process racing us
  // either wins (we read its key) or loses; nobody ever sees a half-written key.
  std::array<std::uint8_t, 8> rnd{};
  if (!system_random(rnd.data(), rnd.size())) return std::nullopt;
  std::string suffix;
  for (auto b : rnd) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  auto tmp = key_file.parent_path() / (".key-" + suffix);
  FileHandle f = create_new_file(tmp, kPrivateFileMode, ec);
  if (ec) return std::nullopt;
  write_all(f, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), ec);
  if (!ec) flush_to_disk(f, ec);
  f.reset();
  if (!ec && ::link(tmp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) ec = {errno, std::system_category()};
  ::unlink(tmp.c_str());
  if (ec) return std::nullopt;
  return read_key(key_file);
}

}  // namespace

std::optional<std::filesystem::path> default_protection_key_file(const EnvLookup& env) {
  auto base = local_app_data_dir(env);
  if (!base) return std::nullopt;
  return *base / "qel-protected-storage" / "user.key";
}

std::optional<std::string> protect_for_user(std::string_view bytes, const std::filesystem::path& key_file) {
  auto key = read_or_create_key(key_file);
  if (!key) return std::nullopt;
  std::array<std::uint8_t, kNonceLen> nonce{};
  if (!system_random(nonce.data(), nonce.size())) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string out;
  out.push_back(static_cast<char>(kBlobVersion));
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t head = out.size();
  out.resize(head + bytes.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) != 1) return std::nullopt;
  // The version byte is authenticated too.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, dst, 1) != 1) return std::nullopt;
  int written = 0;
  if (!bytes.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst + head, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size())) != 1)
      return std::nullopt;
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + head + written, &len) != 1) return std::nullopt;
  written += len;
  if (static_cast<std::size_t>(written) != bytes.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + head + written) != 1) return std::nullopt;
  return out;
}

std::optional<std::string> unprotect_for_user(std::string_view blob, const std::filesystem::path& key_file) {
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<std::uint8_t>(blob[0]) != kBlobVersion) return std::nullopt;
  auto key = read_key(key_file);
  if (!key) return std::nullopt;
  const auto* src = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t body = blob.size() - 1 - kNonceLen - kTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string out(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), src + 1) != 1) return std::nullopt;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, src, 1) != 1) return std::nullopt;
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, src + 1 + kNonceLen, static_cast<int>(body)) != 1) return std::nullopt;
    written = len;
  }
  std::array<unsigned char, kTagLen> tag{};
  std::copy(src + 1 + kNonceLen + body, src + blob.size(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) return std::nullopt;
  return out;
}

}  // namespace qel::platform
