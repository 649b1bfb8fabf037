#include "join/launcher_start.hpp"

#include <limits>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "game_directory/paths.hpp"
#include "join/processes.hpp"
#include "join_account/key_cleanup.hpp"
#include "platform/capped_read.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/fs_private.hpp"
#include "platform/host.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel::join {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;  // 1970 on the FILETIME scale
constexpr std::uint64_t kFiletimePerSecond = 10000000ull;

std::optional<fs::path> canonical_text_form(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return game_directory::canonical_path(fs::u8path(text));
}

// One text per place: "." and repeated separators dropped, and where names ignore letter case
// (Windows) the game folders' own folding, so C:\Games\BeamMP and c:\games\beammp are one place.
std::string launcher_path_identity(const std::string& text) {
  return game_directory::path_identity_text(utf8_text(fs::u8path(text).lexically_normal()));
}

bool same_launcher_path(const std::string& a, const std::string& b) {
  return launcher_path_identity(a) == launcher_path_identity(b);
}

bool fits(const json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
}

bool config_confirmed(const json& cfg) {
  return cfg.is_object() && cfg.contains("launcherWorkingDirConfirmed") && cfg["launcherWorkingDirConfirmed"] == true;
}

}  // namespace

Result<std::string> write_launch_proof(const LaunchProof& p) {
  if (!is_valid_utf8(p.exe) || !is_valid_utf8(p.cwd)) return fail("无法保存启动器来源");
  // Fixed field order, so the object is written by hand rather than as a sorted map.
  return "{\"schema\":" + std::to_string(p.schema) + ",\"pid\":" + std::to_string(p.pid) +
         ",\"created\":" + std::to_string(p.created) + ",\"exe\":" + json(p.exe).dump() +
         ",\"cwd\":" + json(p.cwd).dump() + "}";
}

std::optional<LaunchProof> read_launch_proof(const fs::path& file) {
  std::error_code ec;
  if (platform::node_kind_nofollow(file, ec) != platform::NodeKind::Regular || ec) return std::nullopt;
  auto opened = platform::open_regular_file(file, ec);
  if (!opened) return std::nullopt;
  auto text = platform::read_whole_capped(opened->handle, opened->status.size, kLaunchProofMaxBytes, ec);
  if (!text) return std::nullopt;

  // A member of the object named twice refuses the file.
  auto read = read_json_value(*text, JsonReadLimits{kJsonMaxDepth, /*refuse_duplicate_keys=*/true});
  if (!read || !read->is_object()) return std::nullopt;
  json value = std::move(*read);
  const char* keys[] = {"schema", "pid", "created", "exe", "cwd"};
  for (const char* k : keys)
    if (!value.contains(k)) return std::nullopt;
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  if (!fits(value["schema"], u32) || !fits(value["pid"], u32) ||
      !fits(value["created"], std::numeric_limits<std::uint64_t>::max()) || !value["exe"].is_string() ||
      !value["cwd"].is_string())
    return std::nullopt;
  LaunchProof p{value["schema"].get<std::uint32_t>(), value["pid"].get<std::uint32_t>(),
                value["created"].get<std::uint64_t>(), value["exe"].get<std::string>(),
                value["cwd"].get<std::string>()};
  if (p.schema != 1 || p.created == 0 || !fs::u8path(p.exe).is_absolute() || !fs::u8path(p.cwd).is_absolute())
    return std::nullopt;
  return p;
}

bool launch_proofs_equal(const LaunchProof& a, const LaunchProof& b) {
  return a.schema == b.schema && a.pid == b.pid && a.created == b.created && same_launcher_path(a.exe, b.exe) &&
         same_launcher_path(a.cwd, b.cwd);
}

Result<std::uint64_t> process_start_time(int pid, const platform::ProcessWalker& walk) {
  auto table = walk();
  if (!table) return fail("无法核对启动器实例");
  for (const auto& row : table->rows) {
    if (row.pid != pid) continue;
    if (table->ticks_per_second == 0) return fail("无法核对启动器启动时间");
    // Whole seconds and the rest apart: Windows' ticks are already 100 ns units since 1601,
    // whose product with the FILETIME rate would not fit 64 bits.
    const std::uint64_t tps = table->ticks_per_second;
    const std::uint64_t since_boot =
        row.start_ticks / tps * kFiletimePerSecond + row.start_ticks % tps * kFiletimePerSecond / tps;
    return (table->boot_time_s * kFiletimePerSecond + since_boot) + kFiletimeUnixEpoch;
  }
  return fail("无法核对启动器实例");
}

Result<json> launcher_running_answer(const std::string& working_directory, bool verified, bool game_running) {
  if (!game_running)
    return fail("启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备");
  return json{
      {"alreadyRunning", true}, {"workingDirectory", working_directory}, {"workingDirectoryVerified", verified}};
}

