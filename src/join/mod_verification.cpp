#include "join/mod_verification.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "core/ascii.hpp"
#include "core/file_helpers.hpp"
#include "platform/error_kinds.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/machine.hpp"
#include "platform/read_some.hpp"
#include "platform/volume_storage.hpp"
#include "platform/utf8_path.hpp"

namespace qel::join {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kJoinCancelled = "已取消进服";
constexpr const char* kCannotReach = "无法访问模组文件";
constexpr const char* kBusy = "模组正被修改或无法读取，请稍后重试";
constexpr const char* kCannotInspect = "无法检查模组文件";
constexpr const char* kReadBroke = "模组校验中断";
constexpr const char* kChanged = "校验期间模组发生变化，请重试";
constexpr const char* kIncomplete = "模组校验未完整结束";

struct Slot {
  bool set = false;
  bool matched = false;
  bool reused = false;
};

// What the workers of one check share.
struct Check {
  const fs::path& folder;
  const std::vector<ModFile>& mods;
  const std::string& scope;
  const std::string& request_id;
  const VerifyEnv& env;
  const platform::FolderHandle* opened;  // null when the folder does not exist
  std::string real_folder;               // for the cache key

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<std::string> first_error;
  std::mutex results_mutex;
  std::vector<Slot> results;
  std::mutex progress_mutex;
  std::size_t completed = 0;

  bool cancelled() const { return env.cancel_requested && env.cancel_requested->load(); }
  bool halted() const { return stop.load() || cancelled(); }
  void fail(std::string sentence) {
    {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::move(sentence);
    }
    stop.store(true);
  }
};

// One file: matched / not matched (with the reused flag), or the sentence that ends the check.
Result<Slot> check_file(Check& c, const ModFile& mod) {
  if (c.halted()) return fail(kJoinCancelled);
  if (!c.opened) return Slot{true, false, false};
  std::error_code ec;
  const platform::NodeKind kind = c.opened->kind(mod.name, ec);
  if (ec) return fail(kCannotReach);
  // A link is never followed to wherever it points, a folder or special file is no archive.
  if (kind != platform::NodeKind::Regular) return Slot{true, false, false};
  // Nobody writes it while it is checked: a file open for writing elsewhere is busy.
  platform::FileHandle file = c.opened->open_file(mod.name, platform::FileAccess::ReadNoWriters, ec);
  if (ec) return fail(kBusy);
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail(kCannotInspect);
  if (!st.is_regular || st.size != mod.size) return Slot{true, false, false};

  auto identity = file_basic_identity(file);
  const std::string key_path = c.real_folder + "/" + mod.name;
  if (identity && c.env.cache && c.env.cache->reusable(c.scope, key_path, mod.sha256, identity.value())) {
    if (c.halted()) return fail(kJoinCancelled);
    return Slot{true, true, true};
  }

  std::vector<char> block(kHashBlockBytes);
  Sha256 sha;
  while (true) {
    if (c.halted()) return fail(kJoinCancelled);
    if (c.env.before_block) c.env.before_block(mod.name);
    const std::size_t got = platform::read_some(file, block.data(), block.size(), ec);
    if (ec) return fail(kReadBroke);
    if (got == 0) break;
    sha.update(std::string_view(block.data(), got));
  }
  if (identity) {
    auto again = file_basic_identity(file);
    if (!again || !(again.value() == identity.value())) return fail(kChanged);
  }
  const bool matched = ascii_iequals(sha.hex_digest(), mod.sha256);
  if (c.env.cache) c.env.cache->update(c.scope, key_path, mod.sha256, identity ? &identity.value() : nullptr, matched);
  return Slot{true, matched, false};
}

void worker(Check& c) {
  while (true) {
    if (c.stop.load()) return;
    if (c.cancelled()) return c.fail(kJoinCancelled);
    const std::size_t index = c.next.fetch_add(1);
    if (index >= c.mods.size()) return;
    const ModFile& mod = c.mods[index];
    auto slot = check_file(c, mod);
    if (!slot) return c.fail(slot.error());
    {
      std::lock_guard lock(c.results_mutex);
      c.results[index] = slot.value();
    }
    std::lock_guard lock(c.progress_mutex);
    const std::size_t k = ++c.completed;
    if (c.halted()) continue;
    const std::size_t total = c.mods.size();
    if (c.env.record) c.env.record(json{{"state", "verifying"}, {"checked", k}, {"total", total}});
    if (c.env.emit)
      c.env.emit(
          json{{"checked", k}, {"completed", k}, {"name", mod.name}, {"requestId", c.request_id}, {"total", total}});
  }
}

std::optional<std::string> read_sys_text(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

// ---- cache ---------------------------------------------------------------------------------

bool VerifiedFileCache::reusable(const std::string& scope, const std::string& path, const std::string& digest,
                                 const FileBasicIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return false;
  auto it = entries_.find({scope, path});
  if (it == entries_.end()) return false;
  return it->second.identity == identity && ascii_iequals(it->second.digest, digest) &&
         now_() - it->second.verified_at < kVerifiedFileLife;
}

void VerifiedFileCache::update(const std::string& scope, const std::string& path, const std::string& digest,
                               const FileBasicIdentity* identity, bool matched) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.first != scope || now - it->second.verified_at >= kVerifiedFileLife) it = entries_.erase(it);
    else ++it;
  }
  if (entries_.size() >= kVerifiedFileCacheCap) entries_.clear();
  entries_.erase({scope, path});
  if (matched && identity) entries_[{scope, path}] = Entry{digest, *identity, now};
}

