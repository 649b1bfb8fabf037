#include "core/config.hpp"

#include <array>
#include <iomanip>
#include <optional>
#include <ostream>
#include <streambuf>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/error_kinds.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTokenPrefix = "dpapi:";

constexpr std::array<std::string_view, 4> kPathKeys = {"dlPath", "launcherPath", "offlineModsPath",
                                                       "launcherWorkingDir"};

bool is_path_key(std::string_view key) {
  for (auto k : kPathKeys)
    if (k == key) return true;
  return false;
}

// What config.json (or a kept copy) holds, read like any file another program may have put
// there: the name is never followed as a link, a FIFO or device never makes the open wait, only
// a regular file is read, and a file over the cap is refused by its size without reading it.
struct StoredFile {
  enum class Kind { Missing, Bytes, TooLarge, NotAFile, Unreadable };
  Kind kind = Kind::Missing;
  std::string bytes;
  platform::FileStatus status;  // of the opened file (Bytes and TooLarge)
};

StoredFile read_stored(const fs::path& p) {
  using Kind = StoredFile::Kind;
  std::error_code ec;
  const platform::FileHandle file = platform::open_nofollow_nonblocking(p, ec);
  if (ec) {
    if (platform::is_not_found_error(ec)) return {Kind::Missing, {}, {}};
    return {platform::is_link_refusal(ec) ? Kind::NotAFile : Kind::Unreadable, {}, {}};
  }
  StoredFile out{Kind::Bytes, {}, platform::status_of_handle(file, ec)};
  if (ec) return {Kind::Unreadable, {}, {}};
  if (!out.status.is_regular) return {Kind::NotAFile, {}, {}};
  // A file over the cap is refused by its size, without reading it.
  if (out.status.size > kConfigFileMaxBytes) return {Kind::TooLarge, {}, out.status};
  auto bytes = platform::read_whole_capped(file, out.status.size, kConfigFileMaxBytes, ec);
  if (!bytes) return {ec == std::errc::file_too_large ? Kind::TooLarge : Kind::Unreadable, {}, out.status};
  out.bytes = std::move(*bytes);
  return out;
}

// The status of `p` itself, a link not followed; nothing when it cannot be looked at.
std::optional<platform::FileStatus> status_nofollow(const fs::path& p) {
  std::error_code ec;
  const platform::FileHandle file = platform::open_read_nofollow(p, ec);
  if (ec) return std::nullopt;
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return std::nullopt;
  return st;
}

// Copies of config.json files the client could not use, each kept under its own name:
// config.json.bad, then config.json.bad.2, .3, ... A kept copy is never replaced.
constexpr int kKeptCopiesMax = 100;

fs::path kept_copy_path(const ConfigEnv& env, int number) {
  std::string name(kUnreadableConfigCopyName);
  if (number > 1) name += "." + std::to_string(number);
  return env.data_dir / name;
}

// Whether a kept copy already holds exactly `bytes` (only copies of the same size are read).
bool already_kept(const ConfigEnv& env, const std::string& bytes) {
  for (int n = 1; n <= kKeptCopiesMax; ++n) {
    const auto st = status_nofollow(kept_copy_path(env, n));
    if (!st || !st->is_regular || st->size != bytes.size()) continue;
    StoredFile kept = read_stored(kept_copy_path(env, n));
    if (kept.kind == StoredFile::Kind::Bytes && kept.bytes == bytes) return true;
  }
  return false;
}

