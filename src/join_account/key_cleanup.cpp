#include "join_account/key_cleanup.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/error_kinds.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDeleteRefused = "无法安全清理运行授权，原文件保留";
constexpr std::string_view kLauncherKeyFileName = "key";
constexpr std::int64_t kUnixEpochFiletime = 116444736000000000LL;

std::string compact_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Standard base64 of the SHA-256 of the bytes.
std::string digest_base64(std::string_view bytes) {
  const std::string hex = sha256_hex(bytes);
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return base64_encode(raw);
}

// The file opened through its folder and checked as the one named: a regular file with one
// link whose final path is the requested path. The sentences are those of the identity check.
Result<platform::FolderFile> open_identified(const fs::path& path) {
  std::error_code ec;
  platform::FolderFile f = platform::open_in_folder(path, ec);
  if (ec) return fail("官方运行授权被占用或无法读取，未清理文件");
  const platform::FileStatus st = platform::status_of_handle(f.file, ec);
  if (ec) return fail("无法核对授权文件身份");
  if (!st.is_regular || st.link_count != 1) return fail("授权文件不是独立普通文件，未清理");
  const auto final_path = platform::final_path_of_handle(f.file);
  const auto requested = fs::absolute(path, ec).lexically_normal();
  if (!final_path || ec || final_path->lexically_normal() != requested) return fail("授权文件实际路径不匹配，未清理");
  return f;
}

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return platform::node_kind_nofollow(p, ec) != platform::NodeKind::Missing || ec;
}

// Last-write time in Unix ms, nothing when unknown or before 1970.
std::optional<std::uint64_t> modified_ms(const fs::path& p) {
  const std::int64_t ms = modified_unix_ms(p);
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

Result<std::string> file_identity_string(const platform::FileHandle& file) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail("无法核对授权身份");
  std::uint64_t birth = 0;
  if (st.birth_ns > 0) birth = static_cast<std::uint64_t>(st.birth_ns / 100 + kUnixEpochFiletime);
  auto part = [](std::uint64_t v) { return std::to_string(static_cast<std::uint32_t>(v)); };
  return part(st.device) + ":" + part(st.inode >> 32) + ":" + part(st.inode) + ":" + part(birth >> 32) + ":" +
         part(birth);
}

bool game_and_launcher_stopped(const KeyCleanupEnv& env) {
  if (!env.account.game_process_running || !env.launcher_running) return false;
  auto game = env.account.game_process_running();
  if (!game || game.value()) return false;
  auto launcher = env.launcher_running();
  return launcher && !launcher.value();
}

fs::path cleanup_record_path(const fs::path& record_path) {
  fs::path p = record_path;
  return p.replace_extension(".runtime-owner");
}

Status delete_file_by_handle(const platform::FolderFile& file) {
  std::error_code ec;
  platform::unlink_if_same(file, ec);
  if (ec) return fail(std::string(kDeleteRefused));
  return {};
}

Status register_launcher_key_cleanup(const KeyCleanupEnv& env, const fs::path& key_path, const fs::path& record_path,
                                     std::string_view scope, std::string_view content) {
  auto key = open_identified(key_path);
  if (!key) return key.take_error();
  auto identity = file_identity_string(key->file);
  if (!identity) return identity.take_error();
  std::error_code read_ec;
  auto bytes = platform::read_at(key->file, 0, kKeyFileReadCap, read_ec);
  if (!bytes) return fail("无法确认授权内容");
  if (*bytes != content) return fail("官方授权仍在变化，未登记清理");
  const std::string record = compact_text(json{
      {"fileId", identity.value()}, {"hash", digest_base64(*bytes)}, {"path", utf8_text(key_path)}, {"scope", scope}});
  const fs::path owner = cleanup_record_path(record_path);
  // Polled every half second: an unchanged registration is not protected and written again.
  const auto existing = platform::read_file_start(owner, kCleanupRecordMaxBytes + 1, read_ec);
  if (existing && existing->bytes.size() <= kCleanupRecordMaxBytes) {
    auto plain = env.account.unprotect(existing->bytes);
    if (plain && *plain == record) return {};
  }
  auto sealed = env.account.protect(record);
  if (!sealed) return fail("无法加密授权清理记录");
  return write_private_file(owner, *sealed, env.account.data_dir);
}

