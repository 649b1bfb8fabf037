/*
 * Checks how downloaded archives are verified against the catalogue's size and digest, how proven
 * results are reused, and how many workers a disk gets. The Verification struct supplies the
 * callbacks of verify_mod_files and collects what they report; its mutex guards those lists
 * because two workers may call in at once. Each run clears the reports but keeps the cache, so a
 * second run on the same object shows what was reused. The last tests call workers_for,
 * block_device_kind and volume_facts directly, the disk kinds mostly on a made-up sysfs tree.
 */
#include "join/mod_verification.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/file_helpers.hpp"
#include "platform/folder_handle.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::write_file;

// A download folder with a few archives, a cache on a clock the test moves, and everything
// the check reports.
struct Verification {
  // Members are initialised in this order: folder needs tmp, and the cache's lambda reads clock.
  qel::testing::TempDir tmp;
  fs::path folder = tmp.path() / "Resources";
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  // The lambda holds this, so the cache sees every move of the clock member and the object has to
  // stay where it was built.
  VerifiedFileCache cache{[this] { return clock; }};
  // Atomic because on_block sets it from whichever thread is hashing.
  std::atomic<bool> cancel{false};
  int workers = 1;
  std::mutex mutex;
  std::map<std::string, int> blocks_read;  // per file name
  std::vector<json> events;
  std::vector<json> records;
  std::function<void(const std::string&)> on_block;

  Verification() { fs::create_directories(folder); }

  // The returned entry describes the file truthfully. Tests spoil the size or digest afterwards to
  // get a mismatch.
  ModFile add(const std::string& name, const std::string& content) {
    write_file(folder / name, content);
    return ModFile{name, content.size(), sha256_hex(content), std::nullopt, std::nullopt};
  }
  // The environment points back into this object, so it may not outlive it; run builds a new one
  // for each check.
  VerifyEnv env() {
    VerifyEnv e;
    e.cache = &cache;
    e.cancel_requested = &cancel;
    e.record = [this](const json& change) {
      std::lock_guard lock(mutex);
      records.push_back(change);
    };
    e.emit = [this](const json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
    };
    // Replaces the choice by disk kind, so a test gets the same number of workers on any machine.
    e.choose_workers = [this](const fs::path&, const std::vector<ModFile>&) { return workers; };
    e.before_block = [this](const std::string& name) {
      {
        // The lock covers only the counter. on_block runs after it is released, so a slow hook
        // does not hold up the other worker's reports.
        std::lock_guard lock(mutex);
        ++blocks_read[name];
      }
      if (on_block) on_block(name);
    };
    return e;
  }
  // Neither the cache nor the cancel flag is cleared. The scope has to be the same as in the
  // earlier run for a reuse to be possible.
  Result<ModVerification> run(const std::vector<ModFile>& mods, const std::string& scope = "1001:1") {
    events.clear();
    records.clear();
    blocks_read.clear();
    return verify_mod_files(folder, mods, scope, "req", env());
  }
  int total_blocks() {
    int n = 0;
    for (auto& [name, count] : blocks_read) n += count;
    return n;
  }
};

