#pragma once
// Shared helpers of the download tests: a private temporary folder, small file I/O, and a
// data folder of its own so that download.log can be read back.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qel::test {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed at the end, that holds the data folder of
// the code under test, so that its logs land here.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& leaf) const { return path_ / leaf; }
  // Lines of download.log this process wrote since the folder was made.
  std::vector<std::string> download_log() const;

 private:
  fs::path path_;
  std::uintmax_t log_start_ = 0;
};

void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);
std::string base64(const std::string& bytes);
// Deterministic bytes that differ for every seed.
std::string pattern_bytes(std::size_t n, unsigned seed);
// True when some line contains every one of the fragments.
bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& fragments);

}  // namespace qel::test
