#include "dsh_runtime/runtime_files.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"

namespace qel {

std::string dsh_node_name() { return "node" + std::string(platform::executable_suffix()); }

namespace {

namespace fs = std::filesystem;

// The inflated image is cut one byte past its manifest size (so that a longer one fails the
// size check), and never past this: the Linux executable is larger than the 100 MB that
// would do for Windows.
constexpr std::size_t kMaxNodeImage = 256 * 1024 * 1024;
constexpr std::size_t kInflateChunk = 32 * 1024;
// Saved files are 0600; the executable needs 0700.
constexpr unsigned kExecutableMode = 0700;

enum class FileCheck { Intact, Different, Unreadable };

// Whether the file at `path` (a link not followed) holds the expected digest. A file whose
// identity was proven before answers at once; any other is hashed as a stream, never held in
// memory. `mode`, when given, is set before the identity is taken (a mode change moves the
// change time), so a proven file stays proven.
FileCheck check_file(const fs::path& path, const std::string& expected, DshFileChecks& checks,
                     std::optional<unsigned> mode) {
  std::error_code ec;
  const platform::FileHandle file = platform::open_for_reading(path, ec);
  if (ec || !file) return FileCheck::Unreadable;
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec || !st.is_regular) return FileCheck::Unreadable;
  if (st.size > kMaxNodeImage) return FileCheck::Different;
  auto before = file_basic_identity(file);
  if (!before) return FileCheck::Unreadable;
  if (checks.known(path, expected, *before)) return FileCheck::Intact;
  checks.forget(path);
  if (mode) {
    platform::set_mode_nofollow(path, *mode, ec);
    before = file_basic_identity(file);
    if (!before) return FileCheck::Unreadable;
  }
  checks.count_digest();
  const auto digest = sha256_file(file);
  if (!digest) return FileCheck::Unreadable;
  if (*digest != expected) return FileCheck::Different;
  // A file that changed while it was read is not remembered: the next run reads it again.
  const auto after = file_basic_identity(file);
  if (after && *after == *before) checks.remember(path, expected, *after);
  return FileCheck::Intact;
}

// A file just written, read back and proven.
Status proven_after_write(const fs::path& path, const std::string& expected, DshFileChecks& checks,
                          std::optional<unsigned> mode) {
  if (auto st = verify_runtime_dir(path); !st) return st;
  switch (check_file(path, expected, checks, mode)) {
    case FileCheck::Intact: return {};
    case FileCheck::Different: return fail("内置运行时校验失败");
    case FileCheck::Unreadable: break;
  }
  return fail("无法验证内置运行时");
}

// The carried image, inflated straight into the private save's temporary file while it is
// hashed: the target is replaced only when size and digest both hold.
Status install_node_image(const fs::path& path, std::string_view gz, std::uint64_t expected_size,
                          const std::string& expected_sha256, const fs::path& data_dir, DshFileChecks& checks) {
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, kMaxNodeImage)) + 1;
  Status saved = write_private_file_streamed(
      path,
      [&](const platform::FileHandle& temp) -> Status {
        Sha256 digest;
        std::uint64_t total = 0;
        std::error_code ec;
        const bool inflated = inflate_gzip_member(gz, cap, [&](std::string_view piece) {
          digest.update(piece);
          total += piece.size();
          platform::write_all(temp, piece, ec);
          return !ec;
        });
        if (ec) return fail("保存未完成，请检查磁盘空间");
        if (!inflated) return fail("内置 Node 解压失败");
        if (total != expected_size || digest.hex_digest() != expected_sha256) return fail("内置 Node 完整性校验失败");
        return {};
      },
      data_dir);
  if (!saved) return saved;
  return proven_after_write(path, expected_sha256, checks, kExecutableMode);
}

// The attributes of the path can be read, links followed (a dangling link cannot).
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

Status create_folder(const fs::path& dir, const char* sentence) {
  std::error_code ec;
  platform::create_dirs(dir, platform::kPrivateDirMode, ec);
  if (ec) return fail(sentence);
  return verify_runtime_dir(dir);
}

}  // namespace