TEST(ModVerification, EachFileIsMatchedOrMissingAndReported) {
  Verification v;
  const ModFile good = v.add("good.zip", "good archive");
  ModFile wrong_size = v.add("short.zip", "short");
  // The file has 5 bytes and the entry now claims 6, with the digest still right.
  wrong_size.size += 1;
  ModFile wrong_content = v.add("changed.zip", "changed archive");
  // The size still fits, so only hashing the content can show this mismatch.
  wrong_content.sha256 = sha256_hex("something else!");
  const ModFile absent{"absent.zip", 3, sha256_hex("abc"), std::nullopt, std::nullopt};
  std::vector<ModFile> mods{good, wrong_size, wrong_content, absent};
#ifndef _WIN32  // Wine cannot make links
  // The target is not in the list. The link's entry has the right size and digest, so being a link
  // is the only reason for it to fail.
  const ModFile target = v.add("target.zip", "linked archive");
  fs::create_symlink(v.folder / "target.zip", v.folder / "linked.zip");
  mods.push_back(ModFile{"linked.zip", target.size, target.sha256, std::nullopt, std::nullopt});
#endif
  // A directory under an archive's name does not match, even against the size and digest of empty
  // content.
  fs::create_directories(v.folder / "folder.zip");
  mods.push_back(ModFile{"folder.zip", 0, sha256_hex(""), std::nullopt, std::nullopt});
  ModFile upper = v.add("upper.zip", "upper-case digest");
  // The catalogue may write digests in upper case; the comparison must not depend on letter case.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mods.push_back(upper);

  auto result = v.run(mods);
  ASSERT_TRUE(result) << result.error();
  // Only the first and the last entry match, so a new failing case has to go between them. The
  // list has 7 entries with the link and 6 on Windows.
  std::vector<bool> expected(mods.size(), false);
  expected.front() = expected.back() = true;  // good and upper
  EXPECT_EQ(result->matched, expected);
  EXPECT_EQ(result->reused, 0u);
  EXPECT_EQ(v.blocks_read.count("linked.zip"), 0u) << "a link is never hashed through its target";
  ASSERT_EQ(v.events.size(), mods.size()) << "every finished file is reported, missing ones too";
  for (std::size_t k = 0; k < mods.size(); ++k) {
    // One worker finishes files in list order, so the k-th report can be tied to the k-th name.
    EXPECT_EQ(v.events[k], (json{{"checked", k + 1},
                                 {"completed", k + 1},
                                 {"name", mods[k].name},
                                 {"requestId", "req"},
                                 {"total", mods.size()}}));
    EXPECT_EQ(v.records[k], (json{{"state", "verifying"}, {"checked", k + 1}, {"total", mods.size()}}));
  }

  // A download folder that does not exist: every mod is missing, nothing fails.
  fs::remove_all(v.folder);
  result = v.run({good, upper});
  ASSERT_TRUE(result) << result.error();
  // Both files were proven by the run above with the same scope and clock. Their cached proofs
  // must not hide that they are gone.
  EXPECT_EQ(result->matched, (std::vector<bool>{false, false}));
  EXPECT_EQ(v.events.size(), 2u);

  // No mods: one worker, nothing reported.
  result = v.run({});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->matched.empty());
  EXPECT_EQ(result->workers, 1);
  EXPECT_TRUE(v.events.empty());
}

