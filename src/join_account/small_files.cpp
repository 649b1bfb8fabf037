#include "join_account/small_files.hpp"

#include "platform/capped_read.hpp"

namespace qel {

SmallRead read_small_file(const std::filesystem::path& path, std::size_t cap) {
  SmallRead r;
  std::error_code ec;
  const platform::FileHandle file = platform::open_nofollow_nonblocking(path, ec);
  if (ec) {
    const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    r.outcome = missing ? SmallReadOutcome::kMissing : SmallReadOutcome::kFailed;
    return r;
  }
  r.status = platform::status_of_handle(file, ec);
  if (ec || !r.status.is_regular) return r;
  auto bytes = platform::read_at(file, 0, cap, ec);
  if (!bytes) return r;
  r.bytes = std::move(*bytes);
  r.outcome = SmallReadOutcome::kOk;
  return r;
}

}  // namespace qel
