// One local operation at a time, on real files under temporary roots: the request rules, the
// mode gates and the read-only operations.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai_local/local_access_fixture.hpp"
#include "ai_local/local_executor.hpp"
#include "ai_local/repair_backups.hpp"
#include "core/file_helpers.hpp"
#include "platform/links_support.hpp"
#include "platform/machine.hpp"
#include "platform/mount_namespace_support.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/wine_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// Sends JSON requests through the parser and the executor to real files in a temporary folder, and
// compares the answers or the exact refusal sentences. Setup makes a game root and a downloads
// root and grants them in Read mode. A test may call enable() again to change the mode; run() then
// uses the new token, because it reads grant_ at each call. Two tests go beyond plain requests:
// one changes the grant while a digest runs in a second thread, the other works on bind mounts.
class LocalExecutor : public testing::LocalAccessTest {
 protected:
  void SetUp() override {
    game_ = tmp_ / "game";
    downloads_ = tmp_ / "downloads";
    fs::create_directories(game_ / "mods" / "repo");
    fs::create_directories(game_ / "settings");
    fs::create_directories(downloads_);
    // This comes after the folders are made, because enable() calls fs::canonical, which throws
    // for a path that does not exist.
    enable(LocalMode::Read);
  }
  // Replaces the current grant and keeps its token for run(). The roots are granted in canonical
  // form, so tests that compare root paths must also use fs::canonical and not game_ or downloads_
  // as they stand.
  void enable(LocalMode mode) {
    grant({{"game", fs::canonical(game_)}, {"downloads", fs::canonical(downloads_)}}, mode);
  }
  // A request that succeeds comes back as "answered " plus its JSON, so a comparison with a
  // refusal sentence fails and prints what was answered.
  std::string error_of(const json& request) {
    auto r = run(request);
    return r ? "answered " + r->dump() : r.error();
  }

  fs::path game_, downloads_;
  testing::PlantedLinks links_;
};

