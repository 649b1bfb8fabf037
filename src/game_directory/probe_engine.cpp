#include "game_directory/probe_engine.hpp"

#include <algorithm>
#include <cerrno>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "game_directory/candidates.hpp"
#include "game_directory/environment.hpp"
#include "core/text_lines.hpp"
#include "game_directory/evidence.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/probe_removal.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kMarkerPrefix = "QEL_DIR_PROBE_V1:";
constexpr const char* kMarkerTag = "qelDirectoryProbe";
constexpr const char* kEndedText = "临时探针已清理。目录尚未确认，不会自动向其他目录安装或继续放置探针。";
constexpr const char* kWaitingText = "正在等待游戏加载探针；没有回报不代表这个目录错误。";
constexpr const char* kNotCreatedText = "已取消目录验证，未创建探针";
constexpr const char* kLauncherNotOpenedText = "已取消目录验证，未打开启动器";

// What every action has in hand after the common preparation.
struct Prepared {
  std::uint64_t generation = 0;
  StationAccount account;
  json cfg;
  GameEnvironment environment;
  UserFolderScan scan;
};

// The account still signed in as captured and no cancel since the operation began; the
// sentence to stop with otherwise.
Status still_current(const ProbeEnv& env, const Prepared& p, const char* cancelled_text) {
  if (auto same = env.account->ensure_account_unchanged(p.account); !same) return same;
  if (env.generation() != p.generation) return fail(cancelled_text);
  return {};
}

fs::path mods_of(const std::string& root) { return fs::u8path(root) / "mods"; }

json waiting_reply(const std::string& probe_id, const char* message) {
  return json{{"state", "waiting"}, {"probeId", probe_id}, {"message", message}};
}

// Whether a taken-back probe still counts as one of the day's attempts: not when the launcher
// never opened, since such an attempt never reached the game.
enum class Attempt { Counts, Forgotten };

// Removes the probe with this token when the record still holds it (its root stays in
// `attempted` unless the attempt is forgotten) and saves the record; the lock is the caller's.
Status take_back_locked(const ProbeEnv& env, const std::string& token, Attempt attempt = Attempt::Counts) {
  auto ledger = read_probe_ledger(env.data_dir);
  if (!ledger) return ledger.take_error();
  if (ledger->probe && ledger->probe->token == token) {
    if (auto removed = remove_directory_probe(*ledger->probe); !removed) return removed;
    if (attempt == Attempt::Forgotten) {
      auto& tried = ledger->attempted;
      if (auto last = std::find(tried.rbegin(), tried.rend(), ledger->probe->root); last != tried.rend())
        tried.erase(std::next(last).base());
    }
    ledger->probe.reset();
  }
  return write_probe_ledger(env.data_dir, *ledger);
}

Status take_back(const ProbeEnv& env, const std::string& token, Attempt attempt = Attempt::Counts) {
  auto lock = LedgerLock::acquire(env.data_dir);
  if (!lock) return lock.take_error();
  return take_back_locked(env, token, attempt);
}

// The sentence of the step that stopped a start, unless the take-back itself failed.
Error taken_back(Status take, Error stopped) { return take ? stopped : take.take_error(); }

// The whole text, then the file flushed to disk.
bool write_all(const platform::FileHandle& file, std::string_view bytes) {
  std::error_code ec;
  platform::write_all(file, bytes, ec);
  if (!ec) platform::flush_to_disk(file, ec);
  return !ec;
}