std::size_t VerifiedFileCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

VerifiedFileCache& VerifiedFileCache::process() {
  static VerifiedFileCache cache;
  return cache;
}

// ---- workers -------------------------------------------------------------------------------

namespace {

// A disk that a hypervisor presents: a paravirtual one (virtio, Xen) by where it sits, an
// emulated one by the vendor it names.
bool is_hypervisor_disk(const fs::path& device) {
  for (const auto& part : device) {
    const std::string name = utf8_text(part);
    if (name.rfind("virtio", 0) == 0 || name.rfind("vbd-", 0) == 0) return true;
  }
  const std::string vendor = trim_ascii_space(read_sys_text(device / "device" / "vendor").value_or(""));
  for (const char* known : {"QEMU", "VMware", "VMware,", "VBOX", "Msft", "Xen", "Google"})
    if (vendor == known) return true;
  return false;
}

DiskKind disk_kind(const fs::path& device, int depth) {
  std::error_code ec;
  if (read_sys_text(device / "removable") == "1") return DiskKind::Removable;
  // A mapped or RAID device (LVM, dm-crypt, md) stands on its members: all virtual, it is
  // virtual too, whatever it inherited as its own flag.
  if (depth < 4 && fs::is_directory(device / "slaves", ec)) {
    std::vector<DiskKind> members;
    for (const auto& entry : fs::directory_iterator(device / "slaves", ec)) {
      fs::path member = fs::canonical(entry.path(), ec);
      if (ec) return DiskKind::Unknown;
      if (fs::exists(member / "partition", ec)) member = member.parent_path();
      members.push_back(disk_kind(member, depth + 1));
    }
    if (!members.empty() &&
        std::all_of(members.begin(), members.end(), [](DiskKind k) { return k == DiskKind::Virtual; }))
      return DiskKind::Virtual;
  }
  const auto rotational = read_sys_text(device / "queue" / "rotational");
  if (rotational == "0") return DiskKind::SolidState;
  if (rotational != "1") return DiskKind::Unknown;
  return is_hypervisor_disk(device) ? DiskKind::Virtual : DiskKind::Spinning;
}

}  // namespace