TEST(ModVerification, ProvenFilesAreReusedUntilAnythingAboutThemChanges) {
  struct Case {
    const char* what;
    // Runs between two checks of the same file and may move the clock, touch the file or change
    // the entry or the scope.
    std::function<void(Verification&, ModFile&, std::string& scope)> change;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Verification&, ModFile&, std::string&) {}, true},
      {"899 s later", [](Verification& v, ModFile&, std::string&) { v.clock += std::chrono::seconds(899); }, true},
      {"digest now in lower case after upper",
       [](Verification&, ModFile& m, std::string&) {
         for (auto& c : m.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       },
       true},
      {"900 s later", [](Verification& v, ModFile&, std::string&) { v.clock += std::chrono::seconds(900); }, false},
      {"touched",
       [](Verification& v, ModFile& m, std::string&) {
         // The content stays the same, so only the changed time can tell the cache that its proof
         // no longer holds.
         fs::last_write_time(v.folder / m.name, fs::last_write_time(v.folder / m.name) + std::chrono::seconds(5));
       },
       false},
      {"account switched (generation)", [](Verification&, ModFile&, std::string& scope) { scope = "1001:2"; }, false},
      {"catalogue digest changed",
       [](Verification&, ModFile& m, std::string&) { m.sha256 = sha256_hex("another release"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Verification v;
    // One and a half blocks are read as a full block, a half block and the read that finds the
    // end, which gives the count of 3 below.
    ModFile mod = v.add("mod.zip", std::string(3 * kHashBlockBytes / 2, 'm'));
    // The first run sees the digest in upper case, so the lower-case row changes nothing but the
    // spelling.
    for (auto& ch : mod.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(v.run({mod}));
    EXPECT_EQ(v.total_blocks(), 3) << "1.5 MiB: two blocks and the end";
    std::string scope = "1001:1";
    c.change(v, mod, scope);
    auto again = v.run({mod}, scope);
    ASSERT_TRUE(again) << again.error();
    // The 899 s and 900 s rows fix the limit: a proof is good for less than 900 seconds, not for
    // exactly 900.
    EXPECT_EQ(again->reused, c.reused ? 1u : 0u);
    EXPECT_EQ(v.total_blocks(), c.reused ? 0 : 3) << "a reuse reads nothing";
  }
}

TEST(ModVerification, CacheKeepsOneScopeAndAtMost512Entries) {
  VerifiedFileCache cache;
  const FileBasicIdentity id{1, 2, 3, 4, 5, 6};
  // 600 different paths in one scope go past the limit. The check is an upper bound, so it does
  // not fix how many entries are dropped when the cache is full.
  for (int i = 0; i < 600; ++i) cache.update("s:1", "/f" + std::to_string(i), "d", &id, true);
  EXPECT_LE(cache.size(), 512u);
  cache.update("s:2", "/other", "d", &id, true);
  EXPECT_EQ(cache.size(), 1u) << "another scope drops the old one's entries";
  cache.update("s:2", "/other", "d", &id, false);
  EXPECT_EQ(cache.size(), 0u) << "a file that no longer matches leaves the cache";
}

std::vector<ModFile> eight_mods(Verification& v) {
  std::vector<ModFile> mods;
  // Sizes run from 1000 to 1007 and the filling letter from a to h, so no file could pass for
  // another.
  for (int i = 0; i < 8; ++i) mods.push_back(v.add("m" + std::to_string(i) + ".zip", std::string(1000 + i, 'a' + i)));
  return mods;
}

TEST(ModVerification, TwoWorkersReportInOrder) {
  Verification v;
  v.workers = 2;
  const std::vector<ModFile> mods = eight_mods(v);
  auto result = v.run(mods);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->workers, 2);
  EXPECT_EQ(result->matched, std::vector<bool>(8, true));
  ASSERT_EQ(v.events.size(), 8u);
  // Two threads finish files in an order nobody controls, yet the counter must reach the page as
  // 1, 2, 3 up to 8 with no gap or step back.
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(v.events[k]["checked"], k + 1);
}

TEST(ModVerification, OneErrorStopsBothWorkers) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: on Windows the check's open shares no writing, so nothing can change a file while "
                  "it is hashed";
#endif
  Verification v;
  v.workers = 2;
  const std::vector<ModFile> mods = eight_mods(v);
  // A file that changes while it is hashed ends the whole check. (A writer's open waits for
  // the check to close the file, so the change here is to its times.)
  v.on_block = [&v](const std::string& name) {
    // The hook runs just before a block of this file is read and sets its time back by an hour.
    // The bytes stay right, so the error comes from the changed file facts and not from the
    // digest.
    if (name == "m2.zip")
      fs::last_write_time(v.folder / name, fs::last_write_time(v.folder / name) - std::chrono::hours(1));
  };
  auto result = v.run(mods, "1001:2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "校验期间模组发生变化，请重试");
  // m2.zip is never reported as finished, so at most seven events can exist, whatever the other
  // worker managed to do.
  EXPECT_LT(v.events.size(), 8u);
}

TEST(ModVerification, CancellingStopsWithinOneBlock) {
  Verification v;
  const ModFile big = v.add("big.zip", std::string(4 * kHashBlockBytes, 'b'));
  const ModFile after = v.add("after.zip", "after");
  // The flag is set before the first of four full blocks. That block has already been counted, so
  // a total of 1 means that no further block was begun, in this file or the next.
  v.on_block = [&v](const std::string&) { v.cancel = true; };
  auto result = v.run({big, after});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "已取消进服");
  EXPECT_EQ(v.total_blocks(), 1);
  EXPECT_TRUE(v.events.empty());
}

TEST(ModVerification, AFileOpenForWritingElsewhereIsNotVerified) {
  Verification v;
  const ModFile mod = v.add("busy.zip", "being written");
  // Another open description writing to it (a downloader, an unzip tool).
#ifndef _WIN32
  {
    // Leases are what keeps writers out on Linux; a file system without them cannot show this.
    const int probe = ::open((v.folder / "busy.zip").c_str(), O_RDONLY | O_CLOEXEC);
    // The probe has to come before the writer is opened: Linux also refuses a read lease while the
    // file is open for writing, and the test would then skip itself everywhere. Closing the
    // descriptor gives the lease back.
    const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    ::close(probe);
    if (!leases) GTEST_SKIP() << "no file leases on this file system";
  }
#endif
  std::error_code ec;
  const auto folder = platform::FolderHandle::open(v.folder, ec);
  // Nothing is written through this handle. The content still fits the catalogue, so the open
  // writer alone causes the refusal.
  platform::FileHandle writer = folder.open_file("busy.zip", platform::FileAccess::ReadWrite, ec);
  ASSERT_TRUE(writer.valid()) << ec.message();
  auto result = v.run({mod});
  writer.reset();
  // An open writer fails the whole check instead of counting the file as missing, which would send
  // the page off to download it again.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "模组正被修改或无法读取，请稍后重试");
  // Once the writer is gone the file is checked as usual.
  result = v.run({mod});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->matched, std::vector<bool>{true});
}

