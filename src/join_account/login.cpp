/*
 * Signs a BeamMP account in, with a typed name and password or with the key the launcher left in
 * its working directory, and keeps the resulting authorization. Both ways first capture the
 * current account and scope, then post to the authentication service through one shared exchange,
 * and check that the account is unchanged before anything is stored. The account record is updated
 * before the cache, so a failure there leaves the cached login as it was. The status handed back
 * is read last.
 */
#include "join_account/login.hpp"

#include <cstdlib>

#include "core/file_helpers.hpp"
#include "platform/capped_read.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"
#include "qel/build_config.hpp"

namespace qel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kRefusedLoginText =
    "BeamMP 登录未通过；请检查账号、密码或授权是否过期。需要验证码或交互验证时请使用官方登录页面。";

std::uint64_t now_or_clock(const std::function<std::uint64_t()>& now_ms) { return now_ms ? now_ms() : unix_time_ms(); }

// The captured account and scope, and the check that a join is not running.
struct SignInStart {
  StationAccount account;
  std::string scope;
};

Result<SignInStart> start_sign_in(const BeammpAccountEnv& env) {
  if (!env.account) return fail(std::string(kSignInFirstText));
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  auto location = beammp_account_record_location(env);
  if (!location) return location.take_error();
  // An unset callback counts as no join running. The answer holds for this moment only and is not
  // asked for again after the network exchange.
  if (env.join_in_progress && env.join_in_progress()) return fail(std::string(kJoinBusyLoginText));
  return SignInStart{account.value(), location->scope};
}

void remember_in_cache(const BeammpAccountEnv& env, BeamMpAuthorization login) {
  if (env.cache) env.cache->replace(std::move(login));
}

}  // namespace

BeammpAuthService default_beammp_auth_service() {
  BeammpAuthService service;
  service.origin = std::string("https://") + build::kBeammpAuthHost;
  service.client.total_timeout = std::chrono::seconds(30);
  service.client.redirects = RedirectRule::never();
  // Other builds never consult the variable. The origin keeps its host name here; only where port
  // 443 connects to changes.
  if constexpr (build::kDevSite) {
    // QEL_DEV_CA is added by the client itself in these builds.
    if (const char* target = std::getenv("QEL_DEV_BEAMMP_AUTH_CONNECT"); target && *target)
      service.client.connect_to.push_back(std::string(build::kBeammpAuthHost) + ":443:" + target);
  }
  return service;
}

// Shared by both sign-ins, which differ only in `body`. The result has key, name and time; the
// caller sets `scope` and `saved`, which depend on how the login is kept.
Result<BeamMpAuthorization> beammp_login(const BeammpAuthService& service, const json& body,
                                         const std::function<std::uint64_t()>& now_ms) {
  // A new client for every login: nothing is shared with the site or with earlier logins.
  auto client = HttpClient::create(service.client);
  if (!client) return fail("无法初始化 BeamMP 登录连接");
  HttpRequest request;
  request.method = "POST";
  request.url = service.origin + "/userlogin";
  request.headers.push_back({"Content-Type", "application/json"});
  // With the default handler, dump throws on invalid UTF-8 in a typed name or password;
  // replacement characters keep this on the Result path.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto exchange = client.value()->open(request);
  if (!exchange) return fail("无法连接 BeamMP 官方认证服务，请稍后重试");
  const int status = exchange.value()->head().status;
  if (status < 200 || status > 299) return fail("BeamMP 官方认证服务暂不可用，请稍后重试");

  std::string answer;
  while (true) {
    auto piece = exchange.value()->next_piece();
    if (!piece) return fail("BeamMP 登录响应中断");
    if (piece->end()) break;
    answer += piece->data;
    // Checked after each piece, so a long answer stops early, at most one piece past the cap. An
    // answer of exactly the cap is accepted.
    if (answer.size() > kBeammpLoginBodyMaxBytes) return fail("BeamMP 登录响应异常");
  }
  auto parsed = read_json_value(answer);
  if (!parsed) return fail("BeamMP 登录响应格式异常");
  const json& value = *parsed;
  // A 2xx status alone is no login: a missing `success`, false, or the string "true" is refused
  // alike.
  auto success = value.is_object() ? value.find("success") : value.end();
  if (!value.is_object() || success == value.end() || !success->is_boolean() || !success->get<bool>())
    return fail(std::string(kRefusedLoginText));
  auto key = value.find("private_key");
  if (key == value.end() || !key->is_string() || !is_valid_beammp_key(key->get_ref<const std::string&>()))
    return fail("此 BeamMP 登录方式未返回可复用授权，请使用官方登录后导入");

  BeamMpAuthorization login;
  login.key = key->get<std::string>();
  auto name = value.find("username");
  // The name is optional: without a string here the login still succeeds. The cut counts
  // characters, not bytes, so no multi-byte character is split.
  if (name != value.end() && name->is_string())
    login.username = first_utf8_chars(name->get_ref<const std::string&>(), kBeammpUsernameMaxChars);
  login.verified_at_ms = now_or_clock(now_ms);
  return login;
}

