// Proposed modifications and their confirmation on real files under temporary roots: what may
// be proposed, what a confirmation re-checks, the repair backups it takes and exact restores.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai_local/environment_actions.hpp"
#include "ai_local/local_access_fixture.hpp"
#include "ai_local/local_confirm.hpp"
#include "ai_local/local_executor.hpp"
#include "ai_local/local_proposals.hpp"
#include "ai_local/repair_backups.hpp"
#include "core/file_helpers.hpp"
#include "platform/known_folders.hpp"
#include "platform/windows_commands.hpp"
#include "platform/links_support.hpp"
#include "platform/wine_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Expected when an operation id is no longer waiting, because it was already answered or was
// pushed out by newer proposals.
constexpr const char* kGone = "操作已失效，请重新检查";
// Expected both when a confirmation carries the wrong grant and when the grant changes while a
// backup is being copied.
constexpr const char* kStopped = "本机诊断授权已关闭或已变化，操作已停止";
constexpr const char* kOnlyZip = "仅支持隔离游戏模组或下载目录中的 ZIP 文件";
// The 64-bit type makes products such as 256 * kMiB 64-bit as well, matching the sizes the space
// checks take.
constexpr std::uint64_t kMiB = 1048576;

class LocalModifications : public testing::LocalAccessTest {
 protected:
  // The files come in near-identical pairs so that a refusal can be pinned to the root or the
  // folder. There is a ZIP below mods and one directly in the game folder, a ZIP in the launcher
  // folder, and a game-settings.json in both game and downloads.
  void SetUp() override {
    game_ = tmp_ / "game";
    downloads_ = tmp_ / "downloads";
    launcher_ = tmp_ / "launcher";
    // The folders must exist before enable() runs, because fs::canonical fails on a path that is
    // not there.
    for (const fs::path& d :
         {game_ / "mods" / "repo", game_ / "settings", downloads_ / "sub", downloads_ / "settings", launcher_})
      fs::create_directories(d);
    write_file(game_ / "mods" / "repo" / "a.zip", "mod a");
    write_file(game_ / "loose.zip", "loose");
    write_file(game_ / "settings" / "game-settings.json", "{\"graphics\":\"high\"}\n");
    // The upper-case extension checks that a ZIP is recognised whatever the case of its name.
    write_file(downloads_ / "sub" / "X.ZIP", "mod x");
    write_file(downloads_ / "settings" / "game-settings.json", "{}");
    write_file(launcher_ / "a.zip", "launcher zip");
    // Both actions only echo a word, so confirming a DNS flush in a test never touches the
    // resolver of the machine it runs on.
    auto programs = std::make_shared<EnvironmentPrograms>();
    programs->actions = {{"network_info", echo("listing")}, {"flush_dns", echo("flushed")}};
    ctx_.programs = programs;
    // The hook reads the flag at the time of the call, so a test can start the "game" between a
    // proposal and its confirmation without installing a new hook.
    ctx_.game_running = [this]() -> Result<bool> { return game_running_.load(); };
    enable(LocalMode::Workspace);
  }
  // Grants the same three roots in the given mode. Tests call it again to change mode or to get
  // access back after a revocation. The roots are canonical, which is why expected paths are built
  // through shown().
  void enable(LocalMode mode) {
    grant({{"game", fs::canonical(game_)},
           {"downloads", fs::canonical(downloads_)},
           {"launcher", fs::canonical(launcher_)}},
          mode);
  }
  // Turns an answer or a refusal into one string, so a single comparison covers both and a failure
  // prints what really came back. JSON objects keep their keys sorted, so the dump does not depend
  // on the order in which a test lists them.
  std::string outcome(const Result<json>& r) { return r ? r->dump() : r.error(); }
  // A program of the system that prints one line (CR LF on Windows, which the answer makes LF).
  static std::vector<std::string> echo(const std::string& text) {
    // The text becomes part of a shell command line, so it has to be a plain word without shell
    // characters.
    if (!platform::kOnWindows) return {"/bin/sh", "-c", "echo " + text};
    const auto system = platform::system_programs_dir();
    return {platform::windows_path_join(system.value_or("C:\\windows\\system32"), "cmd.exe"), "/c", "echo " + text};
  }
  // A place below a root as the answers show it: the granted folder, then the names with the
  // system's separator.
  static std::string shown(const fs::path& root, std::string_view relative) {
    // Starts from the canonical folder because that is the form in which enable() grants it.
    fs::path p = fs::canonical(root);
    // Appends one name per round. For "mods/repo/a.zip" (15 characters) the slashes are found at 4
    // and 9, then the end at 15 stands in for a slash; at becomes 16 and the loop stops.
    for (std::size_t at = 0; at <= relative.size();) {
      const std::size_t slash = std::min(relative.find('/', at), relative.size());
      p /= std::string(relative.substr(at, slash - at));
      at = slash + 1;
    }
    return p.string();
  }
  // Proposes, then confirms; the confirmation's answer.
  Result<json> propose_and_confirm(const json& request) {
    // Both halves run under the grant_ held at the time. A refused proposal is passed on
    // unchanged, so callers can compare its sentence just like one from the confirmation.
    auto proposal = run(request);
    if (!proposal) return proposal.take_error();
    // Some requests are answered at once without an operation id, such as creating a folder that
    // already exists. That is reported as an error here so that it cannot pass for a confirmed
    // change.
    if (!proposal->contains("operationId")) return Error{"no proposal: " + proposal->dump()};
    return confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true);
  }
  fs::path backups() { return repair_backup_folder(ctx_); }
  // Sorted because directory iteration has no defined order. A folder that does not exist gives an
  // empty list, which lets tests use this before the first backup has been made.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path game_, downloads_, launcher_;
  // Atomic so that the hook may be called from another thread than the one running the test.
  std::atomic<bool> game_running_{false};
  testing::PlantedLinks links_;
};

