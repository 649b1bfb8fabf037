/*
 * Checks a request's fields and its grant, then dispatches on the operation name. Listing,
 * reading, searching and hashing resolve the requested root and path through one shared helper and
 * answer in JSON; modifying operations go to the proposal code once the mode allows them. The
 * grant's generation and mode are read together at the start, and that generation goes along to
 * the later checks, so a grant that stops matching in the middle of a listing or a read ends it
 * with an error.
 */
#include "ai_local/local_executor.hpp"

#include <cerrno>
#include <vector>

#include "ai_local/environment_actions.hpp"
#include "ai_local/granted_digest.hpp"
#include "ai_local/local_proposals.hpp"
#include "ai_local/repair_backups.hpp"
#include "core/file_helpers.hpp"
#include "core/redact.hpp"
#include "core/text_window.hpp"
#include "platform/capped_read.hpp"
#include "platform/json_read.hpp"
#include "platform/machine.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kReadWindow = 12000;
// In bytes, 256 KiB. A search may scan far more than a read returns, because its answer holds just
// the matching lines, at most kSearchLines of them.
constexpr std::uint64_t kSearchWindow = 262144;
constexpr std::size_t kSearchLines = 40;
constexpr std::size_t kLineChars = 800;
constexpr std::size_t kContentChars = 12000;
constexpr std::size_t kQueryBytes = 200;
constexpr std::size_t kListExamined = 201;
constexpr std::size_t kListKept = 200;
constexpr std::size_t kBackupsExamined = 200;

// Both values are copied under one lock, so they belong to the same state of the grant. Later
// steps use this copy and do not read the mode again.
struct Snapshot {
  std::uint64_t generation = 0;
  LocalMode mode = LocalMode::Read;
};

// The extension after the last dot, ASCII letters lower-cased; empty for none.
std::string lower_extension(std::string_view name) {
  // "Mod.ZIP" gives ".ZIP", then "ZIP", then "zip". A name such as ".ini" has no extension under
  // the std::filesystem rules and gives an empty string.
  std::string ext = utf8_text(fs::u8path(std::string(name)).extension());
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower_case(ext);
}

// The names "logs" and "game.txt" give "logs/game.txt"; the root itself, with no names, gives an
// empty string.
std::string joined(const RelativePath& relative) {
  std::string out;
  for (const auto& name : relative.names) out += (out.empty() ? "" : "/") + name;
  return out;
}

// Keeps the parsed path beside the opened target, so an answer can quote the path relative to the
// root and need not reveal the absolute one.
struct GrantedPath {
  RelativePath relative;
  ResolvedTarget target;
};

// The request's root and path as an existing target inside the granted root.
Result<GrantedPath> granted_path(LocalOperationContext& ctx, const LocalOperationRequest& request) {
  auto root = open_granted_root(ctx, request.root);
  if (!root) return root.take_error();
  auto relative = parse_relative_path(request.path);
  if (!relative) return relative.take_error();
  auto target = resolve_in_root(*root, *relative, false);
  if (!target) return target.take_error();
  return GrantedPath{std::move(*relative), std::move(*target)};
}

Result<json> environment(LocalOperationContext& ctx, std::string_view grant, const Snapshot& snap) {
  json roots = json::object();
  {
    // Copied in a block of its own, so the lock is not held during the device query that follows.
    std::lock_guard lock(ctx.lock());
    // nlohmann::json throws when it serialises invalid UTF-8 with its default settings, so a path
    // with odd bytes is made valid first.
    for (const auto& [name, path] : ctx.authorization().roots) roots[name] = lossy_utf8(utf8_text(path));
  }
  auto hardware = query_device_info(ctx, grant, snap.generation);
  if (!hardware) return hardware.take_error();
  // Remains null when the platform reports no positive count; otherwise it is text, such as "8".
  json processors = nullptr;
  if (const long online = platform::online_processor_count(); online > 0) processors = std::to_string(online);
  std::string architecture = "unknown";
  if (const auto m = platform::machine_architecture(); !m.empty()) architecture = lossy_utf8(m);
  return json{{"os", std::string(platform::os_name())},
              {"architecture", architecture},
              {"processors", processors},
              {"hardware", std::move(*hardware)},
              {"roots", std::move(roots)},
              {"note", "只读设备查询；路径存在不表示游戏、登录或进服已成功"}};
}