// Moves config.json to the first kept name that nothing has; nothing when none is free or the
// move failed.
std::optional<fs::path> move_to_kept_copy(const ConfigEnv& env) {
  const fs::path stored = env.data_dir / std::string(kConfigFileName);
  for (int n = 1; n <= kKeptCopiesMax; ++n) {
    std::error_code ec;
    platform::rename_no_replace(stored, kept_copy_path(env, n), ec);
    if (!ec) return kept_copy_path(env, n);
    if (ec != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

// A config.json that no load can use whatever happens to it (no regular file: a FIFO, a
// device, a folder, a link; or over the size cap) is moved to a kept copy at once, so that
// neither this start nor any later read or save trips over it again. `seen` is the file the
// load looked at, when it opened one: only that file is moved.
void move_aside_at_load(const ConfigEnv& env, const std::optional<platform::FileStatus>& seen, const char* why) {
  const fs::path stored = env.data_dir / std::string(kConfigFileName);
  std::error_code ec;
  // A save may have put a new file there since it was looked at: that one stays.
  const auto kind = platform::node_kind_nofollow(stored, ec);
  if (ec || kind == platform::NodeKind::Missing) return;
  if (seen) {
    const auto now = status_nofollow(stored);
    if (!now || !platform::same_file(*now, *seen)) return;
  } else if (kind == platform::NodeKind::Regular) {
    return;
  }
  const auto kept = move_to_kept_copy(env);
  if (!kept) return;
  // A save that slipped in between the look and the move is put back.
  if (seen) {
    const auto moved = status_nofollow(*kept);
    if (!moved || !platform::same_file(*moved, *seen)) {
      platform::rename_no_replace(*kept, stored, ec);
      if (!ec) return;
    }
  }
  if (env.log_startup)
    env.log_startup(std::string("CONFIG config.json ") + why + "，已移至 " + utf8_text(kept->filename()) +
                    "，使用默认设置");
}

// A text sink that stops growing at `cap` bytes. It counts `indent` more bytes for every line
// break, for a value measured alone that is written one level in (each of its lines then
// starts that much further in), and keeps the text only when asked.
class CappedText final : public std::streambuf {
 public:
  CappedText(std::size_t cap, std::size_t indent, bool keep) : cap_(cap), indent_(indent), keep_(keep) {}
  bool over() const { return over_; }
  std::string take() { return std::move(text_); }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (over_) return 0;
    const auto count = static_cast<std::size_t>(n);
    size_ += count + indent_ * static_cast<std::size_t>(std::count(s, s + count, '\n'));
    if (size_ > cap_) {
      over_ = true;
      text_.clear();
      return 0;
    }
    if (keep_) text_.append(s, count);
    return n;
  }

 private:
  std::size_t cap_, indent_;
  bool keep_;
  bool over_ = false;
  std::size_t size_ = 0;
  std::string text_;
};

// config.json is for people to open: the JSON writer's text indented by two, members in byte
// order of their keys (what std::setw asks of its stream output). Written into `sink`, so a
// value that is small when compact but deep (every line indented) is measured without being
// built whole. False when the value cannot be written (text that is not UTF-8).
bool write_indented(const json& value, CappedText& sink) {
  std::ostream out(&sink);
  try {
    out << std::setw(2) << value;
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

bool non_empty_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Keeps a copy of a config.json that does not hold a configuration object, so that the
// next save (which writes the defaults) does not lose what the user had. Another kept copy
// is never written over.
void keep_unreadable_copy(const ConfigEnv& env, const std::string& bytes) {
  if (!env.write_file || already_kept(env, bytes)) return;
  for (int n = 1; n <= kKeptCopiesMax; ++n) {
    std::error_code ec;
    if (platform::node_kind_nofollow(kept_copy_path(env, n), ec) != platform::NodeKind::Missing || ec) continue;
    if (env.write_file(kept_copy_path(env, n), bytes) && env.log_startup)
      env.log_startup("CONFIG config.json 无法读取为设置，已保留副本 " + utf8_text(kept_copy_path(env, n).filename()) +
                      "，使用默认设置");
    return;
  }
}

// Before a save replaces config.json: a stored file that the client cannot read back as a
// configuration (unreadable, over the cap, not a JSON object) is what the user had, so it is
// moved to a kept copy of its own unless one already holds it. Nothing is saved when it
// cannot be kept.
Status keep_unusable_stored_config(const ConfigEnv& env) {
  const fs::path stored = env.data_dir / std::string(kConfigFileName);
  std::error_code ec;
  const auto kind = platform::node_kind_nofollow(stored, ec);
  // Missing: nothing to keep. A link or another kind of file: the save itself refuses it.
  if (!ec && kind != platform::NodeKind::Regular) return {};
  if (!ec) {
    const StoredFile read = read_stored(stored);
    if (read.kind == StoredFile::Kind::Bytes) {
      if (read.bytes.empty()) return {};
      auto parsed = read_json(read.bytes);
      if (parsed && parsed.value().is_object()) return {};
      if (already_kept(env, read.bytes)) return {};
    }
  }
  const auto kept = move_to_kept_copy(env);
  if (!kept) return fail(std::string(kConfigNotKeptText));
  if (env.log_startup)
    env.log_startup("CONFIG config.json 无法读取为设置，已移至 " + utf8_text(kept->filename()) + " 后保存新设置");
  return {};
}

}  // namespace

ConfigEnv ConfigEnv::for_data_dir(fs::path data_dir) {
  ConfigEnv env;
  env.data_dir = data_dir;
  env.user_config_folder_available = [] {
    return platform::roaming_app_data_dir().has_value() || platform::local_app_data_dir().has_value();
  };
  env.protect = [](std::string_view plain) -> Result<std::string> {
    if (auto out = dpapi_protect(plain)) return *out;
    return Error{"protect failed"};
  };
  env.unprotect = [](std::string_view b64) -> Result<std::string> {
    if (auto out = dpapi_unprotect(b64)) return *out;
    return Error{"unprotect failed"};
  };
  env.write_file = [data_dir](const fs::path& target, std::string_view bytes) {
    return write_private_file(target, bytes, data_dir);
  };
  env.log_startup = [](std::string_view line) { write_log_line("startup.log", line); };
  return env;
}

json default_config() {
  return json{
      {"agreed", false},
      {"minimizeToTray", true},
      {"closeToQuit", false},
      {"autostart", false},
      {"bgMode", "render"},
      {"bgImage", nullptr},
      {"volume", 0.8},
      {"dlThreads", 4u},
      {"dlPath", ""},
      {"offlineModsPath", ""},
      {"launcherPath", ""},
      {"launcherWorkingDir", ""},
      {"launcherWorkingDirConfirmed", false},
      {"downloaded", json::array()},
      {"soundPaths", json{{"done", ""}, {"error", ""}}},
      {"reziUrl", ""},
      {"authToken", ""},
      {"authName", ""},
      {"hashCache", json::object()},
      {"pendingTasks", json::array()},
      {"guideSeen", false},
      {"guideHintShown", false},
  };
}

bool is_config_key(std::string_view key) {
  static const json defaults = default_config();
  return defaults.contains(key);
}

json load_config(const ConfigEnv& env) {
  json cfg = default_config();
  StoredFile stored = read_stored(env.data_dir / std::string(kConfigFileName));
  if (stored.kind == StoredFile::Kind::NotAFile) move_aside_at_load(env, std::nullopt, "不是普通文件");
  // Larger than the client ever writes: told by its size alone, and moved aside at once so
  // that no later load reads it again.
  if (stored.kind == StoredFile::Kind::TooLarge) move_aside_at_load(env, stored.status, "超过大小上限");
  if (stored.kind != StoredFile::Kind::Bytes) return cfg;
  const std::string* bytes = &stored.bytes;
  auto read = read_json(*bytes);
  json parsed = read ? std::move(read).value() : json();
  if (!parsed.is_object()) {
    // Not JSON (corrupt, truncated, too deep) or not an object: defaults, with a copy kept.
    if (!bytes->empty()) keep_unreadable_copy(env, *bytes);
    return cfg;
  }
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    if (cfg.contains(it.key())) cfg[it.key()] = it.value();
  if (!parsed.contains("guideSeen")) cfg["guideSeen"] = true;

  auto& token = cfg["authToken"];
  if (token.is_string()) {
    const auto& t = token.get_ref<const std::string&>();
    if (t.rfind(kTokenPrefix, 0) == 0) {
      auto plain = env.unprotect ? env.unprotect(std::string_view(t).substr(kTokenPrefix.size()))
                                 : Result<std::string>(Error{"no protection"});
      token = plain ? json(std::move(plain).value()) : json("");
    }
  }
  return cfg;
}

Status save_config(const ConfigEnv& env, const json& cfg) {
  if (!env.user_config_folder_available || !env.user_config_folder_available())
    return Error{"Windows 用户配置目录不可用，未保存；请检查用户配置文件"};
  json copy = cfg;
  if (copy.is_object() && copy.contains("authToken")) {
    auto& token = copy["authToken"];
    if (token.is_string()) {
      const auto& t = token.get_ref<const std::string&>();
      if (!t.empty() && t.rfind(kTokenPrefix, 0) != 0) {
        auto sealed = env.protect ? env.protect(t) : Result<std::string>(Error{"no protection"});
        if (!sealed) return Error{"无法加密登录授权，未保存；请检查 Windows 用户配置"};
        token = std::string(kTokenPrefix) + sealed.value();
      }
    }
  }
  // Never write what the next load would refuse to read: it would come back as defaults. The
  // cap counts the text as written, indentation included.
  CappedText sink(kConfigFileMaxBytes, 0, true);
  if (!write_indented(copy, sink)) return Error{"配置无法保存"};
  if (!env.write_file) return Error{"配置无法保存"};
  if (sink.over()) return fail(std::string(kConfigTooLargeText));
  const std::string text = sink.take();
  if (auto kept = keep_unusable_stored_config(env); !kept) return kept;
  return env.write_file(env.data_dir / std::string(kConfigFileName), text);
}

std::size_t config_value_max_bytes(std::string_view key) {
  // 16 + 16 + 8 + 8 MiB and 64 KiB for each of the other keys stay under the file's cap.
  constexpr std::size_t kMiB = 1024 * 1024;
  if (key == "bgImage" || key == "hashCache") return kConfigValueMaxBytes;
  if (key == "pendingTasks" || key == "downloaded") return 8 * kMiB;
  return 64 * 1024;
}

Status check_config_value(std::string_view key, const json& value) {
  // Depth first, without recursion: only a bounded value may be copied or written.
  if (json_depth(value, kConfigValueMaxDepth) > kConfigValueMaxDepth) return fail(std::string(kConfigValueTooDeepText));
  // Measured as config.json will hold it: indented, one level in as a member of the object.
  CappedText sink(config_value_max_bytes(key), 2, false);
  if (!write_indented(value, sink)) return Error{"配置无法保存"};
  if (sink.over()) return fail(std::string(kConfigValueTooLargeText));
  return {};
}

json config_for_page(const json& cfg) {
  json copy = cfg;
  if (copy.is_object()) copy.erase("authToken");
  return copy;
}

ConfigStore::ConfigStore(ConfigEnv env) : env_(std::move(env)), cfg_(default_config()) {}

json ConfigStore::snapshot() {
  std::lock_guard lock(mutex_);
  return cfg_;
}

json ConfigStore::reload() {
  std::lock_guard lock(mutex_);
  cfg_ = load_config(env_);
  return cfg_;
}

json get_config(ConfigStore& store) { return config_for_page(store.reload()); }

Result<json> set_config(ConfigStore& store, AccountState& account, const Neighbours& neighbours, EventSink& events,
                        std::string_view key, const json& value) {
  if (key == "authToken" && !(value.is_string() && value.get_ref<const std::string&>().empty()))
    return Error{"登录授权只能由原生登录流程保存"};
  if (auto bounded = check_config_value(key, value); !bounded) return bounded.take_error();

  json copy;
  {
    auto locked = store.lock();
    copy = locked.value();
    if (!is_config_key(key)) return Error{"invalid config key: " + std::string(key)};
    const std::string k(key);
    copy[k] = value;
    if (key == "launcherWorkingDir") copy["launcherWorkingDirConfirmed"] = true;
    if (key == "launcherPath") copy["launcherWorkingDirConfirmed"] = false;

    if (key == "offlineModsPath" && non_empty_text(value) && neighbours.join) {
      auto folder = neighbours.join->resolve_game_user_folder(copy);
      if (!folder) return folder.take_error();
    }
    if ((key == "launcherPath" || key == "launcherWorkingDir") && non_empty_text(copy["launcherPath"]) &&
        neighbours.join) {
      auto paths = neighbours.join->resolve_launcher_paths(copy, std::string());
      if (!paths) return paths.take_error();
    }
    if (auto st = save_config(store.env(), copy); !st) return st.take_error();

    if (key == "authToken") {
      account.clear_account();
      events.emit(event::kAccountChanged, json{{"uid", ""}});
    }
    if (is_path_key(key)) {
      if (neighbours.ai_local) (void)neighbours.ai_local->set_local_authorization("", false, {}, "read");
      if (neighbours.game_directory) neighbours.game_directory->cancel_own_directory_probe();
      if (neighbours.beammp) neighbours.beammp->clear_beammp_auth_cache();
      events.emit(event::kInstallationChanged, json::object());
    }
    locked.replace(copy);
  }

  if (key == "autostart" && neighbours.shell) neighbours.shell->set_autostart(copy["autostart"] == true);
  if (key == "bgMode" && neighbours.shell && neighbours.shell->startup_finished()) {
    if (copy["bgMode"] == "transparent") neighbours.shell->clear_main_window_accent();
    else neighbours.shell->enable_main_window_blur_accent();
  }
  return config_for_page(copy);
}

}  // namespace qel