TEST(ModVerification, TwoWorkersOnlyWhereReadsCostNoSeekAndNoModIsALink) {
  // Facts that allow two workers. Each case below starts from them, so a result of 1 can be traced
  // to what that row changes.
  const VolumeFacts fast{8, true, DiskKind::SolidState, false};
  struct Case {
    const char* what;
    VolumeFacts facts;
    std::size_t mods;
    int workers;
  };
  // Works on a copy, so fast stays as it is for the following rows.
  auto with = [&](auto change) {
    VolumeFacts f = fast;
    change(f);
    return f;
  };
  auto on = [&](DiskKind disk) { return with([disk](VolumeFacts& f) { f.disk = disk; }); };
  const std::vector<Case> cases = {
      {"solid-state disk, two mods", fast, 2, 2},
      {"virtual disk (reports rotation)", on(DiskKind::Virtual), 2, 2},
      {"memory file system", on(DiskKind::Memory), 2, 2},
      {"real spinning disk", on(DiskKind::Spinning), 4, 1},
      {"removable media", on(DiskKind::Removable), 4, 1},
      {"network or FUSE", on(DiskKind::Network), 4, 1},
      {"no block device to tell", on(DiskKind::Unknown), 4, 1},
      {"one mod", fast, 1, 1},
      {"three processors", with([](VolumeFacts& f) { f.processors = 3; }), 4, 1},
      {"processor count unknown", with([](VolumeFacts& f) { f.processors = 0; }), 4, 1},
      {"folder does not resolve", with([](VolumeFacts& f) { f.folder_resolves = false; }), 4, 1},
      {"a mod is a link", with([](VolumeFacts& f) { f.any_mod_is_link = true; }), 4, 1},
      {"a mod is a link, virtual disk", with([](VolumeFacts& f) {
         // A link rules out the second worker even on a disk kind that would otherwise get one.
         f.disk = DiskKind::Virtual;
         f.any_mod_is_link = true;
       }),
       4, 1},
  };
  // The rows fix two mods as enough for a second worker, three processors as too few and eight as
  // enough.
  for (const auto& c : cases) EXPECT_EQ(workers_for(c.facts, c.mods), c.workers) << c.what;
}

