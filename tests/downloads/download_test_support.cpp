/*
 * Gives a test its own folder, points the data folder of the code under test into it, and reads
 * back the log lines written since. The constructor remembers how long the log was, and
 * download_log() starts from that point, keeping lines that carry this process's id. The free
 * functions supply the rest: reproducible bytes, whole-file reads and writes, base64 text and a
 * search for a line with given fragments.
 */
#include "downloads/download_test_support.hpp"

#include <sstream>

#include "core/app_dirs.hpp"
#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "platform/test_env.hpp"

namespace qel::test {
namespace {

fs::path download_log_path() { return app_data_dir() / "logs" / "download.log"; }

}  // namespace

TempDir::TempDir() {
  // Short names: the log redaction hides long mixed identifiers.
  static int counter = 0;
  // The process id keeps parallel test processes apart, and the counter keeps apart the folders of
  // one process. The counter is a plain int, so folders must not be made from several threads at
  // once.
  path_ = platform::temp_dir() / ("qeldl-" + std::to_string(platform::current_pid()) + "-" + std::to_string(++counter));
  fs::create_directories(path_);
  // canonical() needs an existing path, so it follows the creation. It resolves links, so paths
  // compared as text later agree with resolved ones.
  path_ = fs::canonical(path_);
  fs::create_directories(path_ / "config");
  // The data folder, this process's own: on Windows the known folders are shared by every
  // test process, and Wine's appends from several processes to one log are not atomic.
  testing::set_env("XDG_CONFIG_HOME", (path_ / "config").string().c_str());
  set_data_folder_parent(path_ / "config");
  std::error_code ec;
  // This has to come after the data folder is moved, since the log path is derived from it. With
  // no log yet, file_size() reports an error and a huge value, hence the reset to 0.
  log_start_ = fs::file_size(download_log_path(), ec);
  if (ec) log_start_ = 0;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::download_log() const {
  // A file smaller than at the start was rotated since, and the lines written before that are in
  // the ".old" file, past the same start.
  const std::string own = " pid=" + std::to_string(platform::current_pid()) + " ";
  std::vector<std::string> lines;
  const auto read_from = [&](const fs::path& file, std::uint64_t start) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    // The start is used only when the file still reaches that far; a shorter file is read from its
    // beginning. A missing file yields no lines.
    if (start > 0 && fs::file_size(file, ec) >= start && !ec) in.seekg(static_cast<std::streamoff>(start));
    std::string line;
    while (std::getline(in, line))
      if (line.find(own) != std::string::npos) lines.push_back(line);
  };
  std::error_code ec;
  const std::uint64_t now = fs::file_size(download_log_path(), ec);
  if (!ec && now >= log_start_) {
    read_from(download_log_path(), log_start_);
  } else {
    // With a start of 500 and a log now 200 bytes long, the old file is read from 500 and the new
    // one from 0, which keeps the lines in the order they were written.
    fs::path old = download_log_path();
    old += ".old";
    read_from(old, log_start_);
    read_from(download_log_path(), 0);
  }
  return lines;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  // A missing file reads as an empty string, so a test that cares about the difference checks for
  // existence as well.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(const std::string& bytes) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would be sign-extended and overwrite the
    // higher bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], kTable[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    // One leftover byte fills two characters and two pads: "M" is 77, which gives indexes 19 and
    // 16, so "TQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], '='};
  }
  return out;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  // A xorshift state of zero would stay zero for good; the + 1 keeps seed 0 away from it. A
  // shorter result is a prefix of a longer one with the same seed.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
  for (const auto& line : lines) {
    bool all = true;
    // The fragments must share one line, but their order in it does not matter.
    for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace qel::test