Result<json> list_files(LocalOperationContext& ctx, std::string_view grant, const Snapshot& snap,
                        const LocalOperationRequest& request) {
  auto granted = granted_path(ctx, request);
  if (!granted) return granted.take_error();
  ResolvedTarget& target = granted->target;
  std::error_code ec;
  platform::FolderHandle dir;
  // An empty name means the root itself was asked for, and its folder is already open. Otherwise
  // the folder is opened from its parent's handle, not by looking up the full path again.
  if (target.name.empty()) {
    dir = std::move(target.folder);
  } else {
    dir = target.folder.descend(fs::u8path(target.name), ec);
    if (ec) return fail_with("无法列出目录");
  }
  // The folder's own status is the reference for the mount comparison made for each entry.
  const platform::FileStatus here = dir.own_status(ec);
  if (ec) return fail_with("无法列出目录");
  const std::vector<std::string> names = dir.entry_names(ec, kListExamined);
  // Saved now because the loop reuses `ec`. An interrupted read ends in an error after the loop,
  // so a partial listing is not passed off as a whole one.
  const bool broken = static_cast<bool>(ec);
  json entries = json::array();
  for (const std::string& name : names) {
    // Repeated for each name, so withdrawing the grant stops a long listing part of the way
    // through.
    if (auto st = check_local_grant(ctx, grant, snap.generation); !st) return st.take_error();
    // Dropped without a mark: the answer neither names nor counts such an entry.
    if (is_sensitive_path(name)) continue;
    const platform::FileStatus st = dir.status(name, ec);
    // Links and mount points lead out of the granted folder: left out like links.
    if (ec || st.is_symlink || !platform::same_mount(st, here)) continue;
    entries.push_back({{"name", lossy_utf8(name)}, {"directory", st.is_directory}, {"bytes", st.size}});
  }
  if (broken) {
    // If the grant is gone as well, that is the error reported, ahead of the interrupted read.
    if (auto st = check_local_grant(ctx, grant, snap.generation); !st) return st.take_error();
    return fail_with("目录读取中断");
  }
  // 201 collected entries lose the last one and set truncated; exactly 200 stay as they are.
  const bool truncated = entries.size() > kListKept;
  if (truncated) entries.erase(entries.begin() + kListKept, entries.end());
  return json{{"entries", std::move(entries)}, {"truncated", truncated}};
}

// Kept lines of the window that contain the query, compared in lower case.
std::string matching_lines(const std::string& text, const std::string& query) {
  const std::string needle = unicode_lower_case(query);
  std::string out;
  std::size_t kept = 0, start = 0;
  // The test is <= so that a last line without a line break is still examined. For "a\nb", of size
  // 3, start goes 0, 2, 4: both lines are seen and 4 ends the loop.
  while (start <= text.size() && kept < kSearchLines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (unicode_lower_case(line).find(needle) != std::string::npos) {
      // The match is sought in the whole line; the cut to kLineChars applies just to what is
      // returned.
      out += (kept ? "\n" : "") + first_utf8_chars(line, kLineChars);
      ++kept;
    }
    start = end + 1;
  }
  return out;
}

Result<json> read_or_search(LocalOperationContext& ctx, std::string_view grant, const Snapshot& snap,
                            const LocalOperationRequest& request, bool search) {
  auto granted = granted_path(ctx, request);
  if (!granted) return granted.take_error();
  const std::string ext = lower_extension(granted->target.name);
  // Decided by the name alone, before the file is opened.
  if (ext != "log" && ext != "txt" && ext != "ini" && ext != "cfg" && ext != "json")
    return fail_with(executor_text::kNotTextFile);
  std::string query;
  if (search) {
    // A missing query counts as an empty one and is refused. The limit is in bytes after trimming:
    // 66 Chinese characters of three bytes each make 198 and pass, 67 make 201 and do not.
    query = trim_unicode_space(request.query.value_or(""));
    if (query.empty() || query.size() > kQueryBytes) return fail_with(executor_text::kBadQuery);
  }
  auto file = open_file_guarded(granted->target);
  if (!file) return file.take_error();
  // Without an offset a search starts at the beginning of the file, while a read passes the absent
  // offset on and gets the end of the file, where the newest log lines are.
  auto window = search ? read_text_window(*file, request.offset.value_or(0), kSearchWindow)
                       : read_text_window(*file, request.offset, kReadWindow);
  if (!window) return window.take_error();
  // The grant may have been withdrawn while the file was read; in that case its content does not
  // leave this function.
  if (auto st = check_local_grant(ctx, grant, snap.generation); !st) return st.take_error();
  const std::string text = search ? matching_lines(window->text, query) : window->text;
  json root = request.root ? json(*request.root) : json(nullptr);
  // To continue, the caller sends nextOffset back as the offset of its next request. reachedEnd
  // becomes true once that offset has come up to fileBytes.
  return json{{"root", std::move(root)},
              {"path", joined(granted->relative)},
              {"content", first_utf8_chars(redact_secrets(text), kContentChars)},
              {"truncated", window->truncated},
              {"encoding", window->encoding},
              {"nextOffset", window->next_offset},
              {"fileBytes", window->file_size},
              {"reachedEnd", window->next_offset >= window->file_size},
              {"range", search ? "每次仅搜索指定文件最多256KiB，最多40行；无结果不证明全文件没有错误"
                               : "每次最多12000字节，offset省略时读取末尾；已过滤可识别凭据"}};
}

