#include "downloads/local_mods.hpp"

#include <chrono>

#include "downloads/sessions.hpp"
#include "downloads/support.hpp"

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
  const std::string file_name = entry.path().filename().string();
  const std::string lower = lower_utf8(file_name);
  if (!ends_with_zip(lower)) return;
  const std::string name = lower.substr(0, lower.size() - 4);
  if (!name.empty() && name[0] == '.') return;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::error_code ec;
  const auto bytes = fs::file_size(entry.path(), ec);
  if (!ec) {
    const auto when = fs::last_write_time(entry.path(), ec);
    if (!ec) {
      size = bytes;
      const auto ms = std::chrono::floor<std::chrono::milliseconds>(
                          std::chrono::file_clock::to_sys(when)).time_since_epoch().count();
      mtime = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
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
  fs::directory_iterator it(fs::path(dl_path), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (entry.is_symlink(kind_ec) || kind_ec) continue;
    const std::string leaf = entry.path().filename().string();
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
        add_mod(out, *sub, join_text(folder_text, sub->path().filename().string()));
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
    auto digest = sha256_file(fs::path(paths[i]));
    if (!digest) return digest.take_error();
    nlohmann::json item = nlohmann::json::object();
    item["path"] = paths[i];
    item["sha256"] = *digest;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// `inner` lies strictly below `outer`, compared component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  auto b = outer.begin();
  for (; b != outer.end(); ++a, ++b) {
    if (b->empty() && std::next(b) == outer.end()) break;  // trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return a != inner.end();
}

}  // namespace

std::size_t delete_files(const std::string& folder_text, const std::vector<std::string>& paths,
                         const std::optional<fs::path>& home) {
  if (folder_text.empty()) return 0;
  std::error_code ec;
  fs::path folder = fs::canonical(fs::path(folder_text), ec);
  if (ec) folder = fs::path(folder_text);
  if (!folder.is_absolute() || folder == folder.root_path()) return 0;
  if (home) {
    std::error_code hec;
    const fs::path home_canonical = fs::canonical(*home, hec);
    if (folder == (hec ? *home : home_canonical)) return 0;
  }
  std::size_t deleted = 0;
  const std::size_t n = std::min(paths.size(), kDeleteFilesMaxPaths);
  for (std::size_t i = 0; i < n; ++i) {
    if (paths[i].empty()) continue;
    std::error_code pec;
    const fs::path real = fs::canonical(fs::path(paths[i]), pec);
    if (pec) continue;
    if (real == folder || !strictly_inside(real, folder)) continue;
    const fs::file_status st = fs::symlink_status(real, pec);
    if (pec || st.type() != fs::file_type::regular) continue;
    if (fs::remove(real, pec) && !pec) ++deleted;
  }
  return deleted;
}

}  // namespace qel