// Runs each request only as far as the proposal, in Workspace mode, and compares either the
// proposed target or the exact refusal.
TEST_F(LocalModifications, OnlyTheKnownTargetsCanBeProposed) {
  struct Case {
    json request;
    std::string target;  // the proposal's target, or the refusal
  };
  // A quarantine takes a ZIP below the game's mods or in downloads, so loose.zip and the
  // launcher's ZIP are refused. "Mods" fails because the folder name must match in case. An absent
  // path, "" and "./" all mean the root itself. For backup ids, 31 characters is too short and a
  // trailing "g" is not hexadecimal, while 32 times "A" is well formed and fails only because no
  // such backup exists.
  const std::vector<Case> cases = {
      {{{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}}, shown(game_, "mods/repo/a.zip")},
      {{{"operation", "quarantine_file"}, {"path", "loose.zip"}}, kOnlyZip},
      {{{"operation", "quarantine_file"}, {"root", "downloads"}, {"path", "sub/X.ZIP"}},
       shown(downloads_, "sub/X.ZIP")},
      {{{"operation", "quarantine_file"}, {"root", "launcher"}, {"path", "a.zip"}}, kOnlyZip},
      {{{"operation", "quarantine_file"}, {"path", "settings/game-settings.json"}}, kOnlyZip},
      {{{"operation", "reset_config"}, {"root", "game"}, {"path", "settings\\game-settings.json"}},
       shown(game_, "settings/game-settings.json")},
      {{{"operation", "reset_config"}, {"root", "downloads"}, {"path", "settings/game-settings.json"}},
       "仅支持备份后重置游戏的 game-settings.json"},
      {{{"operation", "create_directory"}, {"path", "Mods"}}, "仅支持创建游戏 mods 或 settings 目录"},
      {{{"operation", "create_directory"}, {"path", "mods/new"}}, "仅支持创建游戏 mods 或 settings 目录"},
      {{{"operation", "create_directory"}, {"path", ""}}, "不能修改授权根目录"},
      {{{"operation", "quarantine_file"}}, "不能修改授权根目录"},
      {{{"operation", "reset_config"}, {"path", "./"}}, "不能修改授权根目录"},
      {{{"operation", "quarantine_file"}, {"path", "mods/repo/b.zip"}}, "路径不存在"},
      {{{"operation", "restore_backup"}}, "缺少备份编号"},
      {{{"operation", "restore_backup"}, {"backup_id", std::string(31, 'a')}}, "备份编号无效"},
      {{{"operation", "restore_backup"}, {"backup_id", std::string(31, 'a') + "g"}}, "备份编号无效"},
      {{{"operation", "restore_backup"}, {"backup_id", std::string(32, 'A')}}, "当前账号没有此备份"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto r = run(c.request);
    // No flag is needed to say which result a case expects: a wrong refusal is compared with a
    // path, and a wrong acceptance compares its path with a sentence, so both fail.
    if (!r) {
      EXPECT_EQ(r.error(), c.target);
      continue;
    }
    EXPECT_EQ((*r)["confirmationRequired"], true);
    EXPECT_EQ((*r)["target"], c.target);
    EXPECT_EQ((*r)["operationId"].get<std::string>().size(), 32u);
    EXPECT_EQ((*r)["backupDirectory"], backups().string());
  }
  // Nothing changed on disk: no backup folder either.
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

// Compares the two modes. Workspace turns a folder creation into a proposal, while Full carries it
// out at once; a DNS flush needs a confirmation even in Full.
TEST_F(LocalModifications, DirectoriesAndEnvironmentActions) {
  // The fixture creates mods, so it has to go before there is anything to create.
  fs::remove_all(game_ / "mods");
  const std::string mods = shown(game_, "mods");
  // The folder exists already, so there is nothing to confirm and the request is answered
  // directly.
  auto existing = run({{"operation", "create_directory"}, {"path", "settings"}});
  EXPECT_EQ(outcome(existing),
            (json{{"alreadyExisted", true}, {"created", false}, {"path", shown(game_, "settings")}}).dump());
  auto proposal = run({{"operation", "create_directory"}, {"path", "mods"}});
  ASSERT_TRUE(proposal) << proposal.error();
  EXPECT_EQ((*proposal)["operation"], "create_directory");
  EXPECT_EQ((*proposal)["target"], mods);
  EXPECT_EQ((*proposal)["description"], "创建缺失的游戏目录 " + mods + "，不覆盖已有文件。");
  // A proposal alone must not create the folder.
  EXPECT_FALSE(fs::exists(game_ / "mods"));

  enable(LocalMode::Full);
  auto now = run({{"operation", "create_directory"}, {"path", "mods"}});
  EXPECT_EQ(outcome(now), (json{{"alreadyExisted", false}, {"created", true}, {"path", mods}}).dump());
  EXPECT_TRUE(fs::is_directory(game_ / "mods"));

  // This action only reports, so its output comes back straight from the request, without an
  // operation id.
  auto listing = run({{"operation", "environment_action"}, {"action", "network_info"}});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["output"], "listing\n");
  auto flush = run({{"operation", "environment_action"}, {"action", "flush_dns"}});
  ASSERT_TRUE(flush) << flush.error();
  // Compares the whole object so that an extra or lost field is noticed. The operation id differs
  // on each run and is therefore copied from the answer itself. The backup directory is null
  // because no file is going to change.
  EXPECT_EQ(
      *flush,
      (json{
          {"backupDirectory", nullptr},
          {"confirmationRequired", true},
          {"description",
           platform::kOnWindows
               ? "清除本机 DNS 解析缓存（ipconfig /flushdns）。会影响本机后续域名解析；不会修改 DNS 服务器地址。"
               : "清除本机 DNS 解析缓存（resolvectl flush-caches）。会影响本机后续域名解析；不会修改 DNS 服务器地址。"},
          {"operationId", (*flush)["operationId"]},
          {"systemChange", true}}));
  // A Winsock reset exists on Windows only; there it is proposed, and this table has no program for it.
  auto winsock = run({{"operation", "environment_action"}, {"action", "reset_winsock"}});
  if (platform::kOnWindows) {
    ASSERT_TRUE(winsock) << winsock.error();
    EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*winsock)["operationId"].get<std::string>(), true)),
              "环境操作不受支持");
  } else {
    EXPECT_EQ(outcome(winsock), "环境操作不受支持");
  }
  // Without an action name the request is refused before anything is proposed.
  EXPECT_EQ(outcome(run({{"operation", "environment_action"}})), "缺少环境操作名称");
  // The flush proposal is still valid although other requests were made after it.
  auto flushed = confirm_local_operation(ctx_, grant_, (*flush)["operationId"].get<std::string>(), true);
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ((*flushed)["output"], "flushed\n");
  EXPECT_EQ((*flushed)["requiresRestart"], false);
}