TEST_F(LocalExecutor, RequestRulesComeFirstThenTheGrantThenTheModeGate) {
  struct Case {
    LocalMode mode;
    json request;
    std::string sentence;
  };
  const std::string action = "只有环境操作可指定 action", place = "只有日志读取可指定搜索或读取位置";
  const std::string read_mode = "当前为仅可查看模式，未修改文件；需要你切换权限模式";
  const std::string full_only = "只有完全权限模式可执行游戏相关环境命令";
  const std::string unsupported = "不支持此本机操作；不能执行任意命令或修改系统设置";
  // None of these files exist, so each refusal must come before any file lookup. The sentences
  // also lack the "request: " prefix that run() puts before parser errors, so they come from the
  // executor. The same action error in Full and Read mode shows that the mode plays no part in it,
  // and "Read_file" shows that operation names are case-sensitive.
  const std::vector<Case> cases = {
      {LocalMode::Full, {{"operation", "read_file"}, {"path", "a.log"}, {"action", "flush_dns"}}, action},
      {LocalMode::Read, {{"operation", "read_file"}, {"path", "a.log"}, {"action", "flush_dns"}}, action},
      {LocalMode::Full, {{"operation", "hash_file"}, {"path", "a.zip"}, {"offset", 0}}, place},
      {LocalMode::Full, {{"operation", "list_files"}, {"query", "x"}}, place},
      {LocalMode::Full, {{"operation", "environment_action"}, {"action", "flush_dns"}, {"offset", 1}}, place},
      {LocalMode::Read, {{"operation", "reset_config"}, {"path", "settings/game-settings.json"}}, read_mode},
      {LocalMode::Read, {{"operation", "create_directory"}, {"path", "mods"}}, read_mode},
      {LocalMode::Read, {{"operation", "environment_action"}, {"action", "flush_dns"}}, full_only},
      {LocalMode::Workspace, {{"operation", "environment_action"}, {"action", "flush_dns"}}, full_only},
      {LocalMode::Full, {{"operation", "delete_file"}, {"path", "mods/a.zip"}}, unsupported},
      {LocalMode::Read, {{"operation", "Read_file"}}, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    enable(c.mode);
    EXPECT_EQ(error_of(c.request), c.sentence);
  }
  // A stale grant stops everything but a malformed request, which is refused even then.
  grant_ = "0123456789abcdef0123456789abcdef";
  // The replaced token has the right form, 32 hexadecimal digits, so it is refused because it does
  // not match and not because of its shape.
  EXPECT_EQ(error_of({{"operation", "list_files"}}), "本机诊断授权已关闭或已变化，操作已停止");
  EXPECT_EQ(error_of({{"operation", "list_files"}, {"offset", 3}}), place);
}

TEST_F(LocalExecutor, ReadFileWindowsFollowTheFileSize) {
  // Short words: nothing here looks like a key to the redaction.
  std::string small, large;
  // 1,000 words of 5 bytes make 5,000 bytes, which fit in one window of 12,000. The large file has
  // 10,000 pieces of 5 bytes, 50,000 in all, and so needs several windows.
  for (int i = 0; i < 1000; ++i) small += "word ";
  for (int i = 0; i < 10000; ++i) large += i % 2 ? "ab cd" : "wx yz";
  write_file(game_ / "small.log", small);
  write_file(game_ / "large.log", large);
  struct Case {
    const char* path;
    std::optional<std::uint64_t> offset;
    std::string content;
    bool truncated;
    std::uint64_t next;
    bool reached_end;
  };
  // Without an offset the window is the end of the file: 50,000 - 12,000 = 38,000. With offset 0
  // it ends at 12,000 and the end is not reached. At offset 50,000 nothing is left to read, yet
  // truncated stays true, because the answer does not hold the whole file.
  const std::vector<Case> cases = {
      {"small.log", std::nullopt, small + "\n", false, 5000, true},
      // Redaction ends the text with a line feed; a full window loses it to the 12,000-character cut.
      {"large.log", std::nullopt, large.substr(38000), true, 50000, true},
      {"large.log", 0, large.substr(0, 12000), true, 12000, false},
      {"large.log", 50000, "", true, 50000, true},
  };
  for (const auto& c : cases) {
    json request = {{"operation", "read_file"}, {"path", c.path}};
    if (c.offset) request["offset"] = *c.offset;
    SCOPED_TRACE(request.dump());
    auto r = run(request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["content"], c.content);
    EXPECT_EQ((*r)["truncated"], c.truncated);
    EXPECT_EQ((*r)["nextOffset"], c.next);
    EXPECT_EQ((*r)["reachedEnd"], c.reached_end);
    EXPECT_EQ((*r)["encoding"], "UTF-8");
    EXPECT_EQ((*r)["path"], c.path);
    // The request names no root, so the answer gives null and not the name of the root that was
    // used, although the file was found in the game root.
    EXPECT_EQ((*r)["root"], nullptr);
    EXPECT_EQ((*r)["range"], "每次最多12000字节，offset省略时读取末尾；已过滤可识别凭据");
  }
  // An offset equal to the size, 50,000, was accepted above with empty content; one byte further
  // is an error.
  EXPECT_EQ(error_of({{"operation", "read_file"}, {"path", "large.log"}, {"offset", 50001}}),
            "读取位置超过文件长度，请重新检查文件");
}

TEST_F(LocalExecutor, OnlyTextFilesAreReadAndSecretsAreHidden) {
  write_file(game_ / "settings" / "GAME.LOG", "password: hunter2\nok line\n");
  write_file(game_ / "beamng.log.1", "old");
  write_file(game_ / "notes", "x");
  // The backslash is taken as a separator and comes back as a forward slash, and the upper-case
  // extension passes the text file check.
  auto r = run({{"operation", "read_file"}, {"root", "game"}, {"path", "settings\\GAME.LOG"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"], "[敏感信息已隐藏]\nok line\n");
  EXPECT_EQ((*r)["path"], "settings/GAME.LOG");
  EXPECT_EQ((*r)["root"], "game");
  // The first two files exist, so the refusal is about their names: only the last extension
  // counts, which is ".1" for the first, and "notes" has none. The empty path gets the same
  // sentence.
  for (const char* path : {"beamng.log.1", "notes", ""})
    EXPECT_EQ(error_of({{"operation", "read_file"}, {"path", path}}), "仅读取相关日志和文本配置文件") << path;
  // The path rules of the granted roots hold for every read.
  EXPECT_EQ(error_of({{"operation", "read_file"}, {"root", "launcher"}, {"path", "a.log"}}), "此目录不在已授权范围内");
  EXPECT_EQ(error_of({{"operation", "read_file"}, {"path", "../x.log"}}), "只允许授权目录内的相对路径");
  // This name has an accepted extension, so the request gets past the name check and fails at the
  // lookup.
  EXPECT_EQ(error_of({{"operation", "read_file"}, {"path", "missing.log"}}), "路径不存在");
}

TEST_F(LocalExecutor, SearchKeepsMatchingLinesOfOneWindow) {
  std::string log;
  // 100 lines match, far more than the 40 that are kept, and the whole log is under 3 KiB, so the
  // line limit is what cuts the result.
  for (int i = 0; i < 100; ++i) log += "line " + std::to_string(i) + " ERROR here\r\nquiet\n";
  write_file(game_ / "beamng.log", log);
  std::string distant(300000, 'x');
  // The line feed at 300,000 and "needle one" with its own take 12 bytes, and the filler takes
  // 262,144 - 12. A 256 KiB window starting at 300,000 therefore ends at 562,144, just before the
  // line feed that precedes "needle two".
  distant += "\nneedle one\n" + std::string(262144 - 12, 'y') + "\nneedle two\n";
  write_file(game_ / "far.txt", distant);

  // The query matches only because its outer spaces are trimmed and case is ignored.
  auto r = run({{"operation", "search_file"}, {"path", "beamng.log"}, {"query", "  Error "}});
  ASSERT_TRUE(r) << r.error();
  std::string want;
  // The carriage return stays in each kept line; redaction turns CR LF between lines into LF.
  for (int i = 0; i < 40; ++i) want += (i ? "\n" : "") + ("line " + std::to_string(i) + " ERROR here");
  EXPECT_EQ((*r)["content"], want + "\r\n");
  // The next offset follows the bytes read, not the lines kept: it is the end of the file although
  // 60 matching lines were left out.
  EXPECT_EQ((*r)["nextOffset"], log.size());
  EXPECT_EQ((*r)["range"], "每次仅搜索指定文件最多256KiB，最多40行；无结果不证明全文件没有错误");

  // The window starts at the offset: the second needle lies beyond it.
  auto paged = run({{"operation", "search_file"}, {"path", "far.txt"}, {"query", "needle"}, {"offset", 300000}});
  ASSERT_TRUE(paged) << paged.error();
  EXPECT_EQ((*paged)["content"], "needle one\n");
  EXPECT_EQ((*paged)["nextOffset"], 562144);
  EXPECT_EQ((*paged)["reachedEnd"], false);

  // 66 characters of 3 bytes and 2 of one byte make 200 bytes in only 68 characters, which shows
  // that the limit counts bytes. One more letter makes 201 and is refused.
  std::string cjk200;
  for (int i = 0; i < 66; ++i) cjk200 += "错";
  cjk200 += "ab";
  ASSERT_EQ(cjk200.size(), 200u);
  const std::string bad = "请指定不超过200字节的日志搜索文本";
  struct Case {
    std::optional<std::string> query;
    bool accepted;
  };
  // A query of spaces counts as missing. The 200-byte query occurs nowhere in the log, and its
  // empty content shows that finding nothing is an answer and not an error.
  for (const Case& c :
       std::vector<Case>{{"   ", false}, {std::nullopt, false}, {cjk200, true}, {cjk200 + "c", false}}) {
    json request = {{"operation", "search_file"}, {"path", "beamng.log"}};
    if (c.query) request["query"] = *c.query;
    auto got = run(request);
    EXPECT_EQ(got.ok(), c.accepted) << request.dump();
    if (!c.accepted) EXPECT_EQ(got.error(), bad);
    else EXPECT_EQ((*got)["content"], "");
  }
}

TEST_F(LocalExecutor, ListFilesExaminesAtMost201EntriesAndSkipsHiddenOnes) {
  struct Case {
    int files;
    bool key_and_link;
    std::size_t entries;
    bool truncated;
  };
  // With 200 files the folder ends before the limit, so nothing is truncated. With 250 the 201st
  // entry only proves that there is more: 200 are returned and truncated is true.
  for (const Case& c : std::vector<Case>{{200, false, 200, false}, {250, false, 200, true}, {3, true, 3, false}}) {
    SCOPED_TRACE(c.files);
    const fs::path dir = downloads_ / ("d" + std::to_string(c.files));
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) write_file(dir / ("m" + std::to_string(i) + ".zip"), "zip");
    if (c.key_and_link) {
      write_file(dir / "key", "secret");
      QEL_PLANT_LINK(links_, game_, dir / "to-game");
      fs::create_directory(dir / "sub");
    }
    auto r = run({{"operation", "list_files"}, {"root", "downloads"}, {"path", dir.filename().string()}});
    ASSERT_TRUE(r) << r.error();
    const json& entries = (*r)["entries"];
    EXPECT_EQ((*r)["truncated"], c.truncated);
    if (!c.key_and_link) {
      EXPECT_EQ(entries.size(), c.entries);
      continue;
    }
    std::map<std::string, json> by_name;
    // The order of a directory listing is not fixed, so the entries are looked up by name.
    for (const auto& e : entries) by_name[e["name"].get<std::string>()] = e;
    EXPECT_EQ(by_name.size(), 4u);  // three files and the folder; no key, no link
    EXPECT_EQ(by_name["m0.zip"], (json{{"name", "m0.zip"}, {"directory", false}, {"bytes", 3}}));
    EXPECT_EQ(by_name["sub"]["directory"], true);
  }
  EXPECT_TRUE(run({{"operation", "list_files"}}));  // the game root itself
  // The path exists and lies inside the root but is not a folder, so this is the listing's own
  // error and not the one for a missing path.
  write_file(game_ / "a.log", "x");
  EXPECT_EQ(error_of({{"operation", "list_files"}, {"path", "a.log"}}), "无法列出目录");
}

TEST_F(LocalExecutor, HashFileTakesZipFilesOnly) {
  // The upper-case extension must be accepted, while "mod.zip.part" is refused because ".zip" is
  // not its last extension.
  write_file(downloads_ / "Mod.ZIP", "zip bytes");
  write_file(downloads_ / "mod.zip.part", "part");
  auto r = run({{"operation", "hash_file"}, {"root", "downloads"}, {"path", "Mod.ZIP"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"sha256", sha256_hex("zip bytes")}, {"path", "Mod.ZIP"}}));
  EXPECT_EQ(error_of({{"operation", "hash_file"}, {"root", "downloads"}, {"path", "mod.zip.part"}}),
            "仅支持校验ZIP模组文件");
  // A second name for the file is refused by the guarded open.
  fs::create_hard_link(downloads_ / "Mod.ZIP", downloads_ / "same.zip");
  // The name ends in ".zip", so the extension check lets it pass and the refusal is about the
  // link.
  EXPECT_EQ(error_of({{"operation", "hash_file"}, {"root", "downloads"}, {"path", "same.zip"}}), "不能读取链接文件");
}

// The read position of this process's descriptor open on `file`, or nothing.
std::optional<std::uint64_t> read_position_of(const fs::path& file) {
  std::error_code ec;
  // Each entry here is a symbolic link to the opened file, so `file` must be the canonical path to
  // compare equal. If the folder cannot be opened, the loop does not run and the result is empty.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between the listing and this call. The error then goes to
    // link_ec, and the empty path returned matches nothing.
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::uint64_t pos = 0;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return std::nullopt;
}

TEST_F(LocalExecutor, AChangeOfTheGrantStopsADigestAtItsNextRead) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Linux only: it watches the digest's read position in /proc/self/fdinfo (a change of the grant "
         "stopping a copy at its next read is shown by LocalModifications.ASafetyCopyNeverLeavesAPartialOrOverwrittenFile)";
#endif
  const fs::path big = fs::canonical(game_) / "mods" / "big.zip";
  { std::ofstream out(big); }
  // The sparse file takes almost no disk space, yet all of its 1 GiB must be read, which leaves
  // time to catch the digest halfway.
  fs::resize_file(big, 1ULL << 30);  // 1 GiB, sparse
  // The async policy is needed: a deferred call would not start before get(), and wait_for would
  // never report it ready, so the loop below would not end.
  auto digest = std::async(std::launch::async, [&] {
    return run({{"operation", "hash_file"}, {"path", "mods/big.zip"}});
  });
  // Under the grant's lock the digest cannot pass its next check: once it has read
  // something, a new generation is made there, as every switch-off or switch-on does.
  std::optional<std::uint64_t> seen;
  while (digest.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // This look is taken without the lock and only saves needless locking. Position 0 means that
    // the file is open but nothing has been read yet.
    if (auto p = read_position_of(big); !p || *p == 0) {
      std::this_thread::yield();
      continue;
    }
    std::lock_guard lock(ctx_.lock());
    // The position is read again under the lock, because the digest may have ended and closed the
    // file since the first look. Only a position seen here proves that it is still running.
    seen = read_position_of(big);
    if (seen && *seen > 0) {
      // Only the generation changes; token, roots and mode stay as they were. The stop therefore
      // shows that the running digest compares the generation too.
      ctx_.authorization().generation += 1;
      break;
    }
  }
  auto r = digest.get();
  // If the digest ended too early, the test fails here with its own message, so that a missed
  // moment is not taken for a missing grant check.
  ASSERT_TRUE(seen && *seen > 0 && *seen < (1ULL << 30)) << "the digest ended before it was seen running";
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), "本机诊断授权已关闭或已变化，操作已停止");
}

