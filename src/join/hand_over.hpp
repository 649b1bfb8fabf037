#pragma once
// The second half of a join preparation: the game user folder gate, the helper installation,
// the launcher, the decision whether the saved BeamMP login is handed to the game, the request
// file and the live join with its expiry task.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "join/helper_install.hpp"
#include "join/join_state.hpp"
#include "join/prepare.hpp"
#include "join_account/account_record.hpp"

namespace qel::join {

struct HandOverEnv {
  std::shared_ptr<JoinShared> joins;
  std::shared_ptr<AccountState> account;
  // A registered download whose cancel flag is still false.
  std::function<bool()> download_running;
  // The game user folder gate (the directory-proof answers or {directory, source}).
  std::function<Result<nlohmann::json>(const nlohmann::json& config)> check_join_directory;
  // Told the player to close the game that proved this user folder (the helper cannot be put
  // in while it runs): the proof is kept through that step (KeptRunProof). May be empty.
  std::function<void(const std::filesystem::path& user_folder)> keep_run_proof;
  HelperInstallEnv helper;
  std::function<Result<nlohmann::json>(const LauncherStartCall&)> start_launcher;

  // The BeamMP account side, in the order the hand-over uses it: the launcher's key file
  // before the launcher starts, then the saved login read once, its loopback channel and
  // the starting point of the rotated-key collection.
  std::function<Status(const std::filesystem::path& working_directory)> cleanup_key_if_idle;
  std::function<std::optional<BeamMpAuthorization>()> current_authorization;
  // Opens the loopback channel for this login and the freshly captured site account.
  std::function<Result<JoinLoopback>(const StationAccount&, const BeamMpAuthorization&)> open_loopback;
  // May clean up, restrict or renew the launcher's key file in `working_directory`.
  std::function<Result<LauncherAuthorizationContext>(const std::filesystem::path& working_directory,
                                                     const BeamMpAuthorization& login, LauncherRun run)>
      launcher_authorization;

  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr const char* kFirstInstallMessage =
    "首次一键进服需要安装辅助组件，请先关闭游戏。服务器模组已校验完成；将在已确认的用户目录安装辅助文件，安装后仍由你选择游戏启动方式";
inline constexpr const char* kModsFolderMessage =
    "需要创建当前游戏的mods目录并安装进服辅助组件；不会重新下载服务器模组";
inline constexpr const char* kLauncherDirectoryMessage =
    "此启动器已在运行，尚未确认它的工作目录。保存授权暂未发送；请核对目录后确认，避免反复登录仍只使用游戏旧状态。";
inline constexpr const char* kReadyRunningMessage =
    "正在与游戏通信；如在其他服务器，将先退出旧会话再进入目标服，游戏内会显示进度。";
inline constexpr const char* kReadyMessage = "请在 BeamNG 启动器自行选择启动方式；游戏就绪后显示进度并连接所选服务器";

// Goes on from a first half that found every required mod; ends with one answer or a
// sentence. Only the ready answer leaves a live join behind.
Result<nlohmann::json> hand_over_join(FirstHalf& half, const HandOverEnv& env);

}  // namespace qel::join
