/*
 * Places a probe script in a temporary user folder and checks when it may be deleted again.
 * PlacedProbe puts the script on disk and builds the record that goes with it; a test then changes
 * the disk or the record and calls remove_directory_probe, which has to delete the file or refuse
 * with a fixed sentence. The later tests look up a process by its pid and cancel a probe through
 * the ledger, its lock and a generation counter. The record must be in the ledger before a cancel
 * can find the probe.
 */
#include "game_directory/probe_removal.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <fstream>
#include <functional>

#include "core/file_helpers.hpp"
#include "game_directory/game_folder_support.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/probe_service.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/links_support.hpp"
#include "platform/wine_support.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using testing::mkdirs;
using testing::put;

// A user folder with one placed probe, recorded as the client records it.
struct PlacedProbe {
  testing::TempDir tmp;
  // Built from tmp, so it has to stay declared after it. The canonical path has its links
  // resolved, so the links a test meets are the ones it made itself.
  fs::path root = mkdirs(fs::canonical(tmp.path()) / "user");
  Probe probe;

  // The order matters: the script text needs the deadline and the token, the path comes from the
  // probe's fields, and the identity can be read once the file is on disk.
  PlacedProbe() {
    probe.token = std::string(31, 'a') + "1";
    probe.root = root.string();
    probe.created = 1'700'000'000;
    probe.deadline = probe.created + kProbeLifetimeS;
    const std::string text = probe_script_text(probe.deadline, probe.token);
    probe.hash = sha256_hex(text);
    probe.owner_pid = static_cast<std::uint32_t>(platform::current_pid());
    probe.owner_uid = "10001";
    put(script(), text);
    probe.file_id = id_of(script());
  }
  fs::path script() const { return probe_script_path(probe); }
  // An identity that cannot be read does not stop the fixture: the error takes its place in the
  // record.
  static std::string id_of(const fs::path& p) {
    std::error_code open_ec;
    platform::FileHandle f = platform::open_for_reading(p, open_ec);
    auto id = probe_file_id(f);
    return id ? *id : id.error();
  }
};

TEST(ProbeRemoval, RemovesExactlyTheRecordedFile) {
  PlacedProbe p;
  ASSERT_TRUE(remove_directory_probe(p.probe));
  EXPECT_FALSE(fs::exists(probe_directory_path(p.probe)));
  EXPECT_TRUE(fs::is_directory(p.root / "scripts"));
  // Removed by hand already: nothing to do, and that is success.
  EXPECT_TRUE(remove_directory_probe(p.probe));

  // A foreign file keeps the probe folder alive, yet the removal still counts as a success because
  // the script itself is gone.
  PlacedProbe q;
  put(probe_directory_path(q.probe) / "notes.txt", "x");  // not the client's: stays
  ASSERT_TRUE(remove_directory_probe(q.probe));
  EXPECT_FALSE(fs::exists(q.script()));
  EXPECT_TRUE(fs::exists(probe_directory_path(q.probe) / "notes.txt"));
}

struct DoubtCase {
  const char* what;
  std::function<void(PlacedProbe&)> change;
  const char* sentence;
};

// Each change makes the removal refuse with its sentence and keep the script.
void expect_kept(const std::vector<DoubtCase>& cases) {
  for (auto& c : cases) {
    // A fresh folder and record per case, so one change cannot leak into the next.
    PlacedProbe p;
    c.change(p);
    auto removed = remove_directory_probe(p.probe);
    ASSERT_FALSE(removed) << c.what;
    EXPECT_EQ(removed.error(), c.sentence) << c.what;
    // symlink_status looks at the entry itself and does not follow it, so a link left at the
    // script's path counts as kept too.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p.script()))) << c.what;
  }
}

TEST(ProbeRemoval, AnyDoubtKeepsTheFile) {
  // Wine reports a file's status-change time as its creation time, so the write also moves
  // the creation time the identity carries; Windows keeps it and finds the new content.
  const char* const appended = qel::testing::under_wine() ? "探针文件身份已变化，保留原文件并停止新探针"
                                                          : "探针内容已变化，保留文件并停止新探针";
  // The cases differ in what gives the change away: the content, the file's identity, a record
  // that has no identity to compare, or a second name for the same file.
  expect_kept({
      {"a byte appended", [](PlacedProbe& p) { std::ofstream(p.script(), std::ios::app) << " "; }, appended},
      {"same bytes on a new inode",
       [](PlacedProbe& p) {
         // The bytes are equal, so the recorded hash still fits. Renaming a new file over the
         // script puts another inode at the same path, which the identity has to reveal.
         const std::string bytes = testing::read_file(p.script());
         put(p.script().string() + ".new", bytes);
         fs::rename(p.script().string() + ".new", p.script());
       },
       "探针文件身份已变化，保留原文件并停止新探针"},
      {"no recorded identity", [](PlacedProbe& p) { p.probe.file_id.reset(); },
       "探针文件身份已变化，保留原文件并停止新探针"},
      {"a second hard link", [](PlacedProbe& p) { fs::create_hard_link(p.script(), p.root / "elsewhere.lua"); },
       "探针路径出现链接，已停止清理"},
  });
}

