/*
 * Finds embedded pages and their policies by exact key, null when unknown, and unpacks an entry's
 * brotli bytes.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace qel::context {

const AssetEntry* PageTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound may stop at the next larger key ("/c" when "/b" is missing), hence the equality
  // check.
  return it != assets.end() && it->key == key ? &*it : nullptr;
}

const PagePolicy* PageTable::policy_for(std::string_view key) const {
  for (const auto& p : page_policies) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

Result<std::string> decode_asset(const AssetEntry& entry) {
  std::string out(entry.decoded_size, '\0');
  size_t out_size = out.size();
  // An empty file still has a (tiny) brotli stream; a zero-length output buffer needs a valid pointer.
  uint8_t dummy = 0;
  uint8_t* dest = out.empty() ? &dummy : reinterpret_cast<uint8_t*>(out.data());
  // out_size goes in as capacity and comes back as bytes written, so a stream shorter than
  // decoded_size fails too.
  if (BrotliDecoderDecompress(entry.size, entry.data, &out_size, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != entry.decoded_size) {
    return fail("内置页面文件已损坏：" + std::string(entry.key));
  }
  return out;
}

}  // namespace qel::context
