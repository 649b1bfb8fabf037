#include "join/hand_over.hpp"

#include "join/join_record.hpp"
#include "join/join_wait.hpp"
#include "game_directory/steam_play.hpp"

namespace qel::join {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDownloadsChanged = "下载状态已变化，请下载结束后重试";
constexpr const char* kNoUserFolder = "未能确认游戏用户目录";
constexpr const char* kUserFolderInvalid = "用户目录无效";
constexpr const char* kNoWorkingDirectory = "请先在设置中确认启动器工作目录";

bool is_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t ms_since(Clock::time_point from, Clock::time_point to) {
  return to <= from
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Status cancelled(const JoinShared& joins) { return joins.check_join_cancelled(); }

}  // namespace

Result<json> hand_over_join(FirstHalf& half, const HandOverEnv& env) {
  JoinShared& joins = *env.joins;
  const PrepareArgs& args = half.args;
  json& preparation = half.preparation;

  // The folder gate.
  if (env.download_running && env.download_running()) return fail(kDownloadsChanged);
  if (auto st = cancelled(joins); !st) return st.take_error();
  auto gate = env.check_join_directory ? env.check_join_directory(half.config) : Result<json>(fail(kNoUserFolder));
  if (!gate) return gate.take_error();
  const json& directory = gate.value();
  if (is_true(directory, "directoryVerificationRequired") || is_true(directory, "directorySelectionRequired"))
    return directory;
  auto dir = directory.is_object() ? directory.find("directory") : directory.end();
  if (dir == directory.end() || !dir->is_string()) return fail(kNoUserFolder);
  const std::string mods_text = dir->get<std::string>();
  const fs::path mods = fs::u8path(mods_text);
  const fs::path user_folder = mods.parent_path();
  if (user_folder.empty() || user_folder == mods) return fail(kUserFolderInvalid);

  std::error_code ec;
  const bool marker = fs::exists(user_folder / "settings" / "qel-download-join-owner.txt", ec);
  // Each answer below that sends the player to close the game keeps the proof the running game
  // gave for this folder, so that the next click installs here without asking again.
  const auto keep_proof = [&] {
    if (env.keep_run_proof) env.keep_run_proof(user_folder);
  };
  if (!marker && !args.allow_create) {
    keep_proof();
    auto source = directory.find("source");
    return json{{"directory", mods_text},
                {"directorySource", source != directory.end() ? *source : json(nullptr)},
                {"message", kFirstInstallMessage},
                {"ready", false},
                {"setupRequired", true}};
  }
  if (!fs::is_directory(mods, ec)) {
    if (!args.allow_create)
      return json{{"directory", mods_text}, {"message", kModsFolderMessage}, {"ready", false}, {"setupRequired", true}};
    if (auto st = ensure_mods_folder(env.helper, half.account, mods); !st) return st.take_error();
  }

  // The helper.
  record_join_status(
      joins, args.request_id,
      json{{"preparation", preparation}, {"state", "preparing_helper"}, {"verification", half.verification}},
      user_folder);
  const Clock::time_point helper_started = env.now();
  auto helper_root = install_join_helper(env.helper, half.account, mods);
  if (!helper_root) {
    if (helper_root.error() == kCloseGameToInstallText || helper_root.error() == kCloseGameToUpdateText) keep_proof();
    return helper_root.take_error();
  }
  preparation["helperMs"] = ms_since(helper_started, env.now());
  if (auto st = cancelled(joins); !st) return st.take_error();
  // An earlier join that still waits ends before the launcher step.
  cancel_join(joins);
  auto wd = half.launcher.is_object() ? half.launcher.find("workingDirectory") : half.launcher.end();
  if (wd == half.launcher.end() || !wd->is_string()) return fail(kNoWorkingDirectory);
  const std::string working_directory = wd->get<std::string>();

  // The launcher.
  const Clock::time_point launcher_started = env.now();
  if (env.cleanup_key_if_idle) {
    if (auto st = env.cleanup_key_if_idle(fs::u8path(working_directory)); !st) return st.take_error();
  }
  // The launcher's early exit is watched beside the join, which carries the finding.
  auto launcher_exited = std::make_shared<std::atomic<bool>>(false);
  const auto start = [&](const LauncherStartCall& call) -> Result<json> {
    if (!env.start_launcher) return fail("无法打开启动器，请检查权限或安全软件拦截");
    LauncherStartCall watched = call;
    watched.exited = launcher_exited;
    if (auto prefix = game_directory::wine_prefix_of(user_folder)) watched.wine_prefixes.push_back(*prefix);
    return env.start_launcher(watched);
  };
  auto launched = launch_launcher_for_join(env.helper, half.account, half.launcher, working_directory, half.config,
                                           joins.join_cancel_requested, start);
  if (!launched) return launched.take_error();
  const json launcher = launched.value();
  preparation["launcherMs"] = ms_since(launcher_started, env.now());
  preparation["totalMs"] = ms_since(half.started, env.now());
  const bool verified = is_true(launcher, "workingDirectoryVerified");

  // Whether the saved login goes to the game.
  const std::optional<BeamMpAuthorization> login =
      env.current_authorization ? env.current_authorization() : std::nullopt;
  if (!verified && !args.use_current_login && login)
    return json{{"launcherDirectoryConfirmationRequired", true},
                {"message", kLauncherDirectoryMessage},
                {"preparation", preparation},
                {"ready", false},
                {"workingDirectory", working_directory}};
  std::string mode = verified ? "game_current" : "game_only";
  std::optional<JoinLoopback> loopback;
  if (verified && !args.use_current_login) {
    auto fresh = env.account->current_account();
    if (!fresh) return fresh.take_error();
    if (login) {
      if (!env.open_loopback) return fail("无法建立本机授权通道");
      auto opened = env.open_loopback(fresh.value(), *login);
      if (!opened) return opened.take_error();
      loopback = std::move(opened.value());
      mode = "saved";
    }
  }

  // What the collection of the launcher's rotated key starts from.
  std::optional<LauncherAuthorizationContext> rotation;
  if (verified && login && env.launcher_authorization) {
    auto context = env.launcher_authorization(
        fs::u8path(working_directory), *login,
        is_true(launcher, "alreadyRunning") ? LauncherRun::AlreadyRunning : LauncherRun::JustStarted);
    if (!context) return context.take_error();
    rotation = std::move(context.value());
  }
  std::optional<std::string> expected_username;
  if (!args.use_current_login && login) expected_username = login->username;

  // The request file and the live join, set together.
  const JoinEnv& shared = joins.env();
  JoinRequest request;
  if (loopback) request.auth_endpoint = loopback->endpoint;
  request.expected_username = expected_username;
  request.expires_at = join_deadline(shared.now_s());
  request.game_login_only = mode == "game_only";
  request.host = half.server.host;
  request.id = args.request_id;
  request.name = half.server.name;
  request.port = half.server.port;
  request.required_mod_count = half.server.required_mods.size();
  request.use_current_login = args.use_current_login;
  const json request_json = join_request_json(request);
  Status committed = joins.with_state([&](std::optional<JoinState>& state) -> Status {
    // The account lock stays a leaf: it is only copied here. An account switch that comes
    // later ends this join through cancel_join, which waits for this lock.
    if (auto st = env.account->ensure_account_unchanged(half.account); !st) return st;
    if (auto st = cancelled(joins); !st) return st;
    if (auto st = write_join_request(*helper_root, request_json); !st) return st;
    JoinState next;
    next.request_id = args.request_id;
    next.game_root = *helper_root;
    next.request = request_json;
    next.deadline = join_deadline(shared.now_s());
    next.loopback = std::move(loopback);
    next.rotation = std::move(rotation);
    next.launcher_exited = launcher_exited;
    state = std::move(next);
    return {};
  });
  // On failure the channel of this run stops here, with `loopback`.
  if (!committed) return committed.take_error();
  start_join_wait_expiry(env.joins, args.request_id);

  preparation["totalMs"] = ms_since(half.started, env.now());
  return json{{"authenticationMode", mode},
              {"launcher", launcher},
              {"message", is_true(launcher, "alreadyRunning") ? kReadyRunningMessage : kReadyMessage},
              {"preparation", preparation},
              {"ready", true},
              {"requestId", args.request_id}};
}

}  // namespace qel::join
