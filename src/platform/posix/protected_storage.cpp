#include "platform/protected_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/file_handle.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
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

// A key is created under a temporary name ".key-<random>" and then given its own name; a
// creation ended between the two leaves the key in use under that second name as well. Such a
// name holds nothing but the key itself, so it goes; temporary files of keys never linked are
// left, as another process may be writing one just now.
void remove_second_names_of_key(const std::filesystem::path& key_file, const FileHandle& key_handle) {
  std::error_code key_ec;
  const FileStatus key = status_of_handle(key_handle, key_ec);
  if (key_ec) return;
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(key_file.parent_path(), ec);
  if (ec) return;
  for (const std::string& name : folder.entry_names(ec)) {
    if (name.rfind(".key-", 0) != 0) continue;
    std::error_code name_ec;
    const FileStatus st = folder.status(name, name_ec);
    if (!name_ec && st.is_regular && same_file(st, key)) folder.remove_file(name, name_ec);
  }
}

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
  if (st.st_nlink > 1) remove_second_names_of_key(key_file, h);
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

namespace {

const unsigned char* as_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Appends the cipher's output for `in`.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
  if (in.empty()) return true;
  const std::size_t at = out.size();
  out.resize(at + in.size());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  const int done = encrypt ? EVP_EncryptUpdate(ctx, dst, &len, as_bytes(in), static_cast<int>(in.size()))
                           : EVP_DecryptUpdate(ctx, dst, &len, as_bytes(in), static_cast<int>(in.size()));
  out.resize(at + static_cast<std::size_t>(len));
  // GCM is a stream cipher: every byte comes out at once.
  return done == 1 && static_cast<std::size_t>(len) == in.size();
}

// The blob: the version byte (authenticated too), the nonce, the ciphertext, the tag.
class Sealing final : public UserProtection {
 public:
  static std::unique_ptr<UserProtection> open(const std::filesystem::path& key_file) {
    auto key = read_or_create_key(key_file);
    if (!key) return nullptr;
    std::unique_ptr<Sealing> s(new Sealing());
    std::array<std::uint8_t, kNonceLen> nonce{};
    if (!s->ctx_ || !system_random(nonce.data(), nonce.size())) return nullptr;
    const unsigned char version = kBlobVersion;
    int len = 0;
    if (EVP_EncryptInit_ex(s->ctx_.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(s->ctx_.get(), nullptr, &len, &version, 1) != 1)
      return nullptr;
    s->head_.push_back(static_cast<char>(kBlobVersion));
    s->head_.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    return s;
  }
  bool add(std::string_view bytes, std::string& out) override {
    if (failed_) return false;
    out += std::exchange(head_, std::string());
    return cipher_update(ctx_.get(), true, bytes, out) || stop();
  }
  bool finish(std::string& out) override {
    if (!add({}, out)) return false;
    std::array<unsigned char, 16> rest{};
    std::array<unsigned char, kTagLen> tag{};
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), rest.data(), &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
      return stop();
    out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return true;
  }

 private:
  Sealing() : ctx_(EVP_CIPHER_CTX_new()) {}
  bool stop() {
    failed_ = true;
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  std::string head_;
  bool failed_ = false;
};

// The blob's last bytes may be its tag: the last kTagLen bytes seen are held back until the
// next piece shows they were not.
class Opening final : public UserProtection {
 public:
  static std::unique_ptr<UserProtection> open(const std::filesystem::path& key_file) {
    auto key = read_key(key_file);
    if (!key) return nullptr;
    std::unique_ptr<Opening> o(new Opening());
    if (!o->ctx_) return nullptr;
    o->key_ = *key;
    return o;
  }
  bool add(std::string_view bytes, std::string& out) override {
    if (failed_) return false;
    if (head_.size() < 1 + kNonceLen) {
      const std::size_t take = std::min(bytes.size(), 1 + kNonceLen - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (head_.size() < 1 + kNonceLen) return true;
      if (!start()) return stop();
    }
    if (held_.size() + bytes.size() <= kTagLen) {
      held_.append(bytes);
      return true;
    }
    // Everything but the last kTagLen bytes goes through: first from what was held back.
    const std::size_t through = held_.size() + bytes.size() - kTagLen;
    const std::size_t from_held = std::min(through, held_.size());
    if (!cipher_update(ctx_.get(), false, std::string_view(held_).substr(0, from_held), out) ||
        !cipher_update(ctx_.get(), false, bytes.substr(0, through - from_held), out))
      return stop();
    held_.erase(0, from_held);
    held_.append(bytes.substr(through - from_held));
    return true;
  }
  bool finish(std::string& out) override {
    if (failed_ || head_.size() < 1 + kNonceLen || held_.size() != kTagLen) return false;
    std::array<unsigned char, kTagLen> tag{};
    std::copy(held_.begin(), held_.end(), tag.begin());
    std::array<unsigned char, 16> rest{};
    int len = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), rest.data(), &len) != 1)
      return stop();
    out.append(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(len));
    return true;
  }

 private:
  Opening() : ctx_(EVP_CIPHER_CTX_new()) {}
  bool stop() {
    failed_ = true;
    return false;
  }
  bool start() {
    if (static_cast<std::uint8_t>(head_[0]) != kBlobVersion) return false;
    int len = 0;
    return EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key_.data(), as_bytes(head_) + 1) == 1 &&
           EVP_DecryptUpdate(ctx_.get(), nullptr, &len, as_bytes(head_), 1) == 1;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  Key key_{};
  std::string head_, held_;
  bool failed_ = false;
};

std::optional<std::string> run_whole(std::unique_ptr<UserProtection> work, std::string_view bytes,
                                     std::size_t out_bytes) {
  if (!work) return std::nullopt;
  std::string out;
  out.reserve(out_bytes);
  if (!work->add(bytes, out) || !work->finish(out)) return std::nullopt;
  return out;
}

}  // namespace

std::unique_ptr<UserProtection> UserProtection::protect(const std::filesystem::path& key_file) {
  return Sealing::open(key_file);
}

std::unique_ptr<UserProtection> UserProtection::unprotect(const std::filesystem::path& key_file) {
  return Opening::open(key_file);
}

std::optional<std::string> protect_for_user(std::string_view bytes, const std::filesystem::path& key_file) {
  return run_whole(UserProtection::protect(key_file), bytes, 1 + kNonceLen + bytes.size() + kTagLen);
}

std::optional<std::string> unprotect_for_user(std::string_view blob, const std::filesystem::path& key_file) {
  // Checked before the key is read, as always.
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<std::uint8_t>(blob[0]) != kBlobVersion) return std::nullopt;
  return run_whole(UserProtection::unprotect(key_file), blob, blob.size());
}

}  // namespace qel::platform
