#include "game_directory/probe_service.hpp"

#include "game_directory/ledger.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/probe_removal.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"

namespace qel::game_directory {

void DirectoryProbes::cancel_own_directory_probe() { cancel_own_directory_probe_with({}); }

void DirectoryProbes::cancel_own_directory_probe_with(const std::function<void()>& after_generation_moved) {
  generation_.fetch_add(1);
  if (after_generation_moved) after_generation_moved();
  // Without a record no probe can be pending, and no lock file is made.
  std::error_code ec;
  platform::status_of_path(data_dir_ / kLedgerFileName, ec);
  if (ec) return;
  auto lock = LedgerLock::try_acquire(data_dir_);
  if (!lock) return;  // someone else is at the record; the sweep ends the probe later
  auto ledger = read_probe_ledger(data_dir_);
  if (!ledger) return;
  if (ledger->probe && ledger->probe->owner_pid == static_cast<std::uint32_t>(platform::current_pid())) {
    if (!remove_directory_probe(*ledger->probe)) return;  // the record keeps what may still be there
    ledger->probe.reset();
  }
  (void)write_probe_ledger(data_dir_, *ledger);
}

}  // namespace qel::game_directory