// Places the probe (and saves the record in between), under the held ledger lock: the
// scripts folder, the probe folder and the script file, created new through folders opened
// without links. `ledger` already holds the probe and is kept up to date.
Result<json> place_probe(const ProbeEnv& env, const Prepared& p, Ledger& ledger, const json& reply) {
  Probe& probe = *ledger.probe;
  auto chain = hold_probe_folder_chain(fs::u8path(probe.root));
  if (!chain) return chain.take_error();
  const platform::FolderHandle& root = chain->back();

  std::error_code ec;
  if (root.kind("scripts", ec) == platform::NodeKind::Missing && !ec) root.make_folder("scripts", 0755, ec);
  if (ec) return fail("无法创建辅助脚本目录");
  auto scripts = open_probe_directory(root, "scripts");
  if (!scripts) return scripts.take_error();

  if (auto go_on = still_current(env, p, kNotCreatedText); !go_on)
    return taken_back(take_back_locked(env, probe.token), go_on.take_error());
  const std::string folder_name = utf8_text(probe_directory_path(probe).filename());
  scripts->make_folder(folder_name, 0755, ec);
  if (ec) return fail("探针专用目录已存在或无法创建，未覆盖任何文件");
  auto folder = open_probe_directory(*scripts, folder_name);
  if (!folder) return folder.take_error();

  platform::FileHandle file = folder->open_file(kProbeScriptName, platform::FileAccess::CreateNew, ec, 0644);
  if (ec) return fail("无法创建唯一探针文件；未覆盖任何文件");
  auto id = probe_file_id(file);
  if (!id) return id.take_error();
  probe.file_id = *id;

  // A cancel here still finds a complete file to take back: the script is written first.
  const std::string text = probe_script_text(probe.deadline, probe.token);
  auto go_on = still_current(env, p, kLauncherNotOpenedText);
  if (go_on) {
    if (auto saved = write_probe_ledger(env.data_dir, ledger); !saved) return saved.take_error();
  }
  const bool written = write_all(file, text);
  file.reset();
  if (!go_on) {
    // Taken back from what was just made; a removal that fails leaves a record of the file.
    if (written) {
      if (auto removed = remove_directory_probe(probe); !removed) {
        (void)write_probe_ledger(env.data_dir, ledger);
        return removed.take_error();
      }
      ledger.probe.reset();
    }
    if (auto saved = write_probe_ledger(env.data_dir, ledger); !saved) return saved.take_error();
    if (!written) return fail("探针写入未完成；已保留记录，不会新增探针");
    return go_on.take_error();
  }
  if (!written) return fail("探针写入未完成；已保留记录，不会新增探针");
  return reply;
}