Result<json> start_launcher(const LauncherStartEnv& env, const std::string& launcher_path,
                            const std::string& working_directory, bool confirmed) {
  auto exe = launcher_path.empty() ? std::nullopt : launcher_identity(fs::u8path(launcher_path));
  if (!exe) return fail("启动器路径已失效");
  auto cwd = canonical_text_form(working_directory);
  if (!cwd) return fail("启动器工作目录已失效");
  // The launcher writes the player's key into its working folder, as a new file with its own
  // mode: only a folder closed to other users keeps that key from them from its first moment.
  std::error_code closed;
  platform::close_folder_to_others(*cwd, closed);
  if (closed) return fail(std::string(kWorkingDirNotPrivateText));
  const fs::path proof_file = env.data_dir / std::string(kLaunchProofFileName);

  auto running = find_running_launcher(env.walk);
  if (!running) return running.take_error();
  if (running->size() > 1) return fail(std::string(kOtherLauncherText));
  if (running->size() == 1) {
    auto image = running_launcher_file(running->front().image_path, env.wine_prefixes);
    if (!image || !same_launcher_path(utf8_text(*image), utf8_text(*exe))) return fail(std::string(kOtherLauncherText));
    auto created = process_start_time(running->front().pid, env.walk);
    if (!created) return created.take_error();
    const LaunchProof candidate{1, static_cast<std::uint32_t>(running->front().pid), *created, utf8_text(*exe),
                                utf8_text(*cwd)};
    bool verified = confirmed;
    if (auto remembered = env.record ? env.record->get() : std::nullopt;
        remembered && launch_proofs_equal(*remembered, candidate)) {
      verified = true;
    } else if (auto saved = read_launch_proof(proof_file); saved && launch_proofs_equal(*saved, candidate)) {
      verified = true;
    }
    if (env.game_opened_afterwards) return launcher_running_answer(utf8_text(*cwd), verified, true);
    auto game = game_process_running(env.walk);
    if (!game) return game.take_error();
    return launcher_running_answer(utf8_text(*cwd), verified, *game);
  }

  const fs::path program = launcher_program(*exe);
  if (!platform::kOnWindows && program_kind(program) == ProgramKind::Windows)
    return fail(std::string(kWindowsLauncherText));
  // A key file from an earlier run may already be open in another program, and the launcher
  // rewrites that very file: its bytes move into a new owner-only file before the start.
  if (auto renewed = renew_launcher_key_file(env.key_cleanup, *cwd); !renewed) return renewed.take_error();
  // On Windows the launcher starts as the player's own start would: its console is where it
  // talks to the player. Elsewhere its output goes to the log.
  platform::ProgramOutput output;
  output.inherited = platform::kOnWindows;
  if (!output.inherited) {
    std::error_code ec;
    platform::create_dirs(env.data_dir / "logs", 0700, ec);
    if (!ec) output.file = env.data_dir / "logs" / std::string(kLauncherLogName);
  }
  auto started =
      env.start_program ? env.start_program(program, *cwd, output) : platform::start_program(program, *cwd, output);
  if (!started) return fail("无法打开启动器，请检查权限或安全软件拦截");
  // From here on the launcher runs whatever fails: it is never stopped. Its start time comes
  // from the start itself, so a launcher that ended at once is still identified.
  const LaunchProof proof{1, static_cast<std::uint32_t>(started->pid), started->started_filetime, utf8_text(*exe),
                          utf8_text(*cwd)};
  // The early-exit watch reads the launcher's log, which only exists where its output goes there.
  if (output.inherited) {
  } else if (env.spawn_watch) {
    auto watched = std::make_shared<platform::StartedProgram>(std::move(*started));
    env.spawn_watch([watched, window = env.early_exit_window, early_exit = env.early_exit] {
      if (platform::program_ended_within(*watched, window) && early_exit) early_exit();
    });
  } else if (platform::program_ended_within(*started, env.early_exit_window)) {
    return fail(std::string(kLauncherExitedText));
  }
  auto bytes = write_launch_proof(proof);
  if (!bytes) return bytes.take_error();
  if (auto saved = write_private_file(proof_file, *bytes, env.data_dir); !saved) return saved.take_error();
  if (env.record) env.record->set(proof);
  return json{{"alreadyRunning", false}, {"workingDirectory", utf8_text(*cwd)}, {"workingDirectoryVerified", true}};
}

Result<json> guide_launch_beammp(const LauncherConfigEnv& config, const LauncherStartEnv& env) {
  const json found = read_launcher_config(config);
  const json& launcher = found["launcherPath"];
  std::error_code ec;
  const fs::path exe = launcher.is_string() ? fs::u8path(launcher.get<std::string>()) : fs::path();
  const auto kind = exe.empty() ? platform::NodeKind::Missing : platform::node_kind_nofollow(launcher_program(exe), ec);
  if (ec || kind == platform::NodeKind::Missing || kind == platform::NodeKind::Directory ||
      kind == platform::NodeKind::Symlink || !is_launcher_name(utf8_text(exe.filename())))
    return fail("未找到已安装的BeamMP启动器");
  const bool confirmed = config_confirmed(load_config(config.config));
  if (!found["workingDirectory"].is_string()) return fail("启动器工作目录无效");
  return start_launcher(env, launcher.get<std::string>(), found["workingDirectory"].get<std::string>(), confirmed);
}

}  // namespace qel::join