// Follows the pending proposals through the ways they can end: a rejection, an answer with a wrong
// grant, being pushed out by newer ones, and the revocation of access.
TEST_F(LocalModifications, ProposalsLiveUntilConfirmedOnceOrUntilTheGrantChanges) {
  auto first = run({{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}});
  auto second = run({{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}});
  ASSERT_TRUE(first && second);
  // The same request made twice gives two independent proposals, so answering one leaves the other
  // waiting.
  EXPECT_NE((*first)["operationId"], (*second)["operationId"]);
  // A rejection consumes its proposal; a second answer finds nothing.
  const std::string id = (*first)["operationId"];
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, id, false)),
            (json{{"cancelled", true}, {"message", "用户拒绝了本次修改，不应重复请求同一操作"}}).dump());
  // Saying yes after a no must not revive the operation.
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, id, true)), kGone);
  // A wrong grant still consumes it, and answers the grant check even for a rejection.
  EXPECT_EQ(
      outcome(confirm_local_operation(ctx_, std::string(32, 'f'), (*second)["operationId"].get<std::string>(), false)),
      kStopped);
  // The grant is right this time, yet the id is gone: the failed attempt above used it up.
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*second)["operationId"].get<std::string>(), false)), kGone);

  // At most 64 wait: the 65th drops the oldest.
  std::vector<std::string> ids;
  // Both earlier proposals were consumed, so the map starts empty here. After 65 requests it holds
  // 64, the first id is gone and the last can still be answered.
  for (int i = 0; i < 65; ++i)
    ids.push_back((*run({{"operation", "reset_config"}, {"path", "settings/game-settings.json"}}))["operationId"]);
  EXPECT_EQ(ctx_.authorization().pending.size(), 64u);
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, ids.front(), false)), kGone);
  EXPECT_TRUE(confirm_local_operation(ctx_, grant_, ids.back(), false));
  // Switching access off empties the map.
  revoke_local_authorization(ctx_);
  EXPECT_TRUE(ctx_.authorization().pending.empty());
  // No change was ever confirmed in this test, so not even the backup folder has been created.
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

// Looks at the entry itself and does not follow a link. The mask keeps the nine read, write and
// execute bits and drops set-id and sticky bits.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

