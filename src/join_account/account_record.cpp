#include "join_account/account_record.hpp"

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/env.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kRecordExtension = ".dpapi.json";
constexpr std::string_view kMarkerExtension = ".legacy-disabled";

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<LauncherPaths> launcher_paths_for(const BeammpAccountEnv& env, const json& cfg) {
  if (!env.resolve_launcher_paths) return fail("未找到 BeamMP 启动器，请在设置中选择启动器");
  return env.resolve_launcher_paths(cfg);
}

Result<BeammpRecordLocation> location_of(const BeammpAccountEnv& env, const json* extra) {
  if (!env.account) return fail(std::string(kSignInFirstText));
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  const std::string uid = account->uid;
  // Never a folder name from anything but digits.
  if (!all_digits(uid)) return fail(std::string(kSignInFirstText));
  const json cfg = env.load_config ? env.load_config() : json::object();
  auto paths = launcher_paths_for(env, cfg);
  if (!paths) return paths.take_error();
  json named = json::array({uid, utf8_text(paths->launcher), utf8_text(paths->working_dir)});
  if (extra) named.push_back(*extra);
  // Where names ignore letter case, one installation named with other capitals keeps its scope;
  // here /x/BeamMP and /x/beammp are two installations.
  const std::string text = compact(named);
  const std::string hex = sha256_hex(platform::file_names_ignore_case() ? unicode_lower_case(text) : text);
  return BeammpRecordLocation{uid + ":" + hex,
                              env.data_dir / "beammp-accounts" / uid / (hex + std::string(kRecordExtension))};
}

bool ascii_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// ---- cache -------------------------------------------------------------------------------

std::optional<BeamMpAuthorization> BeammpLoginCache::cached_for(std::string_view scope) {
  auto guard = lock_beammp_login_state();
  auto& login = guard.login();
  if (login && login->scope == scope) return login;
  return std::nullopt;
}

void BeammpLoginCache::replace(BeamMpAuthorization login) {
  auto guard = lock_beammp_login_state();
  guard.login() = std::move(login);
}

void BeammpLoginCache::clear_beammp_auth_cache() {
  auto guard = lock_beammp_login_state();
  guard.login().reset();
}

// ---- env ---------------------------------------------------------------------------------

std::optional<std::string> BeammpAccountEnv::protect(std::string_view bytes) const {
  return protection_key_file.empty() ? dpapi_protect(bytes) : dpapi_protect(bytes, protection_key_file);
}

std::optional<std::string> BeammpAccountEnv::unprotect(std::string_view base64_text) const {
  return protection_key_file.empty() ? dpapi_unprotect(base64_text) : dpapi_unprotect(base64_text, protection_key_file);
}

// ---- small rules -------------------------------------------------------------------------

