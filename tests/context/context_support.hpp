#pragma once
// A small in-memory page table for the protocol tests: real brotli rows built from texts.
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "context/assets.hpp"

namespace qel::context::testing {

class FixtureTable {
 public:
  // Rows must be given sorted by key.
  explicit FixtureTable(std::vector<std::pair<std::string, std::string>> files,
                        std::string base_policy = "default-src 'self'");
  const PageTable& table() const { return table_; }
  // Replaces a row's compressed bytes with garbage.
  void corrupt(std::string_view key);

 private:
  std::deque<std::string> strings_;  // stable storage behind the string_views
  std::vector<AssetEntry> rows_;
  std::vector<ScriptHash> hashes_;
  std::vector<PagePolicy> policies_;
  PageTable table_;
};

}  // namespace qel::context::testing