Result<json> join_account_login(const BeammpSignInEnv& env, const std::string& username, const std::string& password,
                                bool remember) {
  const BeammpAccountEnv& acc = env.account;
  auto start = start_sign_in(acc);
  if (!start) return start.take_error();

  // The trimmed name is sent, but the limit counts the bytes as typed: 195 letters and 6 spaces
  // make 201 and are refused. The password goes out untrimmed, since spaces can belong to it.
  const std::string trimmed = trim_unicode_space(username);
  if (trimmed.empty() || username.size() > 200 || password.empty() || password.size() > 2048)
    return fail("请填写有效的 BeamMP 账号和密码");

  auto login = beammp_login(env.service, json{{"password", password}, {"username", trimmed}}, acc.now_ms);
  if (!login) return login.take_error();

  // The exchange can take seconds, in which the player may switch account or installation; both
  // are compared with the captured start before the key is stored.
  if (auto st = acc.account->ensure_account_unchanged(start->account); !st) return st.take_error();
  auto location = beammp_account_record_location(acc);
  if (!location) return location.take_error();
  if (location->scope != start->scope) return fail("安装位置已变化，请重新登录 BeamMP");

  login->scope = start->scope;
  login->saved = remember;
  // Without `remember` the saved record is dropped instead of written, and the new login goes to
  // the cache alone.
  if (auto st = remember ? save_beammp_account_record(acc, login.value()) : forget_beammp_account_record(acc); !st)
    return st.take_error();
  remember_in_cache(acc, std::move(login.value()));
  return beammp_account_status(acc);
}

Result<json> join_account_import(const BeammpSignInEnv& env) {
  const BeammpAccountEnv& acc = env.account;
  auto start = start_sign_in(acc);
  if (!start) return start.take_error();

  std::string working_directory;
  if (env.launcher_working_directory) {
    auto dir = env.launcher_working_directory();
    if (!dir) return dir.take_error();
    working_directory = std::move(dir.value());
  }
  if (env.launcher_running) {
    auto running = env.launcher_running();
    if (!running) return running.take_error();
    // A running launcher may use another folder than the configured one, so the player must have
    // confirmed it. A missing or non-boolean setting counts as unconfirmed.
    if (running.value()) {
      const json cfg = acc.load_config ? acc.load_config() : json::object();
      auto confirmed = cfg.find("launcherWorkingDirConfirmed");
      if (confirmed == cfg.end() || !confirmed->is_boolean() || !confirmed->get<bool>())
        return fail("请先在设置中确认外部启动器的工作目录，再导入授权");
    }
  }
  if (working_directory.empty()) return fail("请先确认启动器工作目录");

  // The key file is another program's: read capped, and never through a link.
  std::error_code read_ec;
  // One byte beyond the limit is requested so that a file of exactly the limit passes while a
  // longer one shows itself, rather than being cut to a key that looks whole.
  const auto read = platform::read_file_start(fs::u8path(working_directory) / "key", kLauncherKeyMaxBytes + 1, read_ec);
  if (!read) return fail("未发现官方启动器已有授权，请在这里登录，或先完成一次官方登录");
  if (read->bytes.size() > kLauncherKeyMaxBytes) return fail("官方授权文件格式不受支持");
  if (!is_valid_utf8(read->bytes)) return fail("官方授权格式不受支持");
  const std::string key = trim_unicode_space(read->bytes);
  if (!is_valid_beammp_key(key)) return fail("官方授权格式不受支持");

  // The service's answer decides which key is kept.
  auto login = beammp_login(env.service, json{{"pk", key}}, acc.now_ms);
  if (!login) return login.take_error();
  if (auto st = acc.account->ensure_account_unchanged(start->account); !st) return st.take_error();
  login->scope = start->scope;
  login->saved = true;
  if (auto st = save_beammp_account_record(acc, login.value()); !st) return st.take_error();
  remember_in_cache(acc, std::move(login.value()));
  return beammp_account_status(acc);
}

}  // namespace qel
