#pragma once
// The agent runtime on disk: the carried Node.js (one gzip member) and agent bundle,
// written as `node` and `runtime.mjs` into dsh-runtime/<first 16 hex digits of the
// bundle's digest>/ under the data folder, reused while intact, every link refused, both
// files proven against the built-in manifest before anything may run them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr const char* kDshNodeName = "node";

// Blocking; creates what is missing under `data_dir`, writes only files that differ.
Result<DshRuntimePaths> prepare_dsh_runtime(const std::filesystem::path& data_dir, const DshPayloads& payloads);

// The path itself, links not followed: "无法验证内置运行时目录" when it cannot be examined,
// "运行时不能放在链接目录中" when it is a link.
Status verify_runtime_dir(const std::filesystem::path& path);

// Leaves `path` holding exactly `bytes`, proven by digest; writes only when it differs.
Status install_verified_file(const std::filesystem::path& path, std::string_view bytes,
                             const std::string& expected_sha256, const std::filesystem::path& data_dir);

// One gzip member inflated, cut after `cap` bytes (so a member that inflates without end
// costs no more than the cap); nothing when it does not decode or ends early.
std::optional<std::string> inflate_gzip_member(std::string_view gz, std::size_t cap);

// sha256_hex(bytes) equals `expected` exactly.
bool file_digest_matches(const std::string& expected, std::string_view bytes);

}  // namespace qel