// Follows one file through a reset and the restore of its backup, checking content, mode and the
// stored record at both ends.
TEST_F(LocalModifications, AResetKeepsTheOldBytesAndARestoreBringsThemBack) {
  const fs::path settings = game_ / "settings" / "game-settings.json";
  // 0640; Windows keeps only whether a file is read-only.
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Read back instead of assumed, because Windows does not keep the mode exactly as it was set.
  const auto mode = mode_of(settings);
  const std::string original = read_file(settings);
  auto reset = propose_and_confirm({{"operation", "reset_config"}, {"path", "settings/game-settings.json"}});
  ASSERT_TRUE(reset) << reset.error();
  const std::string id = (*reset)["backupId"];
  EXPECT_EQ((*reset)["completed"], true);
  EXPECT_EQ((*reset)["verified"], "操作已在本机执行；仍需复测原问题，不能据此认定进服成功");
  // The trailing newline marks this as the reset content; later tests look for the same bytes to
  // tell whether a reset took place.
  EXPECT_EQ(read_file(settings), "{}\n");
  EXPECT_EQ(mode_of(settings), mode) << "the reset file keeps the target's mode";
  // A backup is a pair of files sharing one id: the .data file holds the old bytes and the .json
  // file says where they belong.
  EXPECT_EQ(read_file(backups() / (id + ".data")), original);
  auto record = json::parse(read_file(backups() / (id + ".json")));
  EXPECT_EQ(record["path"], "settings/game-settings.json");
  EXPECT_EQ(record["root"], "game");
  EXPECT_EQ(record["owner"], "10001");
  // The record stores the installation folder as well as the relative path, so a restore can be
  // refused when the game root now points somewhere else.
  EXPECT_EQ(record["originalRoot"], fs::canonical(game_).string());
  // The digest is taken over the old content, not over the "{}" that replaced it.
  EXPECT_EQ(record["sha256"], sha256_hex(original));
  EXPECT_EQ(record["schema"], 2);
  // Copies keeping their file's mode in a private folder; no temporary file left beside the target.
  if (!platform::kOnWindows) {  // there an access list, not a mode, keeps the folder private
    EXPECT_EQ(fs::status(backups()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(mode_of(backups() / (id + ".data")), mode);
  EXPECT_EQ(names_in(game_ / "settings"), std::vector<std::string>{"game-settings.json"});

  // The restore backs the "{}" file up first, then puts the original bytes back.
  auto restored = propose_and_confirm({{"operation", "restore_backup"}, {"backup_id", id}});
  ASSERT_TRUE(restored) << restored.error();
  // Not null, because the target existed and its current content was saved before being
  // overwritten. Restoring over an absent file gives null instead, as the quarantine test shows.
  EXPECT_NE((*restored)["backupId"], nullptr);
  EXPECT_EQ(sha256_hex(read_file(settings)), sha256_hex(original));
  EXPECT_EQ(mode_of(settings), mode) << "the restore brings the mode back too";
  EXPECT_EQ(read_file(backups() / ((*restored)["backupId"].get<std::string>() + ".data")), "{}\n");
  EXPECT_EQ(names_in(game_ / "settings"), std::vector<std::string>{"game-settings.json"});
}

// A quarantine takes the file out of the mods folder, and a restore must bring back its bytes and
// its mode although no file is left there to copy the mode from.
TEST_F(LocalModifications, AQuarantineMovesTheModIntoTheBackupsAndBack) {
  // Group-writable: a mode that a new file would not get through the usual umask.
  fs::permissions(game_ / "mods" / "repo" / "a.zip", fs::perms::owner_read | fs::perms::owner_write |
                                                         fs::perms::group_read | fs::perms::group_write |
                                                         fs::perms::others_read);
  const auto mode = mode_of(game_ / "mods" / "repo" / "a.zip");
  auto quarantined = propose_and_confirm({{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}});
  ASSERT_TRUE(quarantined) << quarantined.error();
  EXPECT_FALSE(fs::exists(game_ / "mods" / "repo" / "a.zip"));
  const std::string id = (*quarantined)["backupId"];
  auto listed = run({{"operation", "list_backups"}});
  ASSERT_TRUE(listed) << listed.error();
  // One confirmed quarantine gives one listed backup, although two files are stored for it.
  ASSERT_EQ((*listed)["backups"].size(), 1u);
  EXPECT_EQ((*listed)["backups"][0]["operation"], "quarantine_file");
  EXPECT_EQ((*listed)["backups"][0]["backupId"], id);
  EXPECT_EQ((*listed)["backups"][0]["compatible"], true);

  // An upper-case id names the same backup; the target is absent, so nothing is backed up.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto back = propose_and_confirm({{"operation", "restore_backup"}, {"backup_id", upper}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["backupId"], nullptr);
  EXPECT_EQ(read_file(game_ / "mods" / "repo" / "a.zip"), "mod a");
  EXPECT_EQ(mode_of(game_ / "mods" / "repo" / "a.zip"), mode);
  EXPECT_TRUE(fs::exists(backups() / (id + ".data")));  // no backup is ever deleted
}

// Checks that a granted root is recognised by more than its path. After the swap the old path
// still leads to a real folder with the same layout, and using it would act on files that were
// never granted.
TEST_F(LocalModifications, ARootWhoseParentBecameALinkIsRefusedAndNothingOutsideIsTouched) {
  // The granted game folder, and a look-alike tree that was never granted.
  const fs::path parent = tmp_ / "parent", elsewhere = tmp_ / "elsewhere";
  // Both trees have the same names but different contents, so the final reads show which of them,
  // if either, was changed.
  for (const auto& [base, owner] : {std::pair{parent, "granted"}, std::pair{elsewhere, "outside"}}) {
    fs::create_directories(base / "game" / "mods");
    fs::create_directories(base / "game" / "settings");
    write_file(base / "game" / "mods" / "a.zip", std::string(owner) + " mod");
    write_file(base / "game" / "settings" / "game.log", std::string(owner) + " log");
  }
  // Replaces the grant from SetUp by one that covers just this game folder, so grant_ must be
  // updated from the new answer before the next request.
  auto status =
      set_local_authorization(ctx_, "10001", true, {{"game", fs::canonical(parent / "game")}}, LocalMode::Workspace);
  ASSERT_TRUE(status);
  grant_ = (*status)["grant"];
  auto proposal = run({{"operation", "quarantine_file"}, {"path", "mods/a.zip"}});
  // Made while the root is still intact, so that the confirmation below meets a root that changed
  // after the proposal.
  ASSERT_TRUE(proposal && proposal->contains("operationId")) << outcome(proposal);

  // The granted root's parent is swapped for a link: the root's path now leads elsewhere.
  fs::rename(parent, tmp_ / "parent-old");
  QEL_PLANT_LINK(links_, elsewhere, parent);
  const std::string changed = "授权目录已变化，请重新查看范围";
  // Reading, listing and hashing are refused just like a change, since they would otherwise reveal
  // the content of the other tree.
  for (const json& request :
       {json{{"operation", "read_file"}, {"path", "settings/game.log"}},
        json{{"operation", "list_files"}, {"path", "mods"}}, json{{"operation", "hash_file"}, {"path", "mods/a.zip"}},
        json{{"operation", "quarantine_file"}, {"path", "mods/a.zip"}}}) {
    EXPECT_EQ(outcome(run(request)), changed) << request.dump();
  }
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true)),
            changed);
  EXPECT_EQ(read_file(elsewhere / "game" / "mods" / "a.zip"), "outside mod");
  EXPECT_EQ(read_file(tmp_ / "parent-old" / "game" / "mods" / "a.zip"), "granted mod");
  // The refusal comes before the backup step, so nothing was copied from either tree.
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{});
}

