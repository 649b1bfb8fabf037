/*
 * Works out where the client's data folder is and tests whether one path lies within another. A
 * parent set for the process takes precedence over the known folders, which are looked up anew on
 * each call.
 */
#include "core/app_dirs.hpp"

#include <mutex>

#include "platform/known_folders.hpp"

namespace qel {

std::filesystem::path app_data_dir(const platform::EnvLookup& env) {
  std::filesystem::path base;
  if (auto roaming = platform::roaming_app_data_dir(env)) {
    base = *roaming;
  } else if (auto local = platform::local_app_data_dir(env)) {
    base = *local;
  } else if (auto profile = platform::profile_dir(env)) {
    base = *profile / "AppData/Roaming";
  } else {
    base = platform::temp_dir(env) / "qel-config-unavailable";
  }
  return base / kDataFolderName;
}

namespace {

std::mutex& parent_lock() {
  static std::mutex m;
  return m;
}
// Read and written only while parent_lock is held; empty means no parent was set.
std::filesystem::path& own_parent() {
  static std::filesystem::path p;
  return p;
}

}  // namespace

void set_data_folder_parent(const std::filesystem::path& parent) {
  std::lock_guard lock(parent_lock());
  own_parent() = parent;
}

std::filesystem::path app_data_dir() {
  {
    std::lock_guard lock(parent_lock());
    if (!own_parent().empty()) return own_parent() / kDataFolderName;
  }
  return app_data_dir(platform::process_env());
}

// Compares text only, so links are not resolved. "/a/b" counts as inside itself and "/a/b/../c"
// does not, while "/a/bc" fails because whole components must match.
bool path_is_inside(const std::filesystem::path& p, const std::filesystem::path& dir) {
  const auto a = p.lexically_normal();
  const auto b = dir.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    // A trailing separator of the folder leaves an empty last component.
    if (bi->empty() && std::next(bi) == b.end()) break;
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

}  // namespace qel
