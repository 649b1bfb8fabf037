#include "downloads/file_move.hpp"

#include <array>
#include <thread>

#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"

namespace qel {
namespace fs = std::filesystem;

std::error_code system_move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  platform::rename_replace(from, to, ec);
  return ec;
}

bool is_transient_move_error(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  const auto cond = ec.default_error_condition();
  return cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted ||
         cond == std::errc::device_or_resource_busy || cond == std::errc::text_file_busy ||
         cond == std::errc::resource_unavailable_try_again || cond == std::errc::no_lock_available;
}

std::error_code rename_with_retry(const fs::path& from, const fs::path& to, const MoveFn& move, const SleepFn& sleep) {
  static constexpr std::array<int, 4> kWaitsMs{80, 160, 320, 640};
  for (std::size_t attempt = 0;; ++attempt) {
    std::error_code ec = move(from, to);
    if (!ec) return ec;
    if (!is_transient_move_error(ec) || attempt >= kWaitsMs.size()) return ec;
    const std::chrono::milliseconds wait(kWaitsMs[attempt]);
    if (sleep) sleep(wait);
    else std::this_thread::sleep_for(wait);
  }
}

Status replace_file_blocking(const fs::path& from, const fs::path& to, const MoveFn& move, const SleepFn& sleep) {
  std::error_code ec = rename_with_retry(from, to, move, sleep);
  if (ec) return fail(platform::os_error_text(ec));
  return {};
}

}  // namespace qel