// The disk behind the folder as /sys shows it: every answer of the flags the rule reads.
TEST(ModVerification, DiskKindFromSys) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the disk kind is read from /sys; Windows asks the volume";
#endif
  qel::testing::TempDir sys;
  struct Disk {
    const char* name;
    const char* parent;      // under sys/devices
    const char* rotational;  // nullptr: no such file
    const char* removable;
    const char* vendor;  // nullptr: no device/vendor
  };
  // Builds one disk as sysfs lays it out: the disk's folder with its flags, and inside it a
  // partition folder marked by its partition file.
  auto make = [&](const Disk& d) {
    const fs::path dir = sys.path() / "devices" / d.parent / d.name;
    fs::create_directories(dir / "queue");
    fs::create_directories(dir / (std::string(d.name) + "1"));
    write_file(dir / (std::string(d.name) + "1") / "partition", "1");
    // Values end with a line break as in the real sysfs, so the reader has to cope with it. A null
    // entry leaves the file out, which must give Unknown and not a guess.
    if (d.rotational) write_file(dir / "queue" / "rotational", std::string(d.rotational) + "\n");
    write_file(dir / "removable", std::string(d.removable) + "\n");
    if (d.vendor) {
      fs::create_directories(dir / "device");
      write_file(dir / "device" / "vendor", std::string(d.vendor) + "\n");
    }
    return dir;
  };
  fs::create_directories(sys.path() / "dev" / "block");
  struct Case {
    Disk disk;
    // Chooses whether the device number leads to the partition folder or to the disk itself. The
    // flags lie only in the disk's folder, so from a partition the reader must go up.
    bool partition;
    // With the rotation flag at 1 the device path, name or vendor decides between Virtual and
    // Spinning. With 0 a virtio disk counts as SolidState, as vdb shows, and the removable flag
    // outranks both, as vdc shows.
    DiskKind kind;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"nvme0n1", "pci0000:00/0000:00:04.0/nvme/nvme0", "0", "0", nullptr}, true, DiskKind::SolidState},
      {{"sda", "pci0000:00/ata1/host0/target0:0:0/0:0:0:0/block", "1", "0", "ATA     "}, true, DiskKind::Spinning},
      {{"sdb", "pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0/block", "0", "1", "SanDisk "}, true, DiskKind::Removable},
      {{"sdc", "pci0000:00/ata2/host1/target1:0:0/1:0:0:0/block", "0", "0", "ATA     "}, false, DiskKind::SolidState},
      {{"vda", "pci0000:00/0000:00:02.0/virtio1/block", "1", "0", "0x1af4"}, true, DiskKind::Virtual},
      {{"sdd", "pci0000:00/0000:00:03.0/virtio2/host2/target2:0:0/2:0:0:0/block", "1", "0", "QEMU    "}, true, DiskKind::Virtual},
      {{"sde", "LNXSYSTM:00/VMBUS:00/host3/target3:0:0/3:0:0:0/block", "1", "0", "Msft    "}, true, DiskKind::Virtual},
      {{"sdf", "pci0000:00/0000:00:10.0/host4/target4:0:0/4:0:0:0/block", "1", "0", "VMware  "}, true, DiskKind::Virtual},
      {{"xvda", "vbd-51712/block", "1", "0", nullptr}, true, DiskKind::Virtual},
      {{"vdb", "pci0000:00/0000:00:05.0/virtio3/block", "0", "0", "0x1af4"}, true, DiskKind::SolidState},
      {{"vdc", "pci0000:00/0000:00:06.0/virtio4/block", "0", "1", "0x1af4"}, true, DiskKind::Removable},
      {{"sdg", "pci0000:00/ata3/host5/target5:0:0/5:0:0:0/block", nullptr, "0", "ATA     "}, true, DiskKind::Unknown},
  };
  // clang-format on
  unsigned minor = 0;
  for (const auto& c : cases) {
    const fs::path dir = make(c.disk);
    // The minor number is the row's position, counted from 1: sda is 8:2, vda is 8:5 and xvda is
    // 8:9. The mapped devices below use these numbers, so a row inserted higher up shifts them.
    const unsigned number = ++minor;
    fs::create_symlink(c.partition ? dir / (std::string(c.disk.name) + "1") : dir,
                       sys.path() / "dev" / "block" / ("8:" + std::to_string(number)));
    EXPECT_EQ(block_device_kind(8, number, sys.path()), c.kind) << c.disk.name;
  }
  // No link was made for 0:42, so the lookup finds nothing and must answer Unknown.
  EXPECT_EQ(block_device_kind(0, 42, sys.path()), DiskKind::Unknown) << "no block device (overlay)";

  // A mapped device (LVM) inherits the rotation flag of what it stands on: over virtual disks
  // it is virtual, over a real spinning disk it stays spinning.
  auto mapped = [&](const char* name, std::vector<const char*> members, unsigned number) {
    const fs::path dir = sys.path() / "devices" / "virtual" / "block" / name;
    fs::create_directories(dir / "queue");
    fs::create_directories(dir / "slaves");
    // The flag is 1 for every mapped device, so the different answers below can only come from the
    // members.
    write_file(dir / "queue" / "rotational", "1\n");
    write_file(dir / "removable", "0\n");
    for (const char* m : members) {
      // Resolves the number to the real partition folder, so the entry under slaves is named vda1
      // and not 8:5, and its flags are one level up.
      const fs::path member = fs::canonical(sys.path() / "dev" / "block" / m);
      fs::create_symlink(member, dir / "slaves" / member.filename());
    }
    fs::create_symlink(dir, sys.path() / "dev" / "block" / ("253:" + std::to_string(number)));
  };
  mapped("dm-0", {"8:5"}, 0);         // on vda1
  mapped("dm-1", {"8:5", "8:9"}, 1);  // on vda1 and xvda1
  mapped("dm-2", {"8:5", "8:2"}, 2);  // on vda1 and sda1
  EXPECT_EQ(block_device_kind(253, 0, sys.path()), DiskKind::Virtual);
  EXPECT_EQ(block_device_kind(253, 1, sys.path()), DiskKind::Virtual);
  // One spinning member among the virtual ones is enough to make the whole device spinning.
  EXPECT_EQ(block_device_kind(253, 2, sys.path()), DiskKind::Spinning);

  // The folder's file system decides first: memory file systems need no block device.
  EXPECT_EQ(volume_facts("/dev/shm", {}).disk, DiskKind::Memory);

  // A link among the mods is seen.
  qel::testing::TempDir dl;
  write_file(dl.path() / "a.zip", "a");
  fs::create_symlink(dl.path() / "a.zip", dl.path() / "b.zip");
  EXPECT_TRUE(volume_facts(dl.path(), {ModFile{"a.zip"}, ModFile{"b.zip"}}).any_mod_is_link);
  // The link b.zip is still in the folder. Only the mods that are asked about count, not
  // everything lying beside them.
  EXPECT_FALSE(volume_facts(dl.path(), {ModFile{"a.zip"}}).any_mod_is_link);
}

}  // namespace
}  // namespace qel::join
