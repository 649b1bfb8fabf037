#pragma once
// The pages carried inside the executable: every file of the pages folder, brotli-compressed at
// build time, found by its exact key ("/" + its path below the folder, forward slashes).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::context {

struct AssetEntry {
  std::string_view key;
  const unsigned char* data;  // brotli bytes
  std::size_t size;
  std::size_t decoded_size;
};

// One content-security-policy hash source per JavaScript asset.
struct ScriptHash {
  std::string_view key;
  std::string_view source;  // 'sha256-...'
};

// Per HTML page: the hash sources of its inline scripts (space-separated, often empty) and the
// whole policy its answers carry.
struct PagePolicy {
  std::string_view key;
  std::string_view inline_hashes;
  std::string_view policy;
};

struct PageTable {
  std::span<const AssetEntry> assets;  // sorted by key
  std::span<const ScriptHash> script_hashes;
  std::span<const PagePolicy> page_policies;
  std::string_view base_policy;  // without script-src

  const AssetEntry* find(std::string_view key) const;
  const PagePolicy* policy_for(std::string_view key) const;
};

// The table built from the pages folder of this build.
const PageTable& embedded_pages();

// The original bytes of one asset.
Result<std::string> decode_asset(const AssetEntry& entry);

}  // namespace qel::context
