#include "join/join_state.hpp"

#include "core/file_helpers.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/small_json_file.hpp"
#include "join/processes.hpp"

#include <thread>

namespace qel::join {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
}  // namespace

json join_request_json(const JoinRequest& r) {
  return json{{"authEndpoint", text_or_null(r.auth_endpoint)},
              {"cancelled", false},
              {"expectedUsername", text_or_null(r.expected_username)},
              {"expiresAt", r.expires_at},
              {"gameLoginOnly", r.game_login_only},
              {"host", r.host},
              {"id", r.id},
              {"name", r.name},
              {"port", r.port},
              {"requiredModCount", r.required_mod_count},
              {"useCurrentLogin", r.use_current_login}};
}

std::uint64_t join_deadline(std::uint64_t now_s) { return now_s + kJoinWaitSeconds; }

Status write_join_request(const fs::path& game_root, const json& request) {
  const std::string bytes = request.dump(-1, ' ', false, json::error_handler_t::replace);
  // It leads to the key (authEndpoint): no other user may read it.
  return refuse_link_target_owner_only(game_root / "settings" / std::string(kJoinRequestFileName), bytes);
}

JoinEnv JoinEnv::for_data_dir(fs::path data_dir, std::shared_ptr<AccountState> account) {
  JoinEnv env;
  env.data_dir = std::move(data_dir);
  env.account = std::move(account);
  env.now_s = [] { return unix_time_s(); };
  env.log_startup = [](std::string_view message) { write_log_line("startup.log", message); };
  env.game_process_running = [] { return join::game_process_running(platform::walk_processes); };
  env.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  return env;
}

JoinShared::JoinShared(JoinEnv env)
    : env_(std::move(env)),
      record_(JoinRecordEnv{env_.data_dir, env_.account, env_.now_s,
                            env_.local_now ? env_.local_now : std::function<std::string()>(local_timestamp),
                            env_.log_startup}) {}

void JoinShared::set_state(JoinState state) {
  std::optional<JoinState> previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = std::exchange(state_, std::move(state));
  }
  // The previous join (and whatever it holds open) ends here, outside the lock.
}

std::optional<JoinState> JoinShared::take_state() {
  std::lock_guard lock(state_mutex_);
  return std::exchange(state_, std::nullopt);
}

bool JoinShared::join_in_progress() {
  std::lock_guard lock(state_mutex_);
  return state_.has_value() || join_check_running.load();
}

Status JoinShared::check_join_cancelled() const {
  if (join_cancel_requested.load()) return fail(std::string(kJoinCancelledText));
  return {};
}

Result<std::shared_ptr<HttpClient>> shared_client() { return shared_http_client(); }

json read_join_status_file(const fs::path& game_root) {
  auto value = read_small_json_file(game_root / "settings", kJoinStatusFileName);
  return value ? std::move(*value) : json(nullptr);
}

bool status_is_fresh(std::uint64_t at, std::uint64_t now_s) {
  if (now_s == 0) return true;
  const std::uint64_t age = at >= now_s ? 0 : now_s - at;
  return age < 8;
}

bool status_is_fresh(std::uint64_t at) { return status_is_fresh(at, unix_time_s()); }

std::uint64_t unix_time_s() { return unix_time_ms() / 1000; }

}  // namespace qel::join
