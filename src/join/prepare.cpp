/*
 * Runs a join preparation from the request to either a list of missing mods or a hand-over to the
 * second half. join_prepare is the outer shell: it holds the one-at-a-time flag, starts the join
 * record, calls run_join and turns the outcome into the record's final state. run_join fetches the
 * catalogue while a detached thread reads the launcher record, checks the chosen server, then has
 * verify_mod_files compare the files on disk. Long waits watch the shared cancel flag, and the
 * account is compared again after each of the two long stages, so an answer is not used for
 * someone else.
 */
#include "join/prepare.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/ascii.hpp"
#include "core/file_helpers.hpp"
#include "game_directory/paths.hpp"
#include "join/join_record.hpp"
#include "platform/json_read.hpp"

namespace qel::join {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// join_prepare also writes the sentence that ends a run into the join record as its message.
constexpr const char* kRequestInvalid = "进服请求无效";
constexpr const char* kAlreadyChecking = "已有进服检查正在进行";
constexpr const char* kDownloadActive = "请先完成或暂停下载任务";
constexpr const char* kSignInFirst = "请先登录";
constexpr const char* kCancelled = "已取消进服";
constexpr const char* kCatalogueUnreachable = "无法读取最新进服清单";
constexpr const char* kCatalogueRefused = "进服服务尚未启用或清单已过期，请联系管理员";
constexpr const char* kCatalogueBroke = "读取进服清单中断";
constexpr const char* kCatalogueTooLarge = "清单过大";
constexpr const char* kCatalogueMalformed = "进服清单格式异常";
constexpr const char* kServerGone = "服务器已移除，请刷新列表";
constexpr const char* kServerUpdating = "该服务器正在更新或尚未确认运行中的模组索引，请稍后重试";
constexpr const char* kServerInvalid = "服务器配置无效或当前客户端不支持此地址，请刷新清单或联系管理员";
constexpr const char* kFolderMismatch = "下载目录与当前 BeamMP 缓存目录不一致，请在新人教程中确认目录后再进服";
constexpr const char* kModListInvalid = "模组清单包含非法文件名或摘要";
constexpr const char* kVerificationBroke = "模组校验任务中断";
constexpr const char* kNotYetAvailable = "此功能在当前版本中尚不可用";
// Longest sleep between two looks at the cancel flag while the launcher record is awaited.
constexpr auto kCancelLook = std::chrono::milliseconds(100);

// A non-object, a missing key and a value that is not a string all give an empty text, so callers
// test for empty only.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A token with a control byte would split the Cookie header: it is never sent.
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and count as
  // control bytes.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Clamped at zero because a negative difference cast to unsigned would become a huge number.
// Fractions are cut: 1.9 ms gives 1.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return to <= from
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The launcher record, read beside the catalogue on its own thread. A preparation that is
// cancelled stops waiting for it; the thread finishes on its own and nothing reads its
// answer then.
struct LauncherRead {
  // Guards done and record; done is set only after record is in place.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  json record;
};

// Opens the request, accepts only a 2xx status, then gathers the body piece by piece. A cancel is
// told apart from a network failure both at opening and between pieces, so the page sees the
// cancel sentence and not a fault.
Result<std::string> read_catalogue(HttpClient& client, const std::string& url, const std::string& token,
                                   const std::atomic<bool>& cancel) {
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Cookie", "auth_token=" + token});
  auto exchange = client.open(request, cancel_on(cancel));
  if (!exchange) return fail(exchange.error().is_cancelled() ? kCancelled : kCatalogueUnreachable);
  const int status = exchange.value()->head().status;
  if (status < 200 || status > 299) return fail(kCatalogueRefused);
  std::string body;
  while (true) {
    auto piece = exchange.value()->next_piece();
    if (!piece) return fail(piece.error().is_cancelled() ? kCancelled : kCatalogueBroke);
    if (piece->end()) break;
    body += piece->data;
    // Checked after each piece, so a body that never ends is dropped as soon as it passes the
    // limit; exactly 2000000 bytes still pass.
    if (body.size() > kCatalogueMaxBytes) return fail(kCatalogueTooLarge);
  }
  return body;
}

// Progress is only for show: a missing or throwing receiver must not end the join.
void emit(const PrepareEnv& env, const json& payload) {
  if (!env.emit) return;
  try {
    env.emit("join:progress", payload);
  } catch (...) {
  }
}

}  // namespace

bool is_join_request_id(std::string_view id) { return is_uuid_text(id); }