DiskKind block_device_kind(unsigned major, unsigned minor, const fs::path& sys_root) {
  std::error_code ec;
  fs::path device =
      fs::canonical(sys_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
  if (ec) return DiskKind::Unknown;
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  return disk_kind(device, 0);
}

VolumeFacts volume_facts(const fs::path& folder, const std::vector<ModFile>& mods) {
  VolumeFacts facts;
  const long n = platform::online_processor_count();
  facts.processors = n > 0 ? static_cast<unsigned>(n) : 0;
  const std::optional<fs::path> real = platform::resolved_path(folder);
  facts.folder_resolves = real.has_value();
  if (facts.folder_resolves) {
    const platform::VolumeStorage storage = platform::volume_storage(*real);
    switch (storage.kind) {
      case platform::StorageKind::BlockDevice:
        facts.disk = block_device_kind(storage.device_major, storage.device_minor);
        break;
      case platform::StorageKind::SolidState: facts.disk = DiskKind::SolidState; break;
      case platform::StorageKind::Spinning: facts.disk = DiskKind::Spinning; break;
      case platform::StorageKind::Removable: facts.disk = DiskKind::Removable; break;
      case platform::StorageKind::Network: facts.disk = DiskKind::Network; break;
      case platform::StorageKind::Memory: facts.disk = DiskKind::Memory; break;
      case platform::StorageKind::Unknown: break;
    }
  }
  std::error_code ec;
  for (const auto& mod : mods) {
    if (platform::node_kind_nofollow(folder / mod.name, ec) == platform::NodeKind::Symlink)
      facts.any_mod_is_link = true;
  }
  return facts;
}

namespace {

// Two readers pay off where reads cost no seek: solid-state, virtual and memory storage.
// A real spinning disk, removable media, a network or FUSE file system and storage that
// cannot be told keep one reader.
bool disk_takes_two_readers(DiskKind disk) {
  return disk == DiskKind::SolidState || disk == DiskKind::Virtual || disk == DiskKind::Memory;
}

}  // namespace

int workers_for(const VolumeFacts& facts, std::size_t mod_count) {
  const bool two = facts.processors >= 4 && mod_count >= 2 && facts.folder_resolves &&
                   disk_takes_two_readers(facts.disk) && !facts.any_mod_is_link;
  return two ? 2 : 1;
}

int choose_verification_workers(const fs::path& folder, const std::vector<ModFile>& mods) {
  return workers_for(volume_facts(folder, mods), mods.size());
}

// ---- the check -----------------------------------------------------------------------------

Result<ModVerification> verify_mod_files(const fs::path& folder, const std::vector<ModFile>& mods,
                                         const std::string& scope, const std::string& request_id,
                                         const VerifyEnv& env) {
  int workers = env.choose_workers ? env.choose_workers(folder, mods) : choose_verification_workers(folder, mods);
  workers = std::max(1, std::min<int>(workers, static_cast<int>(std::min<std::size_t>(mods.size(), 2))));

  std::error_code ec;
  platform::FolderHandle opened = platform::FolderHandle::open(folder, ec);
  const bool folder_missing = platform::is_not_found_error(ec);
  if (ec && !folder_missing && !mods.empty()) return fail(kCannotReach);

  Check c{folder, mods, scope, request_id, env, opened.valid() ? &opened : nullptr, {}};
  if (opened.valid()) {
    auto real = opened.final_path();
    c.real_folder = real ? utf8_text(*real) : utf8_text(folder);
  }
  c.results.resize(mods.size());
  if (workers == 2) {
    std::thread second([&c] { worker(c); });
    worker(c);
    second.join();
  } else {
    worker(c);
  }

  if (c.first_error) return fail(*c.first_error);
  if (c.cancelled()) return fail(kJoinCancelled);
  ModVerification out;
  out.workers = workers;
  for (const Slot& s : c.results) {
    if (!s.set) return fail(kIncomplete);
    out.matched.push_back(s.matched);
    if (s.reused) ++out.reused;
  }
  return out;
}

}  // namespace qel::join
