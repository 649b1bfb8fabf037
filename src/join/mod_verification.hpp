#pragma once
// Checks that every mod a server requires lies in the download folder with the catalogue's
// size and SHA-256, with one or two workers and a process-wide cache of files proven
// recently, and reports each finished file on `join:progress`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_helpers.hpp"
#include "join/catalogue.hpp"
#include "platform/result.hpp"

namespace qel::join {

inline constexpr std::size_t kHashBlockBytes = 1048576;
inline constexpr std::chrono::seconds kVerifiedFileLife{900};
inline constexpr std::size_t kVerifiedFileCacheCap = 512;

struct ModVerification {
  std::vector<bool> matched;  // one per required mod, catalogue order
  std::size_t reused = 0;
  int workers = 1;
};

// Files proven to match a digest, per account scope ("uid:generation") and real path; kept
// in memory only. Tests make their own with a clock they move.
class VerifiedFileCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VerifiedFileCache(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  // True when the entry is younger than 900 s, has the same six identity values and the
  // digest equal ignoring ASCII case.
  bool reusable(const std::string& scope, const std::string& path, const std::string& digest,
                const FileBasicIdentity& identity);
  // After a hash: drops other scopes and old entries (everything at 512 or more), then
  // stores this file when it matched and its identity is known.
  void update(const std::string& scope, const std::string& path, const std::string& digest,
              const FileBasicIdentity* identity, bool matched);
  std::size_t size();

  // The one cache of the process (`lock_mod_scan_state` guards it).
  static VerifiedFileCache& process();

 private:
  struct Entry {
    std::string digest;
    FileBasicIdentity identity;
    std::chrono::steady_clock::time_point verified_at;
  };
  Clock now_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// What a check works with besides its inputs.
struct VerifyEnv {
  VerifiedFileCache* cache = &VerifiedFileCache::process();
  // join_cancel_requested: read, never written.
  const std::atomic<bool>* cancel_requested = nullptr;
  // The join record's "verifying" update and the `join:progress` event; failures ignored.
  std::function<void(const nlohmann::json& change)> record;
  std::function<void(const nlohmann::json& payload)> emit;
  // How many workers the folder allows for these mods (1 or 2); the real rule by default.
  std::function<int(const std::filesystem::path& folder, const std::vector<ModFile>& mods)> choose_workers;
  // Called before each block is read (tests count reads and cancel mid-file).
  std::function<void(const std::string& name)> before_block;
};

// Blocking. The first error of any file ends the whole check with its sentence.
Result<ModVerification> verify_mod_files(const std::filesystem::path& folder, const std::vector<ModFile>& mods,
                                         const std::string& scope, const std::string& request_id, const VerifyEnv& env);

// The storage under the download folder, as far as the worker rule needs to know it.
enum class DiskKind {
  Unknown,     // no block device behind it (overlay and the like): nothing proves it fast
  SolidState,  // a fixed disk that reports no rotation
  Spinning,    // a fixed disk that reports rotation and is a real one: seeks cost
  Virtual,     // a hypervisor's disk: its rotation flag is the guest driver's default, not a
               // measurement, and the host's storage and cache serve it
  Removable,   // removable media
  Network,     // a network or FUSE file system
  Memory,      // a memory file system (tmpfs, ramfs)
};

// What decides between one and two workers, gathered from the system.
struct VolumeFacts {
  unsigned processors = 0;
  bool folder_resolves = false;
  DiskKind disk = DiskKind::Unknown;
  bool any_mod_is_link = false;
};
VolumeFacts volume_facts(const std::filesystem::path& folder, const std::vector<ModFile>& mods);
int workers_for(const VolumeFacts& facts, std::size_t mod_count);
// volume_facts + workers_for.
int choose_verification_workers(const std::filesystem::path& folder, const std::vector<ModFile>& mods);

// The disk behind a block device number as /sys/dev/block shows it (a partition is judged by
// its parent disk, a mapped or RAID device by its members). `sys_root` is "/sys" but for tests.
DiskKind block_device_kind(unsigned major, unsigned minor, const std::filesystem::path& sys_root = "/sys");

}  // namespace qel::join
