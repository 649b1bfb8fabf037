/*
 * Puts the helper files into the game's user folder or, while the game runs, only compares them,
 * and prepares the launcher start. Each of the three public steps first checks that the captured
 * account is still the current one. The installation resolves the user folder, settles ownership
 * through the marker file, asks whether the game runs, and only then compares or writes. The
 * built-in file table drives both branches, and a file that already holds the right bytes is left
 * untouched, so repeating the installation is harmless. Outside state arrives through
 * HelperInstallEnv.
 */
#include "join/helper_install.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/private_file.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/run_evidence.hpp"
#include "join/launcher_config.hpp"
#include "platform/capped_read.hpp"
#include "platform/fs_private.hpp"
#include "qel/join_helper_files.hpp"
#include "platform/utf8_path.hpp"

namespace qel::join {

namespace fs = std::filesystem;

namespace {

// All four paths are relative to the game user folder. The owner file must hold exactly
// kOwnerMarkerBytes; its presence alone does not prove ownership.
constexpr std::string_view kOwnerPath = "settings/qel-download-join-owner.txt";
constexpr std::string_view kLoaderPath = "scripts/qel_download_join/modScript.lua";
constexpr std::string_view kExtensionPath = "lua/ge/extensions/qelDownloadJoin.lua";
constexpr std::string_view kOverlayPath = "scripts/qel_download_join/progress-ui.js";

// Follows links, and an error while asking counts as absent.
bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Inside `root`, compared component by component (both resolved by the system).
bool inside(const fs::path& child, const fs::path& root) {
  // With root /u/game, /u/game/settings passes while /u/game2/settings fails at the second name,
  // which a plain text prefix test would let through. The root itself counts as inside.
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c)
    if (c == child.end() || *c != *r) return false;
  return true;
}

// <folder>/<settings> created, resolved and inside the root. Resolved by the system itself,
// which on Windows also follows junctions (std::filesystem::canonical does not there).
Status settings_folder_inside(const fs::path& root, const char* outside_sentence) {
  std::error_code ec;
  // An existing folder makes this return false without an error, so only `ec` tells a failure.
  fs::create_directories(root / "settings", ec);
  if (ec) return fail("无法创建游戏设置目录");
  const auto settings = game_directory::canonical_path(root / "settings");
  if (!settings) return fail("设置目录无效");
  if (!inside(*settings, root)) return fail(outside_sentence);
  return {};
}

// name.ext -> name.lua.backup-<seconds>; another backup of the same second gets "-2", "-3"...
Status back_up(const fs::path& target, std::uint64_t now_s) {
  const std::string base = utf8_text(target.stem()) + ".lua.backup-" + std::to_string(now_s);
  for (int n = 1; n < 100; ++n) {
    const fs::path backup = target.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    // Without an overwrite option an existing backup gives file_exists, and the loop tries the
    // next suffix up to "-99". Another error would meet every name alike, so it ends the loop.
    if (fs::copy_file(target, backup, fs::copy_options::none, ec)) return {};
    if (ec != std::errc::file_exists) break;
  }
  return fail("无法备份旧辅助模块");
}

}  // namespace

const std::vector<HelperFile>& helper_files() {
  static const std::vector<HelperFile> files = {
      {kLoaderPath, generated::k_modScript_lua},
      {kExtensionPath, generated::k_qelDownloadJoin_lua},
      {kOverlayPath, generated::k_progress_ui_js},
  };
  return files;
}

Result<bool> write_helper_file(const fs::path& target, std::string_view bytes, bool keep_backup, std::uint64_t now_s) {
  std::error_code kind_ec;
  // The link itself is looked at, not what it points to, so a linked target is refused as not
  // regular.
  const auto kind = platform::node_kind_nofollow(target, kind_ec);
  const bool present = !kind_ec && kind != platform::NodeKind::Missing;
  if (present && kind != platform::NodeKind::Regular) return fail("辅助文件路径不是普通文件");
  if (present) {
    auto old = platform::read_capped_file(target, bytes.size());
    // Equal bytes end here, before the backup, so repeated installations pile up no copies.
    if (old && *old == bytes) return false;
    // The copy comes before the write, and a failed copy stops it, so the old content is still in
    // place then.
    if (keep_backup)
      if (auto st_backup = back_up(target, now_s); !st_backup) return st_backup.take_error();
  }
  if (auto written = refuse_link_target(target, bytes); !written) return written.take_error();
  return true;
}