bool is_valid_beammp_key(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.size() > 2048) return false;
  for (unsigned char c : bytes)
    if (!ascii_letter_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

// ---- location ----------------------------------------------------------------------------

Result<LauncherPaths> beammp_launcher_paths(const BeammpAccountEnv& env) {
  return launcher_paths_for(env, env.load_config ? env.load_config() : json::object());
}

Result<BeammpRecordLocation> beammp_account_record_location(const BeammpAccountEnv& env) {
  return location_of(env, nullptr);
}

Result<BeammpRecordLocation> legacy_beammp_account_record_location(const BeammpAccountEnv& env) {
  const json cfg = env.load_config ? env.load_config() : json::object();
  auto it = cfg.find("dlPath");
  const json download_folder = it == cfg.end() ? json(nullptr) : *it;
  return location_of(env, &download_folder);
}

fs::path legacy_marker_path(const fs::path& record_path) {
  fs::path marker = record_path;
  return marker.replace_extension(std::string(kMarkerExtension));
}

// ---- record ------------------------------------------------------------------------------

std::optional<BeamMpAuthorization> load_beammp_account_record(const BeammpAccountEnv& env, const fs::path& path,
                                                              std::string_view expected_scope,
                                                              std::string_view current_scope) {
  std::error_code read_ec;
  const auto read = platform::read_file_start(path, kBeammpRecordMaxBytes + 1, read_ec);
  if (!read || read->bytes.size() > kBeammpRecordMaxBytes) return std::nullopt;
  auto record = read_json_value(read->bytes);
  if (!record || !record->is_object()) return std::nullopt;
  auto scope = record->find("scope");
  if (scope == record->end() || !scope->is_string() || scope->get_ref<const std::string&>() != expected_scope)
    return std::nullopt;
  auto token = record->find("tokenDpapi");
  if (token == record->end() || !token->is_string()) return std::nullopt;
  auto key = env.unprotect(token->get_ref<const std::string&>());
  if (!key || !is_valid_beammp_key(*key)) return std::nullopt;

  BeamMpAuthorization login;
  login.key = std::move(*key);
  login.scope = std::string(current_scope);
  login.saved = true;
  auto verified = record->find("verifiedAtMs");
  if (verified != record->end() && verified->is_number_unsigned() && verified->get<std::uint64_t>() > 0) {
    login.verified_at_ms = verified->get<std::uint64_t>();
  } else if (verified != record->end() && verified->is_number_integer() && verified->get<std::int64_t>() > 0) {
    login.verified_at_ms = static_cast<std::uint64_t>(verified->get<std::int64_t>());
  } else {
    // Missing, zero, negative or fractional: the file's own last-write time.
    login.verified_at_ms =
        read->status.modified_ns >= 0 ? static_cast<std::uint64_t>(read->status.modified_ns / 1000000) : UINT64_MAX;
  }
  auto name = record->find("username");
  if (name != record->end() && name->is_string())
    login.username = first_utf8_chars(name->get_ref<const std::string&>(), kBeammpUsernameMaxChars);
  return login;
}

std::string beammp_account_record_text(std::string_view scope, std::string_view protected_key,
                                       std::string_view username, std::uint64_t verified_at_ms) {
  return compact(json{{"schema", 2},
                      {"scope", scope},
                      {"tokenDpapi", protected_key},
                      {"username", username},
                      {"verifiedAtMs", verified_at_ms}});
}

Status write_beammp_account_record(const BeammpAccountEnv& env, const fs::path& path, std::string_view scope,
                                   std::string_view protected_key, std::string_view username,
                                   std::uint64_t verified_at_ms) {
  return write_private_file(path, beammp_account_record_text(scope, protected_key, username, verified_at_ms),
                            env.data_dir);
}

Status save_beammp_account_record(const BeammpAccountEnv& env, const BeamMpAuthorization& login) {
  auto token = env.protect(login.key);
  if (!token) return fail("无法加密 BeamMP 授权，未保存");
  auto location = beammp_account_record_location(env);
  if (!location) return location.take_error();
  if (login.scope != location->scope) return fail("账号或启动器已变化，未保存旧授权");
  return write_beammp_account_record(env, location->path, location->scope, *token, login.username,
                                     login.verified_at_ms);
}

Status forget_beammp_account_record(const BeammpAccountEnv& env) {
  auto location = beammp_account_record_location(env);
  if (!location) return location.take_error();
  if (auto st = write_private_file(legacy_marker_path(location->path), kLegacyMarkerText, env.data_dir); !st) return st;
  std::vector<fs::path> candidates{location->path};
  if (auto legacy = legacy_beammp_account_record_location(env)) candidates.push_back(legacy->path);
  for (const auto& path : candidates) {
    std::error_code ec;
    (void)platform::status_of_path(path, ec);
    if (ec) continue;
    platform::remove_file(path, ec);
    if (ec) return fail("无法清除本机授权");
  }
  return {};
}

// ---- current login and status ------------------------------------------------------------

std::optional<BeamMpAuthorization> current_beammp_authorization(const BeammpAccountEnv& env) {
  auto location = beammp_account_record_location(env);
  if (!location) return std::nullopt;
  if (env.cache) {
    if (auto cached = env.cache->cached_for(location->scope)) return cached;
  }
  std::vector<BeammpRecordLocation> candidates{*location};
  std::error_code ec;
  if (platform::node_kind_nofollow(legacy_marker_path(location->path), ec) == platform::NodeKind::Missing && !ec) {
    if (auto legacy = legacy_beammp_account_record_location(env)) candidates.push_back(*legacy);
  }
  for (const auto& candidate : candidates) {
    if (auto login = load_beammp_account_record(env, candidate.path, candidate.scope, location->scope)) return login;
  }
  return std::nullopt;
}

json beammp_account_status(const BeammpAccountEnv& env) {
  const auto login = current_beammp_authorization(env);
  const auto location = beammp_account_record_location(env);
  bool game_running = false;
  if (env.game_process_running) {
    auto running = env.game_process_running();
    game_running = running && running.value();
  }
  return json{{"authorized", login.has_value()},
              {"gameRunning", game_running},
              {"reason", location ? std::string() : location.error()},
              {"saved", login ? login->saved : false},
              {"username", login ? login->username : std::string()}};
}

json join_account_status(const BeammpAccountEnv& env) { return beammp_account_status(env); }

Result<json> join_account_forget(const BeammpAccountEnv& env) {
  if (env.join_in_progress && env.join_in_progress()) return fail(std::string(kJoinBusyForgetText));
  if (auto st = forget_beammp_account_record(env); !st) return st.take_error();
  if (env.cache) env.cache->clear_beammp_auth_cache();
  return beammp_account_status(env);
}

}  // namespace qel