// Plain ASCII ranges keep the locale out of it and refuse bytes from 0x80 up. An empty id passes
// here and is settled by the catalogue lookup.
bool is_join_server_id(std::string_view id) {
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool same_path(const std::optional<std::string>& a, const std::string& b) {
  if (!a || a->empty() || b.empty()) return false;
  // The texts are read as UTF-8; a plain path constructor would use the system code page on
  // Windows.
  return game_directory::paths_equal(fs::u8path(*a), fs::u8path(b));
}

// Cheap local checks come first, then the network, then the hashing of files. Needs env.joins,
// env.account and env.now to be set; the other callbacks tested here may be empty.
Result<json> run_join(const PrepareArgs& args, const PrepareEnv& env) {
  JoinShared& joins = *env.joins;
  // Someone signed in, and arguments of the right form.
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  if (!is_join_request_id(args.request_id) || !is_join_server_id(args.server_id)) return fail(kRequestInvalid);
  // Clears a cancel left by an earlier join, which would otherwise end this one at its first look.
  joins.join_cancel_requested.store(false);
  // Nothing downloading, a site token, and a network client to ask with.
  if (env.download_running && env.download_running()) return fail(kDownloadActive);
  // Taken once, so the token and the download folder come from the same state; the second half
  // receives this same snapshot.
  const json config = env.config_snapshot ? env.config_snapshot() : json::object();
  const std::string token = text_of(config, "authToken");
  const std::string download_folder = text_of(config, "dlPath");
  if (!usable_token(token)) return fail(kSignInFirst);
  const Clock::time_point started = env.now();
  auto client = env.client ? env.client() : Result<std::shared_ptr<HttpClient>>(Error{"网络初始化失败"});
  if (!client) return client.take_error();

  // The catalogue and the launcher record, read side by side.
  auto launcher = std::make_shared<LauncherRead>();
  // The thread may outlive this call after a cancel, so it owns a share of the result and a copy
  // of the reader and refers to no local.
  std::thread([launcher, read = env.read_launcher_config] {
    json record = read ? read() : json::object();
    // Locked only after the slow read, so the waiting side can keep looking at the cancel flag
    // meanwhile.
    std::lock_guard lock(launcher->mutex);
    launcher->record = std::move(record);
    launcher->done = true;
    launcher->done_cv.notify_all();
  }).detach();
  // The client looks at the flag while it waits, far more often than every 100 ms.
  auto catalogue = read_catalogue(*client.value(), env.catalogue_url, token, joins.join_cancel_requested);
  json launcher_record;
  {
    std::unique_lock lock(launcher->mutex);
    // Testing done in a loop covers a thread that finished before the wait began as well as
    // spurious wake-ups.
    while (!launcher->done) {
      if (joins.join_cancel_requested.load()) return fail(kCancelled);
      launcher->done_cv.wait_for(lock, kCancelLook);
    }
    launcher_record = launcher->record;
  }
  // Looked at before the catalogue's own error, so a cancelled join is reported as cancelled even
  // if the request failed too.
  if (joins.join_cancel_requested.load()) return fail(kCancelled);
  if (!catalogue) return catalogue.take_error();
  if (joins.join_cancel_requested.load()) return fail(kCancelled);
  if (auto st = env.account->ensure_account_unchanged(account.value()); !st) return st.take_error();
  const std::uint64_t discovery_ms = ms_between(started, env.now());

  // The chosen server, as the catalogue lists it now.
  auto body = read_json_value(catalogue.value());
  if (!body) return fail(kCatalogueMalformed);
  // Stays null unless the body has the form {"data": {"servers": ...}}; the parser then judges the
  // null.
  json servers_value = nullptr;
  if (body->is_object()) {
    auto data = body->find("data");
    if (data != body->end() && data->is_object() && data->contains("servers")) servers_value = (*data)["servers"];
  }
  auto servers = parse_join_servers(servers_value);
  if (!servers) return fail(kCatalogueMalformed);
  const Server* chosen = nullptr;
  // With duplicate ids the first entry wins.
  for (const auto& s : *servers)
    if (s.id == args.server_id) {
      chosen = &s;
      break;
    }
  if (!chosen) return fail(kServerGone);
  const Server server = *chosen;

  // The server itself: in service, at a public address, with a mod list that can be checked
  // against the folder the launcher downloads into.
  if (server.available && !*server.available) return fail(kServerUpdating);
  // An empty mod list is accepted only when server_downloads is set; otherwise there would be
  // nothing to verify. 200 mods pass, 201 do not.
  if (!is_public_ipv4_host(server.host) || server.port == 0 || server.required_mods.size() > kMaxRequiredMods ||
      (server.required_mods.empty() && !server.server_downloads))
    return fail(kServerInvalid);
  // Without required mods no file is checked, so the folders need not agree.
  if (!server.required_mods.empty()) {
    std::optional<std::string> resources;
    if (launcher_record.is_object()) {
      auto it = launcher_record.find("resourcesPath");
      if (it != launcher_record.end() && it->is_string()) resources = it->get<std::string>();
    }
    if (!same_path(resources, download_folder)) return fail(kFolderMismatch);
  }
  // Done for the whole list before any file is looked up in the download folder. 64 hex digits are
  // the 32 bytes of a SHA-256.
  for (const auto& mod : server.required_mods) {
    if (!is_valid_mod_file_name(mod.name) || !is_hex_text(mod.sha256, 64)) return fail(kModListInvalid);
  }

  // The mod files on disk against the list, with progress for the page.
  const std::size_t total = server.required_mods.size();
  record_join_status(joins, args.request_id, json{{"state", "verifying"}, {"total", total}});
  if (total > 0)
    emit(env, json{{"checked", 0},
                   {"name", server.required_mods.front().name},
                   {"requestId", args.request_id},
                   {"total", total}});
  // A copy: the cache, worker rule and block hook stay as the caller set them. The callbacks refer
  // to joins and env, which is sound because the verification blocks until it is finished.
  VerifyEnv verify = env.verify;
  verify.cancel_requested = &joins.join_cancel_requested;
  verify.record = [&joins, id = args.request_id](const json& change) { record_join_status(joins, id, change); };
  verify.emit = [&env](const json& payload) { emit(env, payload); };
  // For uid 42 and generation 3 the scope is "42:3", so a new generation does not reuse files
  // proven under the old one.
  const std::string scope = account->uid + ":" + std::to_string(account->generation);
  const Clock::time_point verification_started = env.now();
  Result<ModVerification> verified = fail(kVerificationBroke);
  try {
    verified = verify_mod_files(fs::u8path(download_folder), server.required_mods, scope, args.request_id, verify);
  } catch (...) {
    return fail(kVerificationBroke);
  }
  if (!verified) return verified.take_error();
  // A cancel or account change may arrive after the last file was hashed, so both are checked
  // again before the result counts.
  if (joins.join_cancel_requested.load()) return fail(kCancelled);
  if (auto st = env.account->ensure_account_unchanged(account.value()); !st) return st.take_error();

  // What is missing goes back to the page; with nothing missing the join goes on.
  std::vector<ModFile> missing;
  // matched follows the order of required_mods, so one index serves both.
  for (std::size_t i = 0; i < total; ++i)
    if (!verified->matched[i]) missing.push_back(server.required_mods[i]);
  const Clock::time_point now = env.now();
  const std::uint64_t verification_ms = ms_between(verification_started, now);
  const json verification{
      {"elapsedMs", verification_ms}, {"files", total}, {"reused", verified->reused}, {"workers", verified->workers}};
  const json preparation{
      {"discoveryMs", discovery_ms}, {"totalMs", ms_between(started, now)}, {"verificationMs", verification_ms}};
  // Closes the progress at checked equal to total even when mods are missing: it counts files
  // looked at, not files that matched.
  emit(env, json{{"checked", total}, {"requestId", args.request_id}, {"total", total}, {"verification", verification}});
  if (!missing.empty())
    return json{{"missing", mod_files_to_json(missing)},
                {"preparation", preparation},
                {"ready", false},
                {"server", server_to_json(server)}};

  if (!env.second_half) return fail(kNotYetAvailable);
  // The values follow the declaration order of FirstHalf's fields. The object lives only for this
  // call, so the second half must copy what it keeps.
  FirstHalf half{args, account.value(), config, server, launcher_record, preparation, verification, started};
  return env.second_half(half);
}

Result<json> join_prepare(const PrepareArgs& args, const PrepareEnv& env) {
  // Checked before the flag is taken, so a malformed request neither blocks another join nor
  // starts a record.
  if (!is_join_request_id(args.request_id) || !is_join_server_id(args.server_id)) return fail(kRequestInvalid);
  JoinShared& joins = *env.joins;
  // Test and set in one step: of two simultaneous calls only one sees false. The refused call
  // returns before the guard below exists and so cannot clear the winner's flag.
  if (joins.join_check_running.exchange(true)) return fail(kAlreadyChecking);
  // The flag is cleared on every way out, an exception included.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear{joins.join_check_running};

  // A new join record ("未登录" when nobody is signed in, or the save's sentence).
  if (auto st = joins.record().start_join_record(args.request_id, args.server_id); !st) return st.take_error();

  Result<json> outcome = fail(kVerificationBroke);
  try {
    outcome = run_join(args, env);
  } catch (...) {
    outcome = fail(kVerificationBroke);
  }
  if (!outcome) {
    record_join_status(joins, args.request_id, json{{"message", outcome.error()}, {"state", "error"}});
    return outcome;
  }
  // The state is added to a copy, so it reaches the record but not the caller's answer.
  json recorded = outcome.value();
  const json& answer = outcome.value();
  // Presence is tested first because reading a missing key from a const json is undefined.
  const bool ready = answer.contains("ready") && answer["ready"].is_boolean() && answer["ready"].get<bool>();
  const bool missing = answer.contains("missing") && answer["missing"].is_array();
  // {"ready": false, "missing": [...]} becomes "missing"; an answer with neither a true ready nor
  // a missing array becomes "directory_confirmation".
  recorded["state"] = ready ? "waiting" : missing ? "missing" : "directory_confirmation";
  record_join_status(joins, args.request_id, recorded);
  return outcome;
}

}  // namespace qel::join