// Uses the before_step hook to interfere at a chosen point inside a confirmation. The settings
// file must never end up reset, and the number of backup files shows how far the operation got.
TEST_F(LocalModifications, ChangesMeanwhileStopTheConfirmation) {
  const fs::path target = game_ / "settings" / "game-settings.json";
  const fs::path folder = backups();  // the owner's folder, also once access is off
  struct Case {
    const char* step;
    std::function<void()> meanwhile;
    std::string sentence;
    bool backup_kept;
  };
  // The steps come in the order confirm, backup, change. An edit at "confirm" is noticed before
  // anything is stored. An edit at "backup" or a revocation at "change" comes too late for that,
  // so the finished backup stays although the target is left alone.
  const std::vector<Case> cases = {
      {"confirm", [&] { write_file(target, "{\"edited\":1}"); }, "文件在确认期间已变化，请重新检查并确认", false},
      {"backup", [&] { write_file(target, "{\"edited\":2}"); }, "文件在备份期间已变化，未覆盖原文件", true},
      {"change", [&] { revoke_local_authorization(ctx_); }, "授权已关闭，未修改原文件", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // A fresh grant and fresh content for each case, because the one before it leaves its own edit
    // in the file.
    enable(LocalMode::Workspace);
    write_file(target, "{\"graphics\":\"low\"}");
    // The backup folder fills up over the cases, so the later count is compared with this one and
    // not with a fixed number.
    const auto before = names_in(folder);
    auto proposal = run({{"operation", "reset_config"}, {"path", "settings/game-settings.json"}});
    ASSERT_TRUE(proposal) << proposal.error();
    // Installed after the proposal so that the interference falls into the confirmation. It refers
    // to the loop's own variables and is therefore removed again before the round ends.
    ctx_.before_step = [&](std::string_view step) {
      if (step == c.step) c.meanwhile();
    };
    auto r = confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true);
    ctx_.before_step = nullptr;
    EXPECT_EQ(outcome(r), c.sentence);
    EXPECT_NE(read_file(target), "{}\n");
    EXPECT_EQ(names_in(game_ / "settings"), std::vector<std::string>{"game-settings.json"});  // temp file gone
    // A kept backup adds two files, its .data and its .json.
    EXPECT_EQ(names_in(folder).size(), before.size() + (c.backup_kept ? 2 : 0));
  }
}