namespace {

// The clean-up record and the key file it names, both opened, when the record matches the file
// exactly (scope, path, identity, digest); nothing when anything does not match.
struct MatchedCleanup {
  platform::FolderFile record;
  platform::FolderFile key;
  std::string key_bytes;  // as read through `key`, at most kKeyFileReadCap
};

Result<std::optional<MatchedCleanup>> match_cleanup_record(const KeyCleanupEnv& env, const fs::path& key_path,
                                                           const fs::path& record_path, std::string_view scope) {
  auto no_match = [] { return std::optional<MatchedCleanup>(); };
  const fs::path owner_path = cleanup_record_path(record_path);
  if (!exists_nofollow(owner_path)) return no_match();
  auto owner = open_identified(owner_path);
  if (!owner) return owner.take_error();
  std::error_code read_ec;
  auto text = platform::read_at(owner->file, 0, kCleanupRecordMaxBytes + 1, read_ec);
  if (!text || !is_valid_utf8(*text)) return fail("无法核对授权清理记录");
  if (text->size() > kCleanupRecordMaxBytes) return no_match();
  auto plain = env.account.unprotect(*text);
  if (!plain) return no_match();
  auto record = read_json_value(*plain);
  if (!record || !record->is_object()) return no_match();
  auto field = [&](const char* name) -> const std::string* {
    auto it = record->find(name);
    return it != record->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* recorded_scope = field("scope");
  const std::string* recorded_path = field("path");
  if (!recorded_scope || *recorded_scope != scope || !recorded_path || *recorded_path != utf8_text(key_path))
    return no_match();
  if (!exists_nofollow(key_path)) return no_match();
  const std::string* file_id = field("fileId");
  if (!file_id) return no_match();

  auto key = open_identified(key_path);
  if (!key) return key.take_error();
  auto identity = file_identity_string(key->file);
  if (!identity) return identity.take_error();
  if (identity.value() != *file_id) return no_match();
  auto bytes = platform::read_at(key->file, 0, kKeyFileReadCap, read_ec);
  if (!bytes) return fail("无法核对官方授权内容");
  const std::string* hash = field("hash");
  if (!hash || *hash != digest_base64(*bytes)) return no_match();
  return std::optional<MatchedCleanup>(
      MatchedCleanup{std::move(owner.value()), std::move(key.value()), std::move(*bytes)});
}

// The bytes of the key file when the clean-up record matches it now; both are closed again on
// return (Windows replaces no file that is open). A record that cannot be checked counts as no
// match.
std::optional<std::string> registered_key_bytes(const KeyCleanupEnv& env, const fs::path& key_path,
                                                const fs::path& record_path, std::string_view scope) {
  auto matched = match_cleanup_record(env, key_path, record_path, scope);
  if (!matched || !*matched) return std::nullopt;
  return std::move((*matched)->key_bytes);
}

}  // namespace

Result<bool> cleanup_launcher_key_file(const KeyCleanupEnv& env, const fs::path& key_path, const fs::path& record_path,
                                       std::string_view scope) {
  auto matched = match_cleanup_record(env, key_path, record_path, scope);
  if (!matched) return matched.take_error();
  if (!*matched) return false;
  if (auto st = delete_file_by_handle((*matched)->key); !st) return st.take_error();
  if (auto st = delete_file_by_handle((*matched)->record); !st) return st.take_error();
  return true;
}

Status cleanup_launcher_key_if_idle(const KeyCleanupEnv& env, const fs::path& working_directory) {
  if (!game_and_launcher_stopped(env)) return {};
  auto location = beammp_account_record_location(env.account);
  if (!location) return {};
  auto deleted = cleanup_launcher_key_file(env, working_directory / "key", location->path, location->scope);
  if (!deleted) return deleted.take_error();
  return {};
}

namespace {

// The key file moved into a new owner-only file, its registration left behind.
Result<std::optional<std::string>> copy_into_new_private_file(const fs::path& working_directory) {
  constexpr std::string_view kUncheckable = "无法核对官方授权文件，请检查工作目录权限";
  // Far more than any key: a larger file is not the launcher's key and is not copied.
  constexpr std::uint64_t kRenewedKeyMaxBytes = 64 * 1024;
  std::error_code ec;
  const platform::FolderHandle folder = platform::FolderHandle::open(working_directory, ec);
  if (ec) return fail(std::string(kUncheckable));
  const auto kind = folder.kind(kLauncherKeyFileName, ec);
  if (ec) return fail(std::string(kUncheckable));
  if (kind == platform::NodeKind::Missing) return std::optional<std::string>();
  if (kind == platform::NodeKind::Symlink) return fail("凭据文件不能是重解析链接");
  platform::FileHandle old = folder.open_file(kLauncherKeyFileName, platform::FileAccess::Read, ec);
  if (ec) return fail(std::string(kUncheckable));
  const platform::FileStatus st = platform::status_of_handle(old, ec);
  if (ec || st.size > kRenewedKeyMaxBytes) return fail(std::string(kUncheckable));
  auto bytes = platform::read_at(old, 0, kRenewedKeyMaxBytes + 1, ec);
  if (!bytes || bytes->size() > kRenewedKeyMaxBytes) return fail(std::string(kUncheckable));
  // Windows replaces no file that is open, this handle included. (A file another program
  // holds open there refuses the start or the join: what the launcher writes next would
  // reach it.)
  old.reset();
  // The same modification time: a file the launcher did not write again since is still
  // told apart from a rotated key by it.
  auto renewed = write_private_file_in(
      folder, kLauncherKeyFileName,
      [&](const platform::FileHandle& file) -> Status {
        std::error_code write_ec;
        platform::write_all(file, *bytes, write_ec);
        if (!write_ec) platform::set_modified_time(file, st.modified_ns, write_ec);
        if (write_ec) return fail("保存未完成，请检查磁盘空间");
        return {};
      },
      platform::kPrivateFileMode);
  if (!renewed) return renewed.take_error();
  return std::optional<std::string>(std::move(*bytes));
}

// The renewal, the clean-up registration of `location`'s record moved to the new file when it
// matched the old one and the bytes moved are those it matched (a launcher may be writing).
Result<std::optional<std::string>> renew_keeping_registration(const KeyCleanupEnv& env,
                                                              const fs::path& working_directory,
                                                              const BeammpRecordLocation* location) {
  const fs::path key_path = working_directory / kLauncherKeyFileName;
  const auto registered =
      location ? registered_key_bytes(env, key_path, location->path, location->scope) : std::nullopt;
  auto renewed = copy_into_new_private_file(working_directory);
  if (!renewed || !*renewed || !registered) return renewed;
  const std::string_view moved = std::string_view(**renewed).substr(0, kKeyFileReadCap);
  if (moved != *registered) return renewed;
  if (auto st = register_launcher_key_cleanup(env, key_path, location->path, location->scope, moved); !st)
    return st.take_error();
  return renewed;
}

}  // namespace

Result<std::optional<std::string>> renew_launcher_key_file(const KeyCleanupEnv& env,
                                                           const fs::path& working_directory) {
  // Without a record to look in there is no registration to keep.
  auto location = beammp_account_record_location(env.account);
  return renew_keeping_registration(env, working_directory, location ? &location.value() : nullptr);
}

// ---- monitor -----------------------------------------------------------------------------

CleanupTiming CleanupTiming::real() {
  CleanupTiming t;
  t.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  t.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return t;
}

KeyCleanupMonitor::KeyCleanupMonitor(KeyCleanupEnv env, CleanupTiming timing)
    : env_(std::move(env)), timing_(std::move(timing)) {}

std::size_t KeyCleanupMonitor::entries() {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

Status KeyCleanupMonitor::monitor_runtime_authorization(const LauncherAuthorizationContext& context) {
  const fs::path key = context.key_path.lexically_normal();
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(key);
    if (it != watches_.end()) {
      it->second.record_path = context.record_path;
      it->second.scope = context.scope;
      return {};
    }
    // Files whose clean-up keeps failing are the retry task's: they leave their places free.
    const auto waiting =
        std::count_if(watches_.begin(), watches_.end(), [](const auto& w) { return !w.second.retrying; });
    if (static_cast<std::size_t>(waiting) >= kCleanupMonitorMaxEntries)
      return fail("运行授权监测达到上限，保留受限权限的官方文件，稍后重试清理");
    watches_.emplace(key, Watch{context.record_path, context.scope});
  }
  timing_.spawn([this, key] { launcher_key_cleanup_task(key); });
  return {};
}

void KeyCleanupMonitor::stopped_twice() {
  // Both answers, 5 s apart, must say stopped.
  while (true) {
    timing_.sleep(kPoll);
    if (!game_and_launcher_stopped(env_)) continue;
    timing_.sleep(kPoll);
    if (game_and_launcher_stopped(env_)) return;
  }
}

bool KeyCleanupMonitor::clean_up(const fs::path& key_path) {
  Watch watch;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(key_path);
    if (it == watches_.end()) return true;
    watch = it->second;
  }
  if (!cleanup_launcher_key_file(env_, key_path, watch.record_path, watch.scope)) return false;
  std::lock_guard lock(mutex_);
  watches_.erase(key_path);
  return true;
}