bool inflate_gzip_member(std::string_view gz, std::size_t cap, const std::function<bool(std::string_view)>& sink) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  std::string chunk(kInflateChunk, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::size_t total = 0;
  int rc = Z_OK;
  bool ok = true;
  while (ok && rc != Z_STREAM_END && total < cap) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ok = false;
      break;
    }
    const std::size_t produced = chunk.size() - z.avail_out;
    const std::size_t take = std::min(produced, cap - total);
    total += take;
    if (take > 0 && !sink(std::string_view(chunk.data(), take))) ok = false;
    if (produced == 0 && z.avail_in == 0 && rc != Z_STREAM_END) ok = false;  // the member ends early
  }
  inflateEnd(&z);
  return ok;
}

bool file_digest_matches(const std::string& expected, std::string_view bytes) { return sha256_hex(bytes) == expected; }

Status verify_runtime_dir(const fs::path& path) {
  std::error_code ec;
  auto kind = platform::node_kind_nofollow(path, ec);
  if (ec || kind == platform::NodeKind::Missing) return fail("无法验证内置运行时目录");
  if (kind == platform::NodeKind::Symlink) return fail("运行时不能放在链接目录中");
  return {};
}

Status install_verified_file(const fs::path& path, std::string_view bytes, const std::string& expected_sha256,
                             const fs::path& data_dir, DshFileChecks& checks) {
  if (exists_following_links(path)) {
    if (auto st = verify_runtime_dir(path); !st) return st;
    if (check_file(path, expected_sha256, checks, std::nullopt) == FileCheck::Intact) return {};
  }
  if (auto st = write_private_file(path, bytes, data_dir); !st) return st;
  return proven_after_write(path, expected_sha256, checks, std::nullopt);
}

bool DshFileChecks::known(const fs::path& path, const std::string& digest, const FileBasicIdentity& identity) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  return it != files_.end() && it->second.digest == digest && it->second.identity == identity;
}

void DshFileChecks::remember(const fs::path& path, const std::string& digest, const FileBasicIdentity& identity) {
  std::lock_guard lock(mutex_);
  files_[path] = Proven{digest, identity};
}

void DshFileChecks::forget(const fs::path& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

std::size_t DshFileChecks::digests_computed() const {
  std::lock_guard lock(mutex_);
  return digests_;
}

void DshFileChecks::count_digest() {
  std::lock_guard lock(mutex_);
  ++digests_;
}

DshFileChecks& DshFileChecks::process() {
  static DshFileChecks checks;
  return checks;
}

Result<DshRuntimePaths> prepare_dsh_runtime(const fs::path& data_dir, const DshPayloads& payloads,
                                            DshFileChecks& checks) {
  auto read = read_json_value(payloads.manifest);
  if (!read) return fail("内置 DSH 清单无效");
  const nlohmann::json manifest = std::move(*read);
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!manifest.is_object()) return nullptr;
    auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &*it;
  };

  if (auto st = create_folder(data_dir, "无法创建应用数据目录"); !st) return st.take_error();
  const fs::path root = data_dir / "dsh-runtime";
  if (auto st = create_folder(root, "无法解压内置 DSH，请检查空间和目录权限"); !st) return st.take_error();
  const auto* runtime_sha = member("runtimeSha256");
  if (!runtime_sha || !runtime_sha->is_string()) return fail("运行时摘要缺失");
  const std::string runtime_digest = runtime_sha->get<std::string>();
  const fs::path version_dir = root / runtime_digest.substr(0, 16);
  if (auto st = create_folder(version_dir, "无法准备 DSH 版本目录"); !st) return st.take_error();

  DshRuntimePaths paths{version_dir / dsh_node_name(), version_dir / "runtime.mjs"};
  const auto* node_sha = member("nodeSha256");
  if (!node_sha || !node_sha->is_string()) return fail("Node 摘要缺失");
  const std::string node_digest = node_sha->get<std::string>();

  bool node_intact = false;
  if (exists_following_links(paths.node)) {
    if (auto st = verify_runtime_dir(paths.node); !st) return st.take_error();
    node_intact = check_file(paths.node, node_digest, checks, kExecutableMode) == FileCheck::Intact;
  }
  if (!node_intact) {
    const auto* bytes = member("nodeBytes");
    const std::uint64_t expected_size = bytes && bytes->is_number_unsigned() ? bytes->get<std::uint64_t>() : 0;
    if (auto st = install_node_image(paths.node, payloads.node_gzip, expected_size, node_digest, data_dir, checks); !st)
      return st.take_error();
  }
  if (auto st = install_verified_file(paths.runtime, payloads.runtime, runtime_digest, data_dir, checks); !st)
    return st.take_error();
  return paths;
}

}  // namespace qel