TEST_F(LocalExecutor, BackupListShowsReadableRecordsAndWhichOnesFitNow) {
  // The backup folder does not exist yet, and that gives an empty list, not an error.
  EXPECT_EQ(*run({{"operation", "list_backups"}}), (json{{"backups", json::array()}}));
  const fs::path folder = repair_backup_folder(ctx_);
  fs::create_directories(folder);
  const std::string game = fs::canonical(game_).string();
  auto record = [&](const std::string& id, const std::string& owner, const std::string& original) {
    return json{{"createdAt", 5},           {"id", id},       {"operation", "reset_config"},
                {"originalRoot", original}, {"owner", owner}, {"path", "settings/game-settings.json"},
                {"root", "game"},           {"schema", 2},    {"sha256", std::string(64, 'a')}};
  };
  // Each of the other two records differs from ours in one respect: `other` belongs to account
  // 10002, and `moved` was made when the game root was at another path. Either is enough to make a
  // record incompatible, but both are still listed.
  const std::string ours(32, 'a'), other(32, 'b'), moved(32, 'c');
  write_file(folder / (ours + ".json"), record(ours, "10001", game).dump());
  write_file(folder / (other + ".json"), record(other, "10002", game).dump());
  write_file(folder / (moved + ".json"), record(moved, "10001", "/elsewhere/game").dump());
  // This is valid JSON but not an object, so it is listed with every detail null and compatible
  // false.
  write_file(folder / "list.json", "[1]");
  write_file(folder / "broken.json", "{");
  // 7,998 letters and two quotes make 8,000 bytes of valid JSON. Were it not left out for its
  // size, it would be expected to add a second null entry and break the count below.
  write_file(folder / "big.json", "\"" + std::string(7998, 'x') + "\"");  // 8,000 bytes
  write_file(folder / "note.JSON", record(ours, "10001", game).dump());
  auto r = run({{"operation", "list_backups"}});
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, bool> compatible;
  int nulls = 0;
  for (const auto& b : (*r)["backups"]) {
    if (b["backupId"].is_null()) {
      ++nulls;
      EXPECT_EQ(b, (json{{"backupId", nullptr},
                         {"compatible", false},
                         {"createdAt", nullptr},
                         {"operation", nullptr},
                         {"originalRoot", nullptr},
                         {"path", nullptr},
                         {"root", nullptr}}));
      continue;
    }
    compatible[b["backupId"].get<std::string>()] = b["compatible"].get<bool>();
    if (b["backupId"] == ours) {
      EXPECT_EQ(b, (json{{"backupId", ours},
                         {"compatible", true},
                         {"createdAt", 5},
                         {"operation", "reset_config"},
                         {"originalRoot", game},
                         {"path", "settings/game-settings.json"},
                         {"root", "game"}}));
    }
  }
  EXPECT_EQ(nulls, 1);  // the list; the broken, oversized and upper-case ones are left out
  EXPECT_EQ(compatible, (std::map<std::string, bool>{{ours, true}, {other, false}, {moved, false}}));
}