// Distinguishes operations that could collide with files the game is writing from those that could
// not: quarantine and reset are refused, while a DNS flush and the creation of a folder go
// through.
TEST_F(LocalModifications, ARunningGameStopsFileChangesOnly) {
  auto quarantine = run({{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}});
  enable(LocalMode::Full);
  fs::remove_all(game_ / "mods" / "repo");
  // Even in Full mode a quarantine waits for a confirmation. The target lies in downloads, which
  // shows that the game check is not limited to the game folder.
  quarantine = run({{"operation", "quarantine_file"}, {"root", "downloads"}, {"path", "sub/X.ZIP"}});
  auto flush = run({{"operation", "environment_action"}, {"action", "flush_dns"}});
  ASSERT_TRUE(quarantine && flush);
  // Set after both proposals, so it is the confirmation that has to notice the running game.
  game_running_ = true;
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*quarantine)["operationId"].get<std::string>(), true)),
            "请先关闭游戏再修改模组或游戏配置，避免覆盖游戏正在写入的文件");
  EXPECT_TRUE(fs::exists(downloads_ / "sub" / "X.ZIP"));
  EXPECT_TRUE(confirm_local_operation(ctx_, grant_, (*flush)["operationId"].get<std::string>(), true));
  // Back to Workspace because Full would create the folder at once, leaving nothing to confirm.
  enable(LocalMode::Workspace);
  fs::remove_all(game_ / "mods");
  auto dir = run({{"operation", "create_directory"}, {"path", "mods"}});
  ASSERT_TRUE(dir) << dir.error();
  // The game still counts as running here; creating a missing folder overwrites nothing and is
  // allowed.
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*dir)["operationId"].get<std::string>(), true)),
            (json{{"alreadyExisted", false}, {"created", true}, {"path", shown(game_, "mods")}}).dump());
  // A game check that cannot answer refuses as well, with its own sentence.
  ctx_.game_running = []() -> Result<bool> { return Error{"无法确认游戏运行状态"}; };
  auto reset = run({{"operation", "reset_config"}, {"path", "settings/game-settings.json"}});
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*reset)["operationId"].get<std::string>(), true)),
            "无法确认游戏运行状态");
}

// A confirmed Winsock reset asks whether the game runs before anything runs: a running game,
// or a probe that cannot tell, refuses it; a closed game lets it run.
TEST_F(LocalModifications, AWinsockResetWaitsForTheGameToClose) {
  if (!platform::kOnWindows) GTEST_SKIP() << "a Winsock reset exists on Windows only";
  auto programs = std::make_shared<EnvironmentPrograms>(*ctx_.programs);
  programs->actions["reset_winsock"] = echo("reset");
  ctx_.programs = programs;
  enable(LocalMode::Full);
  struct Case {
    const char* what;
    LocalOperationContext::GameRunningHook probe;
    std::string outcome;
  };
  // The first two cases must stop before the program runs, so their outcome is just the sentence.
  // The third compares the complete answer, including exit code, output and the note that a
  // restart may be needed.
  const std::vector<Case> cases = {
      {"the game runs", [] { return Result<bool>(true); }, "请先关闭游戏，再确认网络重置，以免断开当前服务器"},
      {"the process list broke off", [] { return Result<bool>(fail("游戏进程枚举未完成，不能认定游戏已退出")); },
       "游戏进程枚举未完成，不能认定游戏已退出"},
      {"the game is closed", [] { return Result<bool>(false); },
       (json{{"action", "reset_winsock"},
             {"completed", true},
             {"exitCode", 0},
             {"message", "系统命令已执行，仍需检查原问题；网络重置可能需要重启。"},
             {"output", "reset\n"},
             {"requiresRestart", true}})
           .dump()},
  };
  for (const auto& c : cases) {
    // Proposed anew for each case, because an operation id can be answered only once. The probe is
    // set afterwards, so its answer counts at the confirmation.
    auto proposal = run({{"operation", "environment_action"}, {"action", "reset_winsock"}});
    ASSERT_TRUE(proposal) << proposal.error();
    ctx_.game_running = c.probe;
    EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true)),
              c.outcome)
        << c.what;
  }
}

// Edits a stored record by hand to show that a restore checks it again instead of relying on it
// having been written by an earlier operation.
TEST_F(LocalModifications, ABackupRecordOnlyNamesWhatAQuarantineOrResetCouldHaveMade) {
  auto reset = propose_and_confirm({{"operation", "reset_config"}, {"path", "settings/game-settings.json"}});
  ASSERT_TRUE(reset) << reset.error();
  const std::string id = (*reset)["backupId"];
  const fs::path record_file = backups() / (id + ".json");
  const json record = json::parse(read_file(record_file));
  struct Case {
    json root;
    json path;
    std::string sentence;
  };
  // The first path leaves the root and fails the general path check. The others are well-formed or
  // absent, but no quarantine or reset could have produced them: another settings file, a mod that
  // is not a ZIP, a ZIP outside mods, and no path at all.
  const std::vector<Case> cases = {
      {"game", "../x", "只允许授权目录内的相对路径"},
      {"game", "settings/x.cfg", "备份路径异常"},
      {"game", "mods/readme.txt", "备份路径异常"},
      {"game", "loose.zip", "备份路径异常"},
      {"game", nullptr, "备份路径异常"},
  };
  for (const auto& c : cases) {
    // Each edit starts from the intact record, so a case fails for its own change and not for an
    // earlier one.
    json edited = record;
    edited["root"] = c.root;
    edited["path"] = c.path;
    write_file(record_file, edited.dump());
    EXPECT_EQ(outcome(run({{"operation", "restore_backup"}, {"backup_id", id}})), c.sentence) << edited.dump();
  }
  // 8000 blanks hold no JSON value at all, so the record is refused as damaged.
  write_file(record_file, std::string(8000, ' '));
  EXPECT_EQ(outcome(run({{"operation", "restore_backup"}, {"backup_id", id}})), "备份记录异常");
  json other = record;
  other["owner"] = "10002";
  write_file(record_file, other.dump());
  EXPECT_EQ(outcome(run({{"operation", "restore_backup"}, {"backup_id", id}})), "备份属于其他账号，拒绝恢复");
  // The data changed after the proposal: refused at the confirmation.
  write_file(record_file, record.dump());
  auto proposal = run({{"operation", "restore_backup"}, {"backup_id", id}});
  ASSERT_TRUE(proposal) << proposal.error();
  write_file(backups() / (id + ".data"), "tampered");
  EXPECT_EQ(outcome(confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true)),
            "备份内容已变化，拒绝恢复");
  // The content left by the reset at the start of the test is still there, so none of the refused
  // restores wrote anything.
  EXPECT_EQ(read_file(game_ / "settings" / "game-settings.json"), "{}\n");
}