Result<fs::path> install_join_helper(const HelperInstallEnv& env, const StationAccount& captured,
                                     const fs::path& mods_folder) {
  if (auto st = env.account->ensure_account_unchanged(captured); !st) return fail("账号已变化，原操作已停止");
  std::error_code ec;
  // The root is the user folder that holds the `mods` name, not the parent of where a linked
  // `mods` folder leads: the game looks for the helper beside its own `mods`.
  const fs::path given = mods_folder.filename().empty() ? mods_folder.parent_path() : mods_folder;
  // A trailing separator is already gone: "/u/game/mods/" has an empty file name, and its parent
  // "/u/game/mods" is used. The folder must resolve, but the resolved path is dropped.
  if (!game_directory::canonical_path(given)) return fail("请先设置有效的线下模组目录");
  if (!game_directory::is_mods_folder_name(utf8_text(given.filename())))
    return fail("线下目录必须是游戏用户文件夹中的 mods 目录");
  if (given.parent_path().empty() || given.parent_path() == given) return fail("游戏目录无效");
  const auto resolved_root = game_directory::canonical_path(given.parent_path());
  if (!resolved_root) return fail("请先设置有效的线下模组目录");
  const fs::path& root = *resolved_root;
  // "/mods" would give "/" as the root, and the helper does not go into the top of a disk.
  if (root.parent_path() == root) return fail("游戏目录无效");
  if (auto st = settings_folder_inside(root, "设置目录包含外部链接"); !st) return st.take_error();

  const fs::path marker = root / kOwnerPath;
  // Ownership has three outcomes: a marker with the exact bytes allows updates, a marker with
  // other content stops, and no marker beside an existing loader or extension stops so that
  // foreign files are not overwritten.
  const bool owned = exists_following(marker);
  if (owned) {
    auto text = platform::read_capped_file(marker, game_directory::kOwnerMarkerBytes.size());
    if (!text || *text != game_directory::kOwnerMarkerBytes) return fail("进服辅助文件已被其他内容占用，请检查");
  } else if (exists_following(root / kLoaderPath) || exists_following(root / kExtensionPath)) {
    return fail("进服辅助路径已有其他文件，未覆盖");
  }

  // Without a callback the game counts as not running; a failed query ends the installation
  // instead of guessing.
  auto running = env.game_process_running ? env.game_process_running() : Result<bool>(false);
  if (!running) return running.take_error();
  if (running.value()) {
    if (!owned) return fail_with(kCloseGameToInstallText);
    for (const auto& file : helper_files()) {
      // A differing loader alone does not make the player close the game; the extension and the
      // overlay must match.
      if (file.relative == kLoaderPath) continue;
      auto text = platform::read_capped_file(root / file.relative, file.bytes.size());
      if (!text || *text != file.bytes) return fail_with(kCloseGameToUpdateText);
    }
  } else {
    const std::uint64_t now = env.now_s ? env.now_s() : 0;
    // Checked a second time because the account may have changed during the checks above, and
    // writing starts here.
    if (auto st = env.account->ensure_account_unchanged(captured); !st) return fail("账号已变化，原操作已停止");
    // The marker goes first: if a later write fails, the next attempt finds the folder owned and
    // can finish, instead of refusing its own half-installed files.
    if (auto w = write_helper_file(marker, game_directory::kOwnerMarkerBytes, false, now); !w) return w.take_error();
    if (auto st = game_directory::write_directory_identity(root / "settings"); !st) return st.take_error();
    for (const auto& file : helper_files()) {
      const fs::path target = root / file.relative;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail("无法创建辅助目录");
      // Each parent is resolved after its creation, since a link at `scripts` or `lua` could lead
      // the write out of the root.
      const auto parent = game_directory::canonical_path(target.parent_path());
      if (!parent) return fail("辅助路径无效");
      if (!inside(*parent, root)) return fail("辅助路径包含外部链接");
      if (auto w = write_helper_file(target, file.bytes, true, now); !w) return w.take_error();
    }
  }
  // Both branches pass this second check, so the root is answered only while the settings folder
  // still resolves inside it.
  if (auto st = settings_folder_inside(root, "游戏设置目录包含外部链接"); !st) return st.take_error();
  return root;
}

Status ensure_mods_folder(const HelperInstallEnv& env, const StationAccount& captured, const fs::path& mods_folder) {
  if (auto st = env.account->ensure_account_unchanged(captured); !st) return fail("账号已变化，原操作已停止");
  std::error_code ec;
  // For an existing folder create_directory returns false with `ec` clear, hence the test of both.
  if (!fs::create_directory(mods_folder, ec) || ec) return fail("无法创建模组目录，请检查目录权限");
  return {};
}

Result<nlohmann::json> launch_launcher_for_join(
    const HelperInstallEnv& env, const StationAccount& captured, const nlohmann::json& launcher_record,
    const std::string& working_directory, const nlohmann::json& config, const std::atomic<bool>& cancel_requested,
    const std::function<Result<nlohmann::json>(const LauncherStartCall&)>& start) {
  if (auto st = env.account->ensure_account_unchanged(captured); !st) return fail("账号已变化，原操作已停止");
  // Stays empty when the record is no object or holds no text path, which ends in the not-found
  // answer below.
  std::string launcher;
  if (launcher_record.is_object()) {
    auto it = launcher_record.find("launcherPath");
    if (it != launcher_record.end() && it->is_string()) launcher = it->get<std::string>();
  }
  bool confirmed = false;
  if (config.is_object()) {
    auto it = config.find("launcherWorkingDirConfirmed");
    // Only a JSON true confirms the directory; 1 or "true" does not.
    confirmed = it != config.end() && it->is_boolean() && it->get<bool>();
  }
  std::error_code ec;
  const fs::path path = fs::u8path(launcher);
  std::string name = utf8_text(path.filename());
  for (auto& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (launcher.empty() || !fs::exists(launcher_program(path), ec) || fs::is_directory(path, ec) ||
      (name != "beammp-launcher.exe" && name != "beammp-launcher"))
    return fail("未找到 BeamMP 启动器");
  // Read last, so a cancel raised during the checks above still prevents the start.
  if (cancel_requested.load()) return fail("已取消进服");
  if (!start) return fail("未找到 BeamMP 启动器");
  // `exited` and `wine_prefixes` keep their empty defaults here.
  return start(LauncherStartCall{launcher, working_directory, confirmed});
}

}  // namespace qel::join
