#pragma once
// The folders a grant of local access covers, and the rules by which a root name and a
// relative path from the assistant become a file it may touch: relative paths only, no links
// on the way, never outside the root, never a credential-like file, files opened without
// following links.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "core/neighbours.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/result.hpp"
#include "platform/windows_names.hpp"

namespace qel {

namespace local_text {
inline constexpr std::string_view kNotGranted = "此目录不在已授权范围内";
inline constexpr std::string_view kInvalidPath = "路径无效";
inline constexpr std::string_view kRelativeOnly = "只允许授权目录内的相对路径";
inline constexpr std::string_view kSensitive = "不能读取账号、密钥、凭据或授权通道文件";
inline constexpr std::string_view kMissing = "路径不存在";
inline constexpr std::string_view kUnverifiable = "无法验证路径";
inline constexpr std::string_view kOutside = "路径超出授权范围";
inline constexpr std::string_view kNoSuchEntry = "文件或目录不存在";
inline constexpr std::string_view kLinkOnTheWay = "不能访问符号链接或重解析路径";
inline constexpr std::string_view kCannotOpen = "文件无法读取或正在被占用";
inline constexpr std::string_view kCannotVerifyFile = "无法验证文件";
inline constexpr std::string_view kLinkedFile = "不能读取链接文件";
inline constexpr std::string_view kRootChanged = "授权目录已变化，请重新查看范围";
}  // namespace local_text

inline constexpr std::size_t kRelativePathLimit = 800;

// The roots for a configuration: `game` (the parent of the game's mods folder), `downloads`
// (`dlPath`) and `launcher` (the launcher's working folder, or the download folder's parent
// when that holds the launcher), without roots that are a filesystem root, the home folder,
// the XDG configuration or data folder, /usr, /etc or /opt (on Windows: a folder that
// USERPROFILE, APPDATA, LOCALAPPDATA, WINDIR, SYSTEMROOT or PROGRAMFILES names). Never fails.
LocalRoots discover_local_roots(const nlohmann::json& cfg, JoinService& join,
                                const platform::EnvLookup& env = platform::process_env());

// SHA-256 (hex) of the roots written as compact JSON in name order.
std::string local_scope_id(const LocalRoots& roots);

// A copy of the granted root's folder; an absent name means `game`.
Result<std::filesystem::path> check_in_scope(LocalOperationContext& ctx, const std::optional<std::string>& root);

// A path below a root: plain names only; empty for the root itself.
struct RelativePath {
  std::vector<std::string> names;
  bool operator==(const RelativePath&) const = default;
};
// Both "\" and "/" separate; "." and repeated or trailing separators are skipped. With the
// Windows name rules a component Windows would read otherwise (a device such as "con.txt", a
// trailing dot or space) is refused too.
Result<RelativePath> parse_relative_path(const std::optional<std::string>& text,
                                         bool windows_rules = platform::kWindowsNameRules);

// Whether any component (split at "\" and "/") names account, key, credential or grant files.
bool is_sensitive_path(std::string_view path);

// A link at the path itself (the path's own metadata) is refused.
Status refuse_reparse_path(const std::filesystem::path& path);

// A root opened for one operation: everything the operation touches is reached from this
// descriptor, never from the root's path again.
struct OpenedRoot {
  std::filesystem::path path;  // as granted and shown to the user
  platform::FolderHandle folder;
  platform::FileStatus status;  // its device and mount, which no step below it may leave
};
// Opens a folder as a root: links in its path are followed (the path is the user's choice), the
// folder itself must not be a link.
Result<OpenedRoot> open_root_folder(const std::filesystem::path& root);
// check_in_scope, then the root opened and held against the folder the grant pinned: one that
// is no longer that folder is refused with kRootChanged.
Result<OpenedRoot> open_granted_root(LocalOperationContext& ctx, const std::optional<std::string>& root);

// A target reached from the root one component at a time without following links or crossing
// into another mount; the descriptors keep what was checked, so a link swapped in afterwards
// cannot redirect a use.
struct ResolvedTarget {
  std::filesystem::path path;     // the root joined with the relative path as written
  platform::FolderHandle folder;  // the opened folder that holds the target
  std::string name;               // the target's name in it; empty for the root itself
  bool exists = false;
};
Result<ResolvedTarget> resolve_in_root(const OpenedRoot& root, const RelativePath& relative, bool allow_missing_last);
// Whether the opened folder lies inside the opened root (or is it) as the system sees them now;
// nothing when the system cannot say.
std::optional<bool> inside_opened_root(const platform::FolderHandle& folder, const OpenedRoot& root);

// Opens the resolved file for reading: no link followed, a regular file with one link only, on
// the mount of its folder.
Result<platform::FileHandle> open_file_guarded(const ResolvedTarget& target);

}  // namespace qel