// Swaps a folder below the root at the last moment, after the checks and the backup. The change
// must act on the folder that was opened and checked, not on whatever its path leads to by then.
TEST_F(LocalModifications, AFolderSwappedForALinkChangesNothingOutsideTheRoot) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "a.zip", "mod a");  // the same bytes: only the place differs
  auto proposal = run({{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}});
  ASSERT_TRUE(proposal) << proposal.error();
  // The link is made inside the hook, so its success is carried out through this flag and judged
  // after the confirmation has returned.
  bool planted = false;
  ctx_.before_step = [&](std::string_view step) {
    if (step != "change") return;
    fs::rename(game_ / "mods" / "repo", game_ / "mods" / "repo-old");
    planted = links_.plant(outside, game_ / "mods" / "repo");
  };
  auto r = confirm_local_operation(ctx_, grant_, (*proposal)["operationId"].get<std::string>(), true);
  ctx_.before_step = nullptr;
  QEL_REQUIRE_LINK(planted);
  // The operation succeeds, because the checked folder still exists under its new name and is the
  // one being worked on.
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(outside / "a.zip"), "mod a");
  // Wine removes an opened file by the name it was opened under, which now leads through the
  // link to another file: it removes nothing. Windows removes the opened file itself.
  if (!testing::under_wine()) {
    // The file that was meant is gone from the renamed folder, so the removal followed the folder
    // and not the path.
    EXPECT_FALSE(fs::exists(game_ / "mods" / "repo-old" / "a.zip"));
  }
}

// Covers the space rule in three steps: the computed need, the comparison with the free space and
// its message, and a real restore that runs short.
TEST_F(LocalModifications, BackupsNeedTheirRoom) {
  struct Case {
    std::uint64_t target, data;
    bool same;
    std::uint64_t need;
  };
  // With same set, both sizes count plus 1 MiB of reserve: 2 + 5 + 1 = 8 MiB. Otherwise the
  // target's size and the reserve are enough: 2 + 1 = 3 MiB. The last case would wrap round to a
  // tiny number, so the sum has to stop at the largest value.
  for (const auto& c : std::vector<Case>{{2 * kMiB, 5 * kMiB, true, 8 * kMiB},
                                         {2 * kMiB, 5 * kMiB, false, 3 * kMiB},
                                         {UINT64_MAX - 1, 5, true, UINT64_MAX}})
    EXPECT_EQ(backup_space_required(c.target, c.data, c.same), c.need);

  std::optional<std::uint64_t> free_bytes = 8 * kMiB;
  ctx_.free_space = [&](const fs::path&) { return free_bytes; };
  // 8388609 is one byte more than 8 MiB. The message rounds up to 9 MiB, since naming 8 would tell
  // the user to free too little.
  EXPECT_EQ(ensure_free_space(ctx_, tmp_.path(), 8388609).error(), "磁盘空间不足，至少需要 9 MiB；未修改原文件");
  // Exactly enough space is accepted.
  EXPECT_TRUE(ensure_free_space(ctx_, tmp_.path(), 8 * kMiB));
  // No value means the free space could not be read, which refuses the change even for a single
  // byte.
  free_bytes = std::nullopt;
  EXPECT_EQ(ensure_free_space(ctx_, tmp_.path(), 1).error(), "无法确认磁盘空间，未修改文件");

  // A restore of a 5 MiB mod asks its target's folder for 6 MiB, after the backup folder had room.
  ctx_.free_space = nullptr;
  write_file(game_ / "mods" / "repo" / "a.zip", std::string(5 * kMiB, 'm'));
  auto quarantined = propose_and_confirm({{"operation", "quarantine_file"}, {"path", "mods/repo/a.zip"}});
  ASSERT_TRUE(quarantined) << quarantined.error();
  // The target folder is given one byte less than the 5 + 1 MiB it needs, while the backup folder
  // has plenty, so the refusal can only come from the second check.
  ctx_.free_space = [&](const fs::path& p) -> std::optional<std::uint64_t> {
    return p == backups() ? 100 * kMiB : 6 * kMiB - 1;
  };
  EXPECT_EQ(outcome(propose_and_confirm({{"operation", "restore_backup"}, {"backup_id", (*quarantined)["backupId"]}})),
            "磁盘空间不足，至少需要 6 MiB；未修改原文件");
  // The quarantine had removed the mod, and the refused restore must not leave a partial file in
  // its place.
  EXPECT_FALSE(fs::exists(game_ / "mods" / "repo" / "a.zip"));
}

