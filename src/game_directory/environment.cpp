#include "game_directory/environment.hpp"

#include <map>
#include <set>

#include "core/ascii.hpp"
#include "game_directory/paths.hpp"
#include "platform/known_folders.hpp"

namespace qel::game_directory {

namespace {

// Game executables: the two Windows builds and the Linux build, compared lower-cased.
constexpr std::string_view kGameNames[] = {"beamng.drive.x64.exe", "beamng.drive.x86.exe", "beamng.drive.x64"};

// A process whose program cannot be read but whose listed name is a game's may be the game,
// running elevated or under another user: the scan cannot rule it out.
bool may_be_unreadable_game(const platform::ProcessTable& table, const platform::ProcessRow& row) {
  const std::string comm = normalize_path_text(row.comm);
  for (std::string_view name : kGameNames) {
    if (comm == table.comm_of(name)) return true;
  }
  return false;
}

}  // namespace

bool is_game_executable_name(std::string_view file_name) {
  // The comparison form lower-cases by the full Unicode rules and keeps no "/" in a base name
  // that could make it match.
  const std::string lower = normalize_path_text(file_name);
  for (std::string_view name : kGameNames) {
    if (lower == name) return true;
  }
  return false;
}

bool is_launcher_executable_name(std::string_view file_name) {
  const std::string lower = ascii_lower_case(file_name);
  return lower == "beammp-launcher.exe" || lower == "beammp-launcher";
}

std::optional<std::vector<GameProcess>> find_game_processes(const platform::ProcessTable& table) {
  std::vector<const platform::ProcessRow*> matches;
  for (const auto& row : table.rows) {
    if (!row.image_path) {
      if (may_be_unreadable_game(table, row)) return std::nullopt;
      continue;
    }
    // A Windows build run by Wine (Steam Play) is known by the program name Wine reports.
    if (!is_game_executable_name(platform::program_name(table, row))) continue;
    matches.push_back(&row);
    if (matches.size() > kMaxGameProcesses) return std::nullopt;
  }
  std::map<int, int> parent_of;
  for (const auto* m : matches) {
    if (!parent_of.emplace(m->pid, m->ppid).second) return std::nullopt;  // one pid listed twice
  }
  std::vector<GameProcess> roots;
  for (const auto* m : matches) {
    // Follow the parents through the matched set; an id met twice is a cycle.
    std::set<int> seen;
    for (int id = m->pid;;) {
      auto it = parent_of.find(id);
      if (it == parent_of.end()) break;
      if (!seen.insert(id).second) return std::nullopt;
      id = it->second;
    }
    if (parent_of.count(m->ppid)) continue;  // a child of a game instance
    roots.push_back(GameProcess{std::filesystem::u8path(platform::program_path(*m)),
                                table.started_unix_s(m->start_ticks), static_cast<std::uint32_t>(m->pid)});
  }
  if (!matches.empty() && roots.empty()) return std::nullopt;
  return roots;
}

KnownFolders system_known_folders(const platform::EnvLookup& env) {
  return KnownFolders{platform::local_app_data_dir(env), platform::documents_dir(env)};
}

Result<GameEnvironment> detect_game_environment(const KnownFolders& folders, const platform::ProcessWalker& walk) {
  if (!folders.local_app_data) return fail("无法定位当前Windows用户的数据目录");
  GameEnvironment out;
  out.local_app_data = *folders.local_app_data;
  auto table = walk();
  std::optional<std::vector<GameProcess>> found;
  if (table) found = find_game_processes(*table);
  if (found) {
    out.processes = std::move(*found);
    for (const auto& row : table->rows)
      if (row.image_path && is_launcher_executable_name(platform::program_name(*table, row)))
        out.launchers.push_back(platform::program_path(row));
  } else {
    out.process_scan_failed = true;
  }
  out.documents = folders.documents;
  return out;
}

Result<GameEnvironment> detect_game_environment(const platform::EnvLookup& env, const platform::ProcessWalker& walk) {
  return detect_game_environment(system_known_folders(env), walk);
}

}  // namespace qel::game_directory