void KeyCleanupMonitor::launcher_key_cleanup_task(const fs::path& key_path) {
  stopped_twice();
  if (clean_up(key_path)) return;
  bool start_retries = false;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(key_path);
    if (it == watches_.end()) return;
    it->second.retrying = true;
    start_retries = !std::exchange(retry_task_running_, true);
  }
  if (start_retries) timing_.spawn([this] { retry_failed_cleanups(); });
}

void KeyCleanupMonitor::retry_failed_cleanups() {
  while (true) {
    timing_.sleep(kRetry);
    stopped_twice();
    std::vector<fs::path> failed;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key_path, watch] : watches_)
        if (watch.retrying) failed.push_back(key_path);
    }
    for (const auto& key_path : failed) (void)clean_up(key_path);
    std::lock_guard lock(mutex_);
    const bool more = std::any_of(watches_.begin(), watches_.end(), [](const auto& w) { return w.second.retrying; });
    if (!more) {
      retry_task_running_ = false;
      return;
    }
  }
}

// ---- collection --------------------------------------------------------------------------

Result<LauncherAuthorizationContext> launcher_authorization_context(const KeyCleanupEnv& env,
                                                                    const BeamMpAuthorization& login,
                                                                    const fs::path& working_directory,
                                                                    LauncherRun run) {
  const fs::path key_path = working_directory / "key";
  auto location = beammp_account_record_location(env.account);
  if (!location) return location.take_error();
  if (game_and_launcher_stopped(env)) {
    auto cleaned = cleanup_launcher_key_file(env, key_path, location->path, location->scope);
    if (!cleaned) return cleaned.take_error();
  }
  // The same capped read the collection compares against later.
  std::error_code read_ec;
  auto read = platform::read_file_start(key_path, kKeyFileReadCap, read_ec);
  std::optional<std::string> start;
  if (read || !platform::is_not_found_error(read_ec)) {
    if (!read) return fail("无法核对官方授权文件，请检查工作目录权限");
    start = std::move(read->bytes);
    if (auto st = restrict_to_owner(key_path); !st) return st.take_error();
  }
  // A launcher that ran before the join may have left its key file readable by others, and
  // another program may hold it open since; the launcher rewrites the file by its path. In a
  // new owner-only file, its next key goes where nothing opened before can read it. (A
  // launcher this join started got that before its start, and may be writing its key just
  // now: a second copy could lose what it writes.)
  if (start && run == LauncherRun::AlreadyRunning) {
    auto renewed = renew_keeping_registration(env, working_directory, &location.value());
    if (!renewed) return renewed.take_error();
    start = *renewed;
    if (start) start->resize(std::min(start->size(), kKeyFileReadCap));
  }
  return LauncherAuthorizationContext{login.key,   login.username, login.scope, login.verified_at_ms,
                                      login.saved, location->path, key_path,    std::move(start),
                                      std::nullopt};
}

