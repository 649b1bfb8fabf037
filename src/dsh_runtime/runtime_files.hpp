#pragma once
// The agent runtime on disk: the carried Node.js (one gzip member) and agent bundle,
// written as `node` and `runtime.mjs` into dsh-runtime/<first 16 hex digits of the
// bundle's digest>/ under the data folder, reused while intact, every link refused, both
// files proven against the built-in manifest before anything may run them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/file_helpers.hpp"
#include "platform/result.hpp"

namespace qel {

// What the program carries: the manifest text and the two payloads.
struct DshPayloads {
  std::string_view manifest;
  std::string_view node_gzip;
  std::string_view runtime;
};

struct DshRuntimePaths {
  std::filesystem::path node;
  std::filesystem::path runtime;
};

// The carried Node.js as it is named on disk: "node", "node.exe" on Windows.
std::string dsh_node_name();

// The runtime files this process has proven intact, each with its identity (file ID, size and
// times) at that moment. A file is hashed again only when its identity changes, so each version
// is read once per start of the client, not once per question.
class DshFileChecks {
 public:
  bool known(const std::filesystem::path& path, const std::string& digest, const FileBasicIdentity& identity) const;
  void remember(const std::filesystem::path& path, const std::string& digest, const FileBasicIdentity& identity);
  void forget(const std::filesystem::path& path);
  // How many files were hashed so far (tests and the benchmark).
  std::size_t digests_computed() const;
  void count_digest();

  // The client's own.
  static DshFileChecks& process();

 private:
  struct Proven {
    std::string digest;
    FileBasicIdentity identity;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Proven> files_;
  std::size_t digests_ = 0;
};

// Blocking; creates what is missing under `data_dir`, writes only files that differ.
Result<DshRuntimePaths> prepare_dsh_runtime(const std::filesystem::path& data_dir, const DshPayloads& payloads,
                                            DshFileChecks& checks = DshFileChecks::process());

// The path itself, links not followed: "无法验证内置运行时目录" when it cannot be examined,
// "运行时不能放在链接目录中" when it is a link.
Status verify_runtime_dir(const std::filesystem::path& path);

// Leaves `path` holding exactly `bytes`, proven by digest; writes only when it differs.
Status install_verified_file(const std::filesystem::path& path, std::string_view bytes,
                             const std::string& expected_sha256, const std::filesystem::path& data_dir,
                             DshFileChecks& checks);

// One gzip member inflated into `sink` piece by piece, cut after `cap` bytes (so a member that
// inflates without end costs no more than the cap); false when it does not decode, ends early
// or the sink refuses a piece.
bool inflate_gzip_member(std::string_view gz, std::size_t cap, const std::function<bool(std::string_view)>& sink);

// sha256_hex(bytes) equals `expected` exactly.
bool file_digest_matches(const std::string& expected, std::string_view bytes);

}  // namespace qel
