#include "dsh_runtime/runtime_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;

// The inflated image is cut one byte past its manifest size (so that a longer one fails the
// size check), and never past this: the Linux executable is larger than the 100 MB that
// would do for Windows.
constexpr std::size_t kMaxNodeImage = 256 * 1024 * 1024;
constexpr std::size_t kInflateChunk = 32 * 1024;

// A runtime file as it is on disk; nothing for a link, a special file or one larger than any
// image this program carries.
std::optional<std::string> read_whole(const fs::path& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxNodeImage) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(have + 64 * 1024);
    ssize_t n = ::read(file.fd(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > kMaxNodeImage) return std::nullopt;  // grew while being read
  }
  bytes.resize(have);
  return bytes;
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

std::optional<std::string> inflate_gzip_member(std::string_view gz, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::string chunk(kInflateChunk, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END && out.size() < cap) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::nullopt;
    }
    std::size_t produced = chunk.size() - z.avail_out;
    out.append(chunk.data(), std::min(produced, cap - out.size()));
    if (produced == 0 && z.avail_in == 0 && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::nullopt;  // the member ends early
    }
  }
  inflateEnd(&z);
  return out;
}

bool file_digest_matches(const std::string& expected, std::string_view bytes) {
  return sha256_hex(bytes) == expected;
}

Status verify_runtime_dir(const fs::path& path) {
  std::error_code ec;
  auto kind = platform::node_kind_nofollow(path, ec);
  if (ec || kind == platform::NodeKind::Missing) return fail("无法验证内置运行时目录");
  if (kind == platform::NodeKind::Symlink) return fail("运行时不能放在链接目录中");
  return {};
}

Status install_verified_file(const fs::path& path, std::string_view bytes, const std::string& expected_sha256,
                             const fs::path& data_dir) {
  if (exists_following_links(path)) {
    if (auto st = verify_runtime_dir(path); !st) return st;
    auto current = read_whole(path);
    if (current && file_digest_matches(expected_sha256, *current)) return {};
  }
  if (auto st = write_private_file(path, bytes, data_dir); !st) return st;
  if (auto st = verify_runtime_dir(path); !st) return st;
  auto back = read_whole(path);
  if (!back) return fail("无法验证内置运行时");
  if (!file_digest_matches(expected_sha256, *back)) return fail("内置运行时校验失败");
  return {};
}

Result<DshRuntimePaths> prepare_dsh_runtime(const fs::path& data_dir, const DshPayloads& payloads) {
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

  DshRuntimePaths paths{version_dir / kDshNodeName, version_dir / "runtime.mjs"};
  const auto* node_sha = member("nodeSha256");
  if (!node_sha || !node_sha->is_string()) return fail("Node 摘要缺失");
  const std::string node_digest = node_sha->get<std::string>();

  bool node_intact = false;
  if (exists_following_links(paths.node)) {
    if (auto st = verify_runtime_dir(paths.node); !st) return st.take_error();
    auto current = read_whole(paths.node);
    node_intact = current && file_digest_matches(node_digest, *current);
  }
  if (!node_intact) {
    const auto* bytes = member("nodeBytes");
    std::uint64_t expected_size = bytes && bytes->is_number_unsigned() ? bytes->get<std::uint64_t>() : 0;
    auto image = inflate_gzip_member(payloads.node_gzip, std::min<std::uint64_t>(expected_size, kMaxNodeImage) + 1);
    if (!image) return fail("内置 Node 解压失败");
    if (image->size() != expected_size || !file_digest_matches(node_digest, *image))
      return fail("内置 Node 完整性校验失败");
    if (auto st = install_verified_file(paths.node, *image, node_digest, data_dir); !st) return st.take_error();
  }
  // Saved files are 0600; the executable needs 0700 (the mode change leaves the
  // modification time alone).
  std::error_code ec;
  platform::set_mode_nofollow(paths.node, 0700, ec);
  if (auto st = install_verified_file(paths.runtime, payloads.runtime, runtime_digest, data_dir); !st)
    return st.take_error();
  return paths;
}

}  // namespace qel