void collect_rotated_authorization(const RotationEnv& env, RotationTarget target) {
  auto clear = [&] { target.warning.clear(); };
  auto warn = [&](std::string sentence) { target.warning = std::move(sentence); };
  const KeyCleanupEnv& cleanup = env.cleanup;

  // Only once the helper reports this join, and the key went to the game or the game is signed in
  // as the expected user.
  const json status = env.read_join_status ? env.read_join_status(target.game_root) : json(nullptr);
  if (!status.is_object()) return;
  auto id = status.find("id");
  if (id == status.end() || !id->is_string() || id->get_ref<const std::string&>() != target.request_id) return;
  auto& context = target.rotation;
  std::string game_user;
  if (auto it = status.find("gameUsername"); it != status.end() && it->is_string())
    game_user = trim_unicode_space(it->get_ref<const std::string&>());
  const bool logged_in_as_expected = context && !game_user.empty() &&
                                     !trim_unicode_space(context->expected_username).empty() &&
                                     ascii_iequals(game_user, trim_unicode_space(context->expected_username));
  auto sent = status.find("authSent");
  const bool auth_sent = sent != status.end() && sent->is_boolean() && sent->get<bool>();
  if (!auth_sent && !logged_in_as_expected) return;

  // Whether the game and its launcher have both stopped decides below whether the key file may
  // go at once.
  const bool stopped = game_and_launcher_stopped(cleanup);
  if (!context) return;

  // A newer or another user's login on record is left alone.
  if (auto on_record =
          load_beammp_account_record(cleanup.account, context->record_path, context->scope, context->scope)) {
    if (!ascii_iequals(on_record->username, context->expected_username) ||
        on_record->verified_at_ms > context->verified_at_ms)
      return clear();
  }

  // The launcher's key file, read as the join read it; no file, nothing to collect.
  std::error_code read_ec;
  const auto read = platform::read_file_start(context->key_path, kKeyFileReadCap, read_ec);
  if (!read && platform::is_not_found_error(read_ec)) return clear();
  if (!read) return warn("无法收存官方授权，请检查文件占用或目录权限");
  const std::string& bytes = read->bytes;

  // The file as the join found it. Before the game signs in as the expected user it is only
  // deleted, once everything has stopped; after, it is collected when it holds the key that was
  // handed over or was written since.
  if (context->start_content && *context->start_content == bytes) {
    if (!logged_in_as_expected) {
      if (!stopped) return clear();
      // Deleted or kept, nothing more to do: with game and launcher stopped nothing is watched.
      auto deleted = cleanup_launcher_key_file(cleanup, context->key_path, context->record_path, context->scope);
      if (!deleted) return warn(deleted.error());
      return clear();
    }
    const auto mtime = modified_ms(context->key_path);
    const bool same_key = is_valid_utf8(bytes) && trim_unicode_space(bytes) == context->key;
    if (!same_key && !(mtime && *mtime > context->verified_at_ms)) return clear();
  }

  // Anything else must be one whole, valid key.
  const std::string key = is_valid_utf8(bytes) ? trim_unicode_space(bytes) : std::string();
  // A file longer than the capped read is never a key.
  if (!is_valid_utf8(bytes) || !is_valid_beammp_key(key) || read->status.size > kKeyFileReadCap)
    return warn("官方授权格式异常");
  // From now on only its owner may read it.
  if (auto st = restrict_to_owner(context->key_path); !st) return warn(st.error());
  // The rotated key, dated by the file.
  context->key = key;
  const auto mtime = modified_ms(context->key_path);
  context->verified_at_ms = mtime ? *mtime : unix_time_ms();
  // A saved login keeps the rotated key, protected, in its record.
  if (context->saved && (!context->collected_content || *context->collected_content != bytes)) {
    auto sealed = cleanup.account.protect(key);
    if (!sealed) return warn("无法加密轮换授权，官方文件尚未清除");
    if (auto st = write_beammp_account_record(cleanup.account, context->record_path, context->scope, *sealed,
                                              context->expected_username, context->verified_at_ms);
        !st)
      return warn(st.error());
  }
  // Read once more: a launcher still writing the file is left for the next round.
  const auto again = platform::read_file_start(context->key_path, kKeyFileReadCap, read_ec);
  if (!again || again->bytes != bytes) return warn("官方授权仍在变化，稍后重试收存");
  // Registered for deletion as the collected content.
  context->collected_content = bytes;
  if (auto st = register_launcher_key_cleanup(cleanup, context->key_path, context->record_path, context->scope, bytes);
      !st)
    return warn(st.error());
  // Deleted at once when the game and the launcher have stopped.
  if (stopped) {
    auto deleted = cleanup_launcher_key_file(cleanup, context->key_path, context->record_path, context->scope);
    if (!deleted) return warn(deleted.error());
    context->collected_content.reset();
  }
  // The cache follows when it holds the same user's login of this scope.
  if (cleanup.account.cache) {
    auto guard = cleanup.account.cache->lock_beammp_login_state();
    auto& cached = guard.login();
    if (cached && cached->scope == context->scope && ascii_iequals(cached->username, context->expected_username))
      cached = BeamMpAuthorization{context->key, context->expected_username, context->scope, context->verified_at_ms,
                                   context->saved};
  }
  context->start_content.reset();
  // Collected; while the game or the launcher still runs, the key file stays watched.
  clear();
  if (!stopped && env.monitor) {
    if (auto st = env.monitor->monitor_runtime_authorization(*context); !st) warn(st.error());
  }
}

}  // namespace qel
