#include "join_account/small_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel {

namespace fs = std::filesystem;

std::optional<std::string> read_small_handle(const platform::FileHandle& file, std::size_t cap) {
  std::string out;
  out.resize(cap);
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::pread(file.fd(), out.data() + got, cap - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

SmallRead read_small_file(const fs::path& path, std::size_t cap) {
  SmallRead r;
  int fd;
  do {
    // Non-blocking, so that opening a FIFO planted at the path cannot hang.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    r.outcome = errno == ENOENT || errno == ENOTDIR ? SmallReadOutcome::kMissing : SmallReadOutcome::kFailed;
    return r;
  }
  platform::FileHandle file(fd);
  std::error_code ec;
  r.status = platform::status_of_handle(file, ec);
  if (ec || !r.status.is_regular) return r;
  auto bytes = read_small_handle(file, cap);
  if (!bytes) return r;
  r.bytes = std::move(*bytes);
  r.outcome = SmallReadOutcome::kOk;
  return r;
}

std::optional<nlohmann::json> parse_outside_json(std::string_view text, int max_depth) {
  bool too_deep = false;
  // The parser itself does not recurse; the callback only notes the depth reached.
  nlohmann::json::parser_callback_t note_depth = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > max_depth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), note_depth, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qel