Result<json> start_probe(const ProbeEnv& env, const Prepared& p) {
  const json found = env.read_launcher_config ? env.read_launcher_config() : json::object();
  const auto launcher_it = found.is_object() ? found.find("launcherPath") : found.end();
  const std::string launcher_text =
      launcher_it != found.end() && launcher_it->is_string() ? launcher_it->get<std::string>() : std::string();
  auto launch = env.resolve_launcher_paths(p.cfg, launcher_text);
  if (!launch) return launch.take_error();
  const auto confirmed_it = p.cfg.find("launcherWorkingDirConfirmed");
  const bool confirmed = confirmed_it != p.cfg.end() && confirmed_it->is_boolean() && confirmed_it->get<bool>();

  if (auto go_on = still_current(env, p, kNotCreatedText); !go_on) return go_on.take_error();
  if (p.scan.game_running) return fail("目录探针需要下次游戏启动才能加载；请先关闭BeamNG游戏，再开始验证。");
  // The game the player's launcher starts has no folder to probe yet; another game's would prove nothing.
  if (p.scan.open_game_first) return fail(p.scan.message);

  json reply;
  std::string token;
  {
    auto lock = LedgerLock::acquire(env.data_dir);
    if (!lock) return lock.take_error();
    auto ledger = read_probe_ledger(env.data_dir);
    if (!ledger) return ledger.take_error();
    if (ledger->probe) return fail("已有一个目录探针，请完成或取消后再试；不会新增探针。");

    // The window restarts once a day has passed; a `since` ahead of the clock starts one too,
    // so a clock that was once ahead cannot block attempts for good.
    const std::uint64_t now = env.now();
    if (now > 0 && (ledger->since > now || now - ledger->since >= kAttemptWindowS)) {
      ledger->since = now;
      ledger->attempted.clear();
    } else if (ledger->attempted.size() >= kMaxAttempts) {
      return fail("24小时内最多验证3个候选目录；请在启动器打开用户文件夹并核对，不再新增探针。");
    }

    const UserFolderCandidate* chosen = nullptr;
    for (const auto& candidate : p.scan.candidates) {
      const std::string form = path_identity_text(utf8_text(candidate.path));
      bool tried = false;
      for (const auto& entry : ledger->attempted) tried = tried || path_identity_text(entry) == form;
      if (!tried) {
        chosen = &candidate;
        break;
      }
    }
    if (!chosen) return fail("没有未尝试的可信候选目录；请在启动器打开用户文件夹后重新选择。");

    auto id = random_id();
    if (!id) return id.take_error();
    token = *id;
    const std::uint64_t created = env.now();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto owner = owner_process_state(pid);
    if (!owner) return owner.take_error();
    if (!owner->running) return fail("无法确认本机探针进程");

    Probe probe;
    probe.token = token;
    probe.root = utf8_text(chosen->path);
    probe.hash = sha256_hex(probe_script_text(created + kProbeLifetimeS, token));
    probe.created = created;
    probe.deadline = created + kProbeLifetimeS;
    probe.owner_pid = pid;
    probe.owner_started = owner->started;
    probe.owner_uid = p.account.uid;
    probe.fingerprint = p.scan.fingerprint;
    ledger->attempted.push_back(probe.root);
    ledger->probe = probe;

    if (auto go_on = still_current(env, p, kNotCreatedText); !go_on) return go_on.take_error();
    if (auto saved = write_probe_ledger(env.data_dir, *ledger); !saved) return saved.take_error();

    reply = json{
        {"state", "waiting"},
        {"probeId", token},
        {"directory", utf8_text(mods_of(probe.root))},
        {"expiresAt", probe.deadline},
        {"attempts", ledger->attempted.size()},
        {"maxAttempts", kMaxAttempts},
        {"message", "已放置1个临时探针。请在BeamNG启动器自行选择启动方式；验证完成后关闭游戏，再安装进服辅助组件。"}};
    auto placed = place_probe(env, p, *ledger, reply);
    if (!placed) return placed.take_error();
    if (auto saved = write_probe_ledger(env.data_dir, *ledger); !saved) return saved.take_error();
  }

  // The launcher opens only while nothing has cancelled; a cancel that arrives during the
  // start is noticed afterwards and the probe is taken back all the same.
  if (auto go_on = still_current(env, p, kLauncherNotOpenedText); !go_on)
    return taken_back(take_back(env, token), go_on.take_error());
  auto started = env.start_launcher(utf8_text(launch->launcher), utf8_text(launch->working_dir), confirmed);
  if (!started) return taken_back(take_back(env, token, Attempt::Forgotten), started.take_error());
  if (auto go_on = still_current(env, p, "已取消目录验证，临时探针已清理"); !go_on)
    return taken_back(take_back(env, token), go_on.take_error());
  return reply;
}