TEST(ProbeRemoval, ALinkOnTheWayKeepsTheFile) {
  QEL_SKIP_WITHOUT_LINKS();
  expect_kept({
      {"scripts a link",
       [](PlacedProbe& p) {
         // The script's path still leads to the original file with its original bytes; the link in
         // place of the folder is reason enough to refuse.
         fs::rename(p.root / "scripts", p.root / "real-scripts");
         fs::create_directory_symlink(p.root / "real-scripts", p.root / "scripts");
       },
       "探针目录异常或含重解析点，未执行清理"},
      {"the script a link",
       [](PlacedProbe& p) {
         // A link at the script itself is answered with the same sentence as a file that is in
         // use.
         fs::rename(p.script(), p.root / "moved.lua");
         fs::create_symlink(p.root / "moved.lua", p.script());
       },
       "探针被占用，未删除任何文件；请关闭游戏后重试清理"},
  });
}

TEST(ProbeRemoval, AFileOpenForWritingStays) {
  PlacedProbe p;
  std::error_code ec;
  const auto folder = platform::FolderHandle::open(p.script().parent_path(), ec);
  // Linux would let an open file be unlinked, so the refusal has to come from the removal's own
  // check for a writer.
  platform::FileHandle writer = folder.open_file(p.script().filename().string(), platform::FileAccess::ReadWrite, ec);
  ASSERT_TRUE(writer.valid()) << ec.message();
  auto removed = remove_directory_probe(p.probe);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "探针被占用，未删除任何文件；请关闭游戏后重试清理");
  EXPECT_TRUE(fs::exists(p.script()));
  // Closing the writer is enough for a retry with the same record, so the refusal must have left
  // file and folder as they were.
  writer.reset();
  EXPECT_TRUE(remove_directory_probe(p.probe));
}

TEST(OwnerProcess, RunningEndedAndZombie) {
  auto self = owner_process_state(static_cast<std::uint32_t>(platform::current_pid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->running);
  EXPECT_GT(self->started, 116444736000000000ull);
  // Two lookups of one process must agree on its start value, or it could not be used to recognise
  // the process later.
  EXPECT_EQ(owner_process_state(static_cast<std::uint32_t>(platform::current_pid()))->started, self->started);

#ifndef _WIN32
  // A child that has exited but is not reaped yet runs nothing; once reaped it is gone.
  const pid_t child = ::fork();
  // _exit ends the child without running the exit handlers and stream flushes it inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped. Without the wait the lookup could
  // still find it running; a plain waitpid would already have removed the zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = owner_process_state(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(zombie->running);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto gone = owner_process_state(static_cast<std::uint32_t>(child));
  // A pid that no longer exists is a valid answer with running false, not an error.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->running);
#endif
}

TEST(OwnProbeCancel, RemovesOnlyThisProcessesProbe) {
  testing::TempDir data;
  {
    // No record: the generation moves, and not even a lock file appears.
    DirectoryProbes probes(data.path());
    probes.cancel_own_directory_probe();
    EXPECT_EQ(probes.generation(), 1u);
    EXPECT_FALSE(fs::exists(data / kLedgerLockName));
    // What runs between (the join's cancel) sees the generation already moved.
    std::uint64_t seen = 0;
    probes.cancel_own_directory_probe_with([&] { seen = probes.generation(); });
    EXPECT_EQ(seen, 2u);
  }
  PlacedProbe own;
  Ledger ledger = fresh_ledger(own.probe.created);
  ledger.attempted = {own.probe.root};
  ledger.probe = own.probe;
  ASSERT_TRUE(write_probe_ledger(data.path(), ledger));
  DirectoryProbes probes(data.path());
  {
    // Someone else at the record: nothing waits, nothing changes.
    auto held = LedgerLock::acquire(data.path());
    ASSERT_TRUE(held);
    // The cancel returns although the lock is taken. Leaving this block releases the lock, which
    // the next cancel needs to reach the record.
    probes.cancel_own_directory_probe();
    EXPECT_TRUE(fs::exists(own.script()));
  }
  probes.cancel_own_directory_probe();
  // The blocked cancel counted as well: 0 to 1 while the lock was held, 1 to 2 for the one that
  // removed the script.
  EXPECT_EQ(probes.generation(), 2u);
  EXPECT_FALSE(fs::exists(own.script()));
  auto after = read_probe_ledger(data.path());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->probe);
  // Cancelling clears the probe from the record but keeps the list of attempted folders.
  EXPECT_EQ(after->attempted, ledger.attempted);

  // Another process's probe is left for the sweep.
  PlacedProbe foreign;
  // Script, hash and identity are all in order here, so the differing pid is what keeps this probe
  // in place.
  foreign.probe.owner_pid = static_cast<std::uint32_t>(platform::current_pid()) + 1;
  ledger.probe = foreign.probe;
  ASSERT_TRUE(write_probe_ledger(data.path(), ledger));
  probes.cancel_own_directory_probe();
  EXPECT_TRUE(fs::exists(foreign.script()));
  EXPECT_EQ(read_probe_ledger(data.path())->probe, foreign.probe);
}

}  // namespace
}  // namespace qel::game_directory