TEST_F(LocalModifications, ASafetyCopyNeverLeavesAPartialOrOverwrittenFile) {
  // The folder is opened as a handle below and therefore has to exist already; normally the first
  // backup creates it.
  fs::create_directories(backups());
  std::error_code ec;
  platform::FolderHandle folder = platform::FolderHandle::open(backups(), ec);
  ASSERT_FALSE(ec);
  auto source = resolve_in_root(open_root_folder(fs::canonical(game_)).value(), {{"mods", "repo", "a.zip"}}, false);
  ASSERT_TRUE(source);
  // The copy is tied to the grant and to this counter, so a later change of either can stop it.
  const std::uint64_t generation = ctx_.authorization().generation;
  write_file(backups() / "taken.data", "earlier");
  // The name is already taken, so the copy must fail rather than replace the earlier backup.
  EXPECT_EQ(create_safety_backup(ctx_, *source, folder, "taken.data", grant_, generation).error(),
            "无法创建安全备份文件");
  EXPECT_EQ(read_file(backups() / "taken.data"), "earlier");

  // A change of the grant mid-copy removes the partial copy.
  const fs::path big = game_ / "mods" / "big.zip";
  { std::ofstream out(big); }
  // Large enough that the copy is still running when the loop below looks at it. Resizing avoids
  // writing 256 MiB by hand.
  fs::resize_file(big, 256 * kMiB);
  auto big_source = resolve_in_root(open_root_folder(fs::canonical(game_)).value(), {{"mods", "big.zip"}}, false);
  ASSERT_TRUE(big_source);
  auto copying = std::async(std::launch::async, [&] {
    return create_safety_backup(ctx_, *big_source, folder, "big.data", grant_, generation);
  });
  bool seen = false;
  // Waits until the copy has written something, so that the grant changes in the middle of it and
  // not before it starts.
  while (copying.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::error_code size_ec;
    // A failing file_size returns the largest value rather than 0, so the error code must be
    // tested as well.
    if (fs::file_size(backups() / "big.data", size_ec) == 0 || size_ec) {
      std::this_thread::yield();
      continue;
    }
    // The other thread may look at the authorization at the same moment, so the counter is raised
    // under the context's lock.
    std::lock_guard lock(ctx_.lock());
    ctx_.authorization().generation += 1;
    seen = true;
    break;
  }
  auto r = copying.get();
  // If the copy finished first, the interruption was never tested, and the test fails instead of
  // passing without having shown anything.
  ASSERT_TRUE(seen) << "the copy ended before it was seen running";
  EXPECT_EQ(r.ok() ? "copied" : r.error(), kStopped);
  EXPECT_FALSE(fs::exists(backups() / "big.data"));
}

// Calls the record check directly. Neither the .data file nor the mod itself exists, and the last
// case still passes, so this check judges the record alone.
TEST_F(LocalModifications, RecordChecksFollowTheAccountAndTheInstallation) {
  fs::create_directories(backups());
  const std::string game = fs::canonical(game_).string();
  // A null argument leaves its field out, which makes a missing value a different case from a
  // wrong one.
  auto record = [&](json owner, json root, json original) {
    json r = {{"id", std::string(32, '1')}, {"path", "mods/a.zip"}, {"schema", 2}};
    if (!owner.is_null()) r["owner"] = owner;
    if (!root.is_null()) r["root"] = root;
    if (!original.is_null()) r["originalRoot"] = original;
    return r.dump();
  };
  struct Case {
    std::string text;
    std::string outcome;
  };
  // An empty text stands for no file at all. The 8000-character case is valid JSON but a bare
  // string, not a record. A missing owner is treated like a foreign one, and a missing original
  // root like another installation, so an incomplete record is never given the benefit of the
  // doubt.
  const std::vector<Case> cases = {
      {"", "当前账号没有此备份"},
      {"{", "备份记录异常"},
      {"\"" + std::string(7998, 'x') + "\"", "备份记录异常"},
      {record("10002", "game", game), "备份属于其他账号，拒绝恢复"},
      {record(nullptr, "game", game), "备份属于其他账号，拒绝恢复"},
      {record("10001", nullptr, game), "备份根目录异常"},
      {record("10001", "game", "/elsewhere"), "备份属于另一个安装目录，请切回原安装；未覆盖当前目录"},
      {record("10001", "game", nullptr), "备份属于另一个安装目录，请切回原安装；未覆盖当前目录"},
      {record("10001", "game", game), "ok"},
  };
  for (const auto& c : cases) {
    const fs::path file = backups() / (std::string(32, '1') + ".json");
    // Removes the record of the previous case; otherwise the case without a file would find it.
    fs::remove(file);
    if (!c.text.empty()) write_file(file, c.text);
    auto r = check_repair_backup(ctx_, std::string(32, '1'));
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace qel
