/*
 * Builds a page table in memory from key and text pairs, in two passes. The first compresses every
 * text and hashes the script files; the second writes one policy for each HTML page, which must
 * wait because a policy lists the hashes of all script files. Rows, hashes and policies hold views
 * into strings_, so a text is stored there before anything points at it.
 */
#include "context/context_support.hpp"

#include <brotli/encode.h>

#include "context/page_hashes.hpp"

namespace qel::context::testing {

FixtureTable::FixtureTable(std::vector<std::pair<std::string, std::string>> files, std::string base) {
  // A deque leaves its elements in place when it grows at the end, so views handed out earlier
  // stay valid. A vector would move its strings and leave the views of short ones dangling.
  auto keep = [this](std::string s) -> std::string_view { return strings_.emplace_back(std::move(s)); };
  std::vector<std::string> all_hashes;
  for (auto& [key, text] : files) {
    size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::string packed(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(size);
    std::string_view bytes = keep(std::move(packed));
    rows_.push_back({keep(key), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.size()});
    if (is_script_key(key)) {
      hashes_.push_back({rows_.back().key, keep(script_hash_source(text))});
      all_hashes.push_back(script_hash_source(text));
    }
  }
  std::string_view base_view = keep(base);
  for (auto& [key, text] : files) {
    if (!is_html_key(key)) continue;
    std::vector<std::string> sources = all_hashes;
    std::string inline_list;
    for (const auto& body : inline_scripts(text)) {
      sources.push_back(script_hash_source(body));
      inline_list += (inline_list.empty() ? "" : " ") + script_hash_source(body);
    }
    policies_.push_back({keep(key), keep(inline_list), keep(page_policy(base_view, sources))});
  }
  table_ = PageTable{rows_, hashes_, policies_, base_view};
}

void FixtureTable::corrupt(std::string_view key) {
  for (auto& row : rows_) {
    if (row.key == key) {
      std::string_view junk = strings_.emplace_back(row.size + 8, '\xff');
      row.data = reinterpret_cast<const unsigned char*>(junk.data());
      row.size = junk.size();
    }
  }
}

}  // namespace qel::context::testing
