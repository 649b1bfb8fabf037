#pragma once
// Fixture trees for game-folder tests: files with chosen bytes and times, environments that
// point the known folders into a temporary folder, and process walks limited to this test's
// own children so that games started by other tests running at the same time stay unseen.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "game_directory/environment.hpp"
#include "platform/env.hpp"
#include "platform/processes.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/wine_support.hpp"

// Wine reports a file's status-change time as its creation time, so writing the probe script
// moves the identity recorded when the file was created, and a probe the engine placed never
// passes the removal's identity check there. Windows keeps the creation time.
#define QEL_SKIP_WHERE_WRITES_MOVE_CREATION_TIME()                                                            \
  do {                                                                                                        \
    if (qel::testing::under_wine())                                                                           \
      GTEST_SKIP() << "Windows only, not under Wine: Wine gives a file's status-change time as its creation " \
                      "time, so writing the placed script moves the identity its record holds";               \
  } while (false)

namespace qel::testing {

namespace fs = std::filesystem;

// Writes the bytes, creating the parent folders.
inline fs::path put(const fs::path& p, const std::string& bytes = "") {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
  return p;
}

inline fs::path mkdirs(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

// Sets the last-write time to whole Unix seconds.
inline void set_mtime(const fs::path& p, std::int64_t unix_s) {
  const fs::file_time_type at =
      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_s)));
  std::error_code ec;
  fs::last_write_time(p, at, ec);
}

inline platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The real process walk, keeping only this test process's descendants.
inline platform::ProcessWalk walk_own_children() {
  auto table = platform::walk_processes();
  if (!table) return table;
  std::set<int> ours{static_cast<int>(platform::current_pid())};
  // Rows come in pid order; a parent listed after its child needs another pass.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& row : table->rows) {
      if (!ours.count(row.pid) && ours.count(row.ppid)) grew = ours.insert(row.pid).second || grew;
    }
  }
  platform::ProcessTable mine = *table;
  mine.rows.clear();
  for (const auto& row : table->rows) {
    if (row.pid != static_cast<int>(platform::current_pid()) && ours.count(row.pid)) mine.rows.push_back(row);
  }
  return mine;
}

}  // namespace qel::testing
