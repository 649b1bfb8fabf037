#include "ai_local/local_scope.hpp"

#include <system_error>

#include "core/file_helpers.hpp"
#include "core/redact.hpp"
#include "join/launcher_discovery.hpp"
#include "platform/fs_private.hpp"
#include "platform/folder_handle.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "platform/file_info.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  return platform::resolved_path(p);
}

// The folder holds a file the join subsystem takes for the launcher (its names, any case).
bool holds_launcher(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!join::named_like_launcher(utf8_text(it->path().filename()))) continue;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) && !kind_ec) return true;
  }
  return false;
}

std::string text_member(const nlohmann::json& cfg, const char* key) {
  auto it = cfg.is_object() ? cfg.find(key) : cfg.end();
  return cfg.is_object() && it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Folders that are never offered as a root, in canonical form: on Windows those the user's and
// the system's variables name, elsewhere the home, configuration and data folders and the system's.
std::vector<fs::path> refused_folders(const platform::EnvLookup& env) {
  std::vector<std::optional<fs::path>> folders;
  if (platform::kOnWindows) {
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "WINDIR", "SYSTEMROOT", "PROGRAMFILES"}) {
      const auto value = env(name);
      if (value && !value->empty() && is_valid_utf8(*value)) folders.push_back(fs::u8path(*value));
    }
  } else {
    folders = {platform::profile_dir(env),
               platform::roaming_app_data_dir(env),
               platform::local_app_data_dir(env),
               fs::path("/usr"),
               fs::path("/etc"),
               fs::path("/opt")};
  }
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    if (!folder) continue;
    if (auto c = canonical_or_none(*folder)) out.push_back(*c);
  }
  return out;
}

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The walk's own sentence for a failed step below the root.
std::string_view step_failure(const std::error_code& ec) {
  return platform::is_link_refusal(ec) ? local_text::kLinkOnTheWay : local_text::kMissing;
}

}  // namespace

LocalRoots discover_local_roots(const nlohmann::json& cfg, JoinService& join, const platform::EnvLookup& env) {
  LocalRoots roots;
  if (auto mods = join.resolve_game_user_folder(cfg)) {
    if (auto game = canonical_or_none(mods->parent_path())) roots["game"] = *game;
  }
  const std::string dl_path = text_member(cfg, "dlPath");
  if (!dl_path.empty()) {
    if (auto downloads = canonical_or_none(fs::u8path(dl_path))) {
      const fs::path parent = downloads->parent_path();
      if (parent != *downloads && holds_launcher(parent)) roots["launcher"] = parent;
      roots["downloads"] = *downloads;
    }
  }
  if (auto launcher = join.resolve_launcher_paths(cfg, std::string())) roots["launcher"] = launcher->working_dir;

  const auto refused = refused_folders(env);
  for (auto it = roots.begin(); it != roots.end();) {
    const fs::path& p = it->second;
    bool drop = p.empty() || !p.has_filename() || !is_valid_utf8(utf8_text(p));
    for (const auto& r : refused) drop = drop || p == r;
    it = drop ? roots.erase(it) : std::next(it);
  }
  return roots;
}

