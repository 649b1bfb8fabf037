#pragma once
// A fresh private folder per test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qel::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // A new folder under a random name (create_directory fails on an existing one).
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("qel-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        break;
      }
      if (attempt > 100) std::abort();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Letters whose pattern shifts along the file, so a piece read from the wrong offset shows.
inline std::string numbered_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

}  // namespace qel::testing