Result<json> hash_file(LocalOperationContext& ctx, std::string_view grant, const Snapshot& snap,
                       const LocalOperationRequest& request) {
  auto granted = granted_path(ctx, request);
  if (!granted) return granted.take_error();
  // Tested before the hash, which has to read the file's content.
  if (lower_extension(granted->target.name) != "zip") return fail_with(executor_text::kNotZip);
  auto digest = hash_granted_file(ctx, granted->target, grant, snap.generation);
  if (!digest) return digest.take_error();
  return json{{"sha256", *digest}, {"path", joined(granted->relative)}};
}

// Lets a damaged record still be listed: a field that is missing, or a record that is no object,
// shows as null.
json member_or_null(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

json list_backups(LocalOperationContext& ctx) {
  json backups = json::array();
  std::error_code ec;
  platform::FolderHandle folder = platform::FolderHandle::open(repair_backup_folder(ctx), ec);
  // A folder that cannot be opened, for instance because no backup was made yet, gives an empty
  // list and no error.
  if (ec) return json{{"backups", std::move(backups)}};
  for (const std::string& name : folder.entry_names(ec, kBackupsExamined)) {
    if (fs::u8path(name).extension() != ".json") continue;
    std::error_code read_ec;
    platform::FileHandle file = folder.open_file(name, platform::FileAccess::Read, read_ec);
    if (read_ec) continue;
    // One byte more than the limit is requested, so a record that is too long shows itself by its
    // size and is skipped without being read whole.
    auto bytes = platform::read_at(file, 0, kRepairRecordLimit + 1, read_ec);
    if (!bytes || bytes->size() > kRepairRecordLimit) continue;
    auto record = read_json_value(*bytes);
    if (!record) continue;
    const json id = member_or_null(*record, "id");
    // A record that fails this check is still listed, with compatible set to false, so the user
    // can see that it exists.
    const bool compatible =
        record->is_object() && check_repair_backup(ctx, id.is_string() ? id.get<std::string>() : "").ok();
    backups.push_back({{"backupId", id},
                       {"root", member_or_null(*record, "root")},
                       {"path", member_or_null(*record, "path")},
                       {"operation", member_or_null(*record, "operation")},
                       {"originalRoot", member_or_null(*record, "originalRoot")},
                       {"createdAt", member_or_null(*record, "createdAt")},
                       {"compatible", compatible}});
  }
  return json{{"backups", std::move(backups)}};
}

// These need a mode above Read. environment_action is kept apart because it needs Full.
bool is_file_modification(std::string_view op) {
  return op == "create_directory" || op == "quarantine_file" || op == "reset_config" || op == "restore_backup";
}

}  // namespace

Result<json> execute_local_operation(LocalOperationContext& ctx, std::string_view grant,
                                     const LocalOperationRequest& request) {
  const std::string& op = request.operation;
  // Misplaced fields are refused, not ignored: list_files with an offset fails here, so the caller
  // is not left believing that the offset had an effect.
  if (request.action && op != "environment_action") return fail_with(executor_text::kActionMisplaced);
  if (op != "read_file" && op != "search_file" && (request.query || request.offset))
    return fail_with(executor_text::kQueryMisplaced);
  Snapshot snap;
  {
    std::lock_guard lock(ctx.lock());
    snap = {ctx.authorization().generation, ctx.authorization().mode};
  }
  if (auto st = check_local_grant(ctx, grant, snap.generation); !st) return st.take_error();

  if (is_file_modification(op)) {
    // Refused before a proposal exists, so in read mode the user is not asked to confirm something
    // the mode forbids.
    if (snap.mode == LocalMode::Read) return fail_with(executor_text::kReadMode);
    return propose_local_modification(ctx, grant, request, snap.mode, snap.generation);
  }
  if (op == "environment_action") {
    if (snap.mode != LocalMode::Full) return fail_with(executor_text::kFullModeOnly);
    return propose_local_modification(ctx, grant, request, snap.mode, snap.generation);
  }
  if (op == "environment") return environment(ctx, grant, snap);
  if (op == "list_files") return list_files(ctx, grant, snap, request);
  if (op == "read_file") return read_or_search(ctx, grant, snap, request, false);
  if (op == "search_file") return read_or_search(ctx, grant, snap, request, true);
  if (op == "hash_file") return hash_file(ctx, grant, snap, request);
  if (op == "list_backups") return list_backups(ctx);
  return fail_with(executor_text::kUnsupported);
}

}  // namespace qel