Result<json> status_or_cancel(const ProbeEnv& env, const Prepared& p, bool cancel, const std::string& probe_id) {
  if (auto same = env.account->ensure_account_unchanged(p.account); !same) return same.take_error();
  {
    auto unlocked = read_probe_ledger(env.data_dir);
    if (!unlocked) return unlocked.take_error();
    if (cancel && !unlocked->probe) return json{{"state", "cancelled"}, {"message", "当前没有待清理的目录探针"}};
    if (!unlocked->probe || unlocked->probe->owner_uid != p.account.uid)
      return fail("当前账号未拥有此目录探针，未执行操作");
  }
  auto lock = LedgerLock::acquire(env.data_dir);
  if (!lock) return lock.take_error();
  auto ledger = read_probe_ledger(env.data_dir);
  if (!ledger) return ledger.take_error();
  if (!ledger->probe) return fail("当前没有待处理的目录探针");
  const Probe probe = *ledger->probe;
  if (probe.token != probe_id) return fail("目录探针标识不匹配，未清理任何文件");

  // Every answer below is given only once the record is saved, unchanged or not.
  auto answer = [&](json reply) -> Result<json> {
    if (auto same = env.account->ensure_account_unchanged(p.account); !same) return same.take_error();
    if (auto saved = write_probe_ledger(env.data_dir, *ledger); !saved) return saved.take_error();
    return reply;
  };
  auto end_probe = [&]() -> Status {
    if (auto same = env.account->ensure_account_unchanged(p.account); !same) return same;
    if (auto removed = remove_directory_probe(probe); !removed) return removed;
    ledger->probe.reset();
    return {};
  };

  if (cancel) {
    if (auto ended = end_probe(); !ended) return ended.take_error();
    return answer(json{{"state", "cancelled"}, {"message", kEndedText}});
  }
  const std::uint64_t now = env.now();
  if ((now > 0 && now > probe.deadline) || probe.fingerprint != p.scan.fingerprint) {
    if (auto ended = end_probe(); !ended) return ended.take_error();
    return answer(json{{"state", "unconfirmed"}, {"message", kEndedText}});
  }
  const auto& games = p.environment.processes;
  if (games.size() >= 2) return answer(waiting_reply(probe_id, "检测到多个游戏实例，尚未确认目录；请只保留一个实例。"));
  if (games.empty()) return answer(waiting_reply(probe_id, kWaitingText));
  const fs::path log = fs::u8path(probe.root) / "beamng.log";
  if (!log_fresh_since(log, std::max(probe.created, games.front().started), now))
    return answer(waiting_reply(probe_id, kWaitingText));
  const auto text = read_log_head_and_tail(log);
  if (!text || !probe_log_marker(probe, *text)) return answer(waiting_reply(probe_id, kWaitingText));

  if (auto ended = end_probe(); !ended) return ended.take_error();
  ledger->verified = Verified{probe.root, probe.fingerprint};
  return answer(
      json{{"state", "verified"},
           {"directory", utf8_text(mods_of(probe.root))},
           {"message", "已确认游戏实际读取此目录，临时探针已清理。首次安装辅助组件前，请关闭游戏，再点击一键进服。"}});
}

}  // namespace

bool probe_log_marker(const Probe& probe, std::string_view log_text) {
  const std::string marker = std::string(kMarkerPrefix) + probe.token;
  if (log_text.find("|I|" + std::string(kMarkerTag) + "|" + marker) != std::string_view::npos) return true;
  for (std::string_view line : split_lines(log_text)) {
    if (line.find(kMarkerTag) == std::string_view::npos) continue;
    const std::string trimmed = trim_unicode_space(line);
    if (trimmed.size() >= marker.size() && trimmed.compare(trimmed.size() - marker.size(), marker.size(), marker) == 0)
      return true;
  }
  return false;
}

bool log_fresh_since(const fs::path& file, std::uint64_t since, std::uint64_t now) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_path(file, ec);
  if (ec || st.modified_ns < 0) return false;
  const auto written = static_cast<std::uint64_t>(st.modified_ns / 1000000000);
  return written + 2 >= since && written <= now + 5;
}

bool log_fresh_since(const fs::path& file, std::uint64_t since) { return log_fresh_since(file, since, unix_time_s()); }

Result<json> run_directory_probe(std::string_view action, const std::optional<std::string>& probe_id,
                                 const ProbeEnv& env) {
  Prepared p;
  p.generation = env.generation();
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  p.account = *account;
  p.cfg = env.config_snapshot ? env.config_snapshot() : json::object();
  if (!p.cfg.is_object()) p.cfg = json::object();
  auto environment =
      detect_game_environment(env.known_folders ? *env.known_folders : system_known_folders(env.env), env.walk);
  if (!environment) return environment.take_error();
  p.environment = std::move(*environment);
  p.scan = collect_user_folder_candidates(p.environment, p.cfg, env.env);
  if (env.data_dir.empty()) return fail("无法定位当前Windows用户的数据目录");
  if (auto same = env.account->ensure_account_unchanged(p.account); !same) return same.take_error();

  if (action == "start") return start_probe(env, p);
  if (action == "status") return status_or_cancel(env, p, false, probe_id.value_or(""));
  if (action == "cancel") return status_or_cancel(env, p, true, probe_id.value_or(""));
  return fail("未知目录验证操作");
}

}  // namespace qel::game_directory
