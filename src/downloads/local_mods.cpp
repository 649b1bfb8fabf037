#include "downloads/local_mods.hpp"

#include <algorithm>

#include "downloads/sessions.hpp"
#include "downloads/file_digest.hpp"
#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/utf8_path.hpp"

namespace qel {
namespace fs = std::filesystem;

namespace {

bool ends_with_zip(const std::string& lower) {
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0;
}

// The folder text as configured joined with one more component; no canonicalisation.
std::string join_text(const std::string& base, const std::string& leaf) {
  if (!base.empty() && (base.back() == '/' || base.back() == '\\')) return base + leaf;
  return base + static_cast<char>(fs::path::preferred_separator) + leaf;
}

void add_mod(nlohmann::json& out, const fs::directory_entry& entry, const std::string& path_text) {
  const std::string file_name = utf8_text(entry.path().filename());
  const std::string lower = lower_utf8(file_name);
  if (!ends_with_zip(lower)) return;
  const std::string name = lower.substr(0, lower.size() - 4);
  if (!name.empty() && name[0] == '.') return;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  // The platform's status keeps the milliseconds a finished download reports (the standard
  // library's last_write_time loses them on Windows).
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_path(entry.path(), ec);
  if (!ec) {
    size = st.size;
    mtime = st.modified_ns > 0 ? static_cast<std::uint64_t>(st.modified_ns / 1000000) : 0;
  }
  nlohmann::json item = nlohmann::json::object();
  item["mtime"] = mtime;
  item["name"] = name;
  item["path"] = path_text;
  item["size"] = size;
  out.push_back(std::move(item));
}

}  // namespace

nlohmann::json list_local_mods(const std::string& dl_path) {
  nlohmann::json out = nlohmann::json::array();
  if (dl_path.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(fs::u8path(dl_path), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (entry.is_symlink(kind_ec) || kind_ec) continue;
    const std::string leaf = utf8_text(entry.path().filename());
    if (entry.is_directory(kind_ec)) {
      const std::string folder_text = join_text(dl_path, leaf);
      nlohmann::json folder = nlohmann::json::object();
      folder["name"] = lower_utf8(leaf);
      folder["path"] = "";
      folder["size"] = 0;
      out.push_back(std::move(folder));
      std::error_code sub_ec;
      fs::directory_iterator sub(entry.path(), sub_ec);
      if (sub_ec) continue;
      for (; sub != fs::directory_iterator(); sub.increment(sub_ec)) {
        if (sub_ec) break;
        std::error_code e2;
        if (sub->is_symlink(e2) || e2 || sub->is_directory(e2)) continue;
        add_mod(out, *sub, join_text(folder_text, utf8_text(sub->path().filename())));
      }
      continue;
    }
    add_mod(out, entry, join_text(dl_path, leaf));
  }
  return out;
}

Result<nlohmann::json> hash_files(const std::vector<std::string>& paths) {
  nlohmann::json out = nlohmann::json::array();
  const std::size_t n = std::min(paths.size(), kHashFilesMaxPaths);
  for (std::size_t i = 0; i < n; ++i) {
    auto digest = sha256_file(fs::u8path(paths[i]));
    if (!digest) return digest.take_error();
    nlohmann::json item = nlohmann::json::object();
    item["path"] = paths[i];
    item["sha256"] = *digest;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// Path components with "." and empty ones (repeated or trailing separators) dropped.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string text = utf8_text(part);
    if (!text.empty() && text != ".") out.push_back(text);
  }
  return out;
}

// `inner` is `outer` or lies below it, compared component by component.
bool same_or_below(const fs::path& inner, const fs::path& outer) {
  const auto a = components(inner);
  const auto b = components(outer);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// What follows one of the folder's spellings in `p`: the components below the folder
// (they may hold ".."), or nothing when `p` does not start with the folder.
std::optional<std::vector<std::string>> below_folder(const fs::path& p, const std::vector<fs::path>& spellings) {
  if (!p.is_absolute()) return std::nullopt;
  const auto parts = components(p);
  for (const auto& folder : spellings) {
    const auto prefix = components(folder);
    if (parts.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin())) {
      return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()), parts.end());
    }
  }
  return std::nullopt;
}

// Deletes nothing for a folder that is relative (its meaning hangs on the working folder),
// a filesystem root, the home folder or any folder above it.
bool folder_may_delete(const fs::path& configured, const fs::path& real, const std::optional<fs::path>& home) {
  if (!configured.is_absolute() || real == real.root_path()) return false;
  if (home) {
    std::error_code ec;
    const fs::path home_real = fs::weakly_canonical(*home, ec);
    if (same_or_below(ec ? *home : home_real, real) || same_or_below(*home, real)) return false;
  }
  return true;
}

}  // namespace

std::size_t delete_files(const std::string& folder_text, const std::vector<std::string>& paths,
                         const std::optional<fs::path>& home) {
  if (folder_text.empty()) return 0;
  const fs::path configured = fs::u8path(folder_text);
  std::error_code ec;
  const platform::FolderHandle folder = platform::FolderHandle::open(configured, ec);
  if (ec) return 0;
  const auto real = folder.final_path();
  if (!real || !folder_may_delete(configured, *real, home)) return 0;

  // Every step below is taken from the opened folder without following a link, so the file
  // that passed the checks is the file that is removed, whatever is swapped meanwhile.
  const std::vector<fs::path> spellings = {configured, *real};
  std::size_t deleted = 0;
  const std::size_t n = std::min(paths.size(), kDeleteFilesMaxPaths);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = paths[i];
    if (text.empty() || text.back() == '/') continue;
    const auto below = below_folder(fs::u8path(text), spellings);
    if (!below) continue;
    const std::string leaf = below->back();
    if (!platform::is_single_name(leaf)) continue;
    fs::path parents;
    for (std::size_t k = 0; k + 1 < below->size(); ++k) parents /= fs::u8path((*below)[k]);
    std::error_code step;
    const platform::FolderHandle parent = folder.descend(parents, step);
    if (step) continue;
    if (parent.kind(leaf, step) != platform::NodeKind::Regular || step) continue;
    parent.remove_file(leaf, step);
    if (!step) ++deleted;
  }
  return deleted;
}

}  // namespace qel