std::string local_scope_id(const LocalRoots& roots) {
  nlohmann::json text = nlohmann::json::object();
  for (const auto& [name, path] : roots) text[name] = utf8_text(path);
  return sha256_hex(text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<fs::path> check_in_scope(LocalOperationContext& ctx, const std::optional<std::string>& root) {
  const std::string name = root.value_or("game");
  std::lock_guard lock(ctx.lock());
  const auto& roots = ctx.authorization().roots;
  auto it = roots.find(name);
  if (it == roots.end()) return fail_with(local_text::kNotGranted);
  return it->second;
}

Result<RelativePath> parse_relative_path(const std::optional<std::string>& text, bool windows_rules) {
  const std::string path = text.value_or("");
  if (path.size() > kRelativePathLimit || path.find(':') != std::string::npos || path.find('\0') != std::string::npos)
    return fail_with(local_text::kInvalidPath);
  // A leading separator names the drive's root; two name a network or device path.
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return fail_with(local_text::kRelativeOnly);
  RelativePath out;
  for (std::string& name : split_components(path)) {
    if (name == ".") continue;
    if (name == "..") return fail_with(local_text::kRelativeOnly);
    if (windows_rules && platform::windows_name_fault(name) != platform::WindowsNameFault::None)
      return fail_with(local_text::kInvalidPath);
    out.names.push_back(std::move(name));
  }
  std::string joined;
  for (const auto& name : out.names) joined += (joined.empty() ? "" : "\\") + name;
  if (is_sensitive_path(joined)) return fail_with(local_text::kSensitive);
  return out;
}

bool is_sensitive_path(std::string_view path) {
  for (const std::string& component : split_components(path)) {
    const std::string name = lower_for_word_tests(component);
    auto ends_with = [&](std::string_view tail) {
      return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (name == "key" || name == "ai-repair-backups" || name == "qel-download-join.json") return true;
    if (name.rfind(".env", 0) == 0) return true;
    for (std::string_view word : {"credential", "dpapi", "auth_token", "loginusers"})
      if (name.find(word) != std::string::npos) return true;
    if (ends_with(".pem") || ends_with(".key")) return true;
  }
  return false;
}

Status refuse_reparse_path(const fs::path& path) {
  std::error_code ec;
  const auto kind = platform::node_kind_nofollow(path, ec);
  if (ec || kind == platform::NodeKind::Missing) return fail_with(local_text::kNoSuchEntry);
  if (kind == platform::NodeKind::Symlink) return fail_with(local_text::kLinkOnTheWay);
  return {};
}

Result<OpenedRoot> open_root_folder(const fs::path& root) {
  if (auto st = refuse_reparse_path(root); !st) return st.take_error();
  OpenedRoot opened;
  std::error_code ec;
  opened.folder = platform::FolderHandle::open(root, ec);
  if (ec) return fail_with(local_text::kNoSuchEntry);
  opened.status = opened.folder.own_status(ec);
  if (ec) return fail_with(local_text::kUnverifiable);
  opened.path = root;
  return opened;
}

Result<OpenedRoot> open_granted_root(LocalOperationContext& ctx, const std::optional<std::string>& root) {
  const std::string name = root.value_or("game");
  fs::path path;
  std::optional<RootIdentity> pinned;
  {
    std::lock_guard lock(ctx.lock());
    const LocalAuthorization& a = ctx.authorization();
    auto it = a.roots.find(name);
    if (it == a.roots.end()) return fail_with(local_text::kNotGranted);
    path = it->second;
    if (auto id = a.root_ids.find(name); id != a.root_ids.end()) pinned = id->second;
  }
  auto opened = open_root_folder(path);
  if (!opened) return opened.take_error();
  if (!pinned || *pinned != RootIdentity{opened->status.device, opened->status.inode})
    return fail_with(local_text::kRootChanged);
  return opened;
}

Result<ResolvedTarget> resolve_in_root(const OpenedRoot& root, const RelativePath& relative, bool allow_missing_last) {
  std::error_code ec;
  platform::FolderHandle folder = root.folder.descend(fs::path(), ec);
  if (ec) return fail_with(local_text::kNoSuchEntry);
  // A mount point (bind or FUSE) is refused like a link: it leads out of the granted folder.
  auto on_root_mount = [&](const platform::FileStatus& st) { return platform::same_mount(st, root.status); };
  ResolvedTarget target;
  target.path = root.path;
  target.exists = true;
  const std::size_t count = relative.names.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = relative.names[i];
    target.path /= fs::u8path(name);
    const bool last = i + 1 == count;
    const auto kind = folder.kind(name, ec);
    if (ec) return fail_with(local_text::kMissing);
    if (kind == platform::NodeKind::Symlink) return fail_with(local_text::kLinkOnTheWay);
    if (kind == platform::NodeKind::Missing) {
      if (!(allow_missing_last && last)) return fail_with(local_text::kMissing);
      target.exists = false;
    } else {
      const platform::FileStatus st = folder.status(name, ec);
      if (ec) return fail_with(local_text::kMissing);
      if (!on_root_mount(st)) return fail_with(local_text::kLinkOnTheWay);
    }
    if (last) {
      target.name = name;
      break;
    }
    if (kind != platform::NodeKind::Directory) return fail_with(local_text::kMissing);
    platform::FolderHandle next = folder.descend(fs::u8path(name), ec);
    if (ec) return fail_with(step_failure(ec));
    // What was opened, not only what the name showed a moment before.
    const platform::FileStatus opened = next.own_status(ec);
    if (ec) return fail_with(local_text::kUnverifiable);
    if (!on_root_mount(opened)) return fail_with(local_text::kLinkOnTheWay);
    folder = std::move(next);
  }
  // The folder reached must still lie inside the opened root (a folder moved out on the way).
  const auto inside = inside_opened_root(folder, root);
  if (!inside) return fail_with(local_text::kUnverifiable);
  if (!*inside) return fail_with(local_text::kOutside);
  target.folder = std::move(folder);
  return target;
}

std::optional<bool> inside_opened_root(const platform::FolderHandle& folder, const OpenedRoot& root) {
  const auto reached = folder.final_path();
  const auto real_root = root.folder.final_path();
  if (!reached || !real_root) return std::nullopt;
  auto r = reached->begin();
  for (auto c = real_root->begin(); c != real_root->end(); ++c, ++r)
    if (r == reached->end() || *r != *c) return false;
  return true;
}

Result<platform::FileHandle> open_file_guarded(const ResolvedTarget& target) {
  std::error_code ec;
  if (!target.folder.valid() || target.name.empty()) return fail_with(local_text::kCannotOpen);
  platform::FileHandle file = target.folder.open_file(target.name, platform::FileAccess::Read, ec);
  if (ec) return fail_with(platform::is_link_refusal(ec) ? local_text::kLinkedFile : local_text::kCannotOpen);
  const platform::FileStatus st = platform::status_of_handle(file, ec);
  if (ec) return fail_with(local_text::kCannotVerifyFile);
  if (st.is_symlink || st.link_count != 1) return fail_with(local_text::kLinkedFile);
  const platform::FileStatus folder = target.folder.own_status(ec);
  if (ec) return fail_with(local_text::kCannotVerifyFile);
  if (!platform::same_mount(st, folder)) return fail_with(local_text::kLinkOnTheWay);
  return file;
}

}  // namespace qel