TEST_F(LocalExecutor, EnvironmentReportsThisSystemAndTheGrantedRoots) {
  auto r = run({{"operation", "environment"}});
  ASSERT_TRUE(r) << r.error();
#ifdef _WIN32
  EXPECT_EQ((*r)["os"], "windows");
#else
  EXPECT_EQ((*r)["os"], "linux");
#endif
  // The answer gives the processor count as text, so the number is converted before the
  // comparison.
  EXPECT_EQ((*r)["processors"], std::to_string(platform::online_processor_count()));
  EXPECT_FALSE((*r)["architecture"].get<std::string>().empty());
  EXPECT_EQ((*r)["roots"],
            (json{{"downloads", fs::canonical(downloads_).string()}, {"game", fs::canonical(game_).string()}}));
  EXPECT_EQ((*r)["note"], "只读设备查询；路径存在不表示游戏、登录或进服已成功");
  if (testing::under_wine()) {
    // Wine's PowerShell is a stub that runs no CIM query: the answer says the format is unknown.
    EXPECT_EQ((*r)["hardware"]["available"], false) << (*r)["hardware"].dump();
  } else {
    EXPECT_TRUE((*r)["hardware"].contains("os")) << (*r)["hardware"].dump();
  }
}

TEST_F(LocalExecutor, MountPointsInsideARootAreRefusedLikeLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it bind-mounts inside a mount namespace of its own";
#else
  fs::create_directories(tmp_ / "outside");
  write_file(tmp_ / "outside" / "secret.log", "outside secret");
  // A bind mount needs an existing target, so the folder and the file are made first. The file's
  // own text, "inside", differs from the text mounted over it.
  fs::create_directories(game_ / "mods" / "bound");
  write_file(game_ / "settings" / "game.log", "inside");
  // A folder and a file of the same filesystem bound into the root: only the mount tells them apart.
  auto answer = testing::with_private_mounts([&] {
    // A failed mount returns an empty object, which makes the assertion on "mounted" fail below.
    // Only a namespace that cannot be made skips the test.
    if (::mount((tmp_ / "outside").c_str(), (game_ / "mods" / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((tmp_ / "outside" / "secret.log").c_str(), (game_ / "settings" / "game.log").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
      return std::string("{}");
    json seen;
    // This direct read, past the executor, proves that the mount is in place. Without it a refusal
    // or a short listing would prove nothing.
    seen["mounted"] = testing::read_file(game_ / "mods" / "bound" / "secret.log");
    auto outcome = [&](const json& request) {
      auto r = run(request);
      return r ? r->dump() : r.error();
    };
    // The four requests meet the mounts in different ways: as an entry of a listed folder, as the
    // listed folder itself, as a parent folder in a path, and as the file to be read.
    seen["list mods"] = outcome({{"operation", "list_files"}, {"path", "mods"}});
    seen["list bound"] = outcome({{"operation", "list_files"}, {"path", "mods/bound"}});
    seen["read through"] = outcome({{"operation", "read_file"}, {"path", "mods/bound/secret.log"}});
    seen["read bound file"] = outcome({{"operation", "read_file"}, {"path", "settings/game.log"}});
    return seen.dump();
  });
  if (!answer) GTEST_SKIP() << "no mount namespace can be made here (neither root nor user namespaces)";
  const json seen = json::parse(*answer);
  ASSERT_EQ(seen.value("mounted", ""), "outside secret") << "the bind mounts were not made: " << *answer;
  const std::string refused = "不能访问符号链接或重解析路径";
  std::vector<std::string> listed;
  // The outcome may be an error sentence and not JSON. With exceptions off, parse then gives a
  // discarded value, the list stays empty, and the comparison below fails and shows the sentence.
  const json mods = json::parse(seen["list mods"].get<std::string>(), nullptr, false);
  if (mods.is_object())
    for (const auto& entry : mods["entries"]) listed.push_back(entry["name"]);
  // In a listing the mounted folder is silently left out and "repo" from the setup remains; a
  // request that names the mount or a path through it is refused.
  EXPECT_EQ(listed, std::vector<std::string>{"repo"}) << seen["list mods"];
  EXPECT_EQ(seen["list bound"], refused);
  EXPECT_EQ(seen["read through"], refused);
  EXPECT_EQ(seen["read bound file"], refused);
#endif
}

}  // namespace
}  // namespace qel
