// find_mods_folders as the window's thread runs it (a synchronous command through the
// dispatcher, the stale-probe sweep included) on a profile whose two known game folders hold 70
// user folders each, every one with a 128 KiB game log; beside what `find <tree> -maxdepth 2`
// does over each known folder (every entry to depth two, each looked at without following
// links), done in this process too so that neither side pays for starting a process. Prints
// both medians and their ratio.
//
//   qel-bench-mods-folders [--runs R]      (the profile is made in a fresh folder under TMPDIR)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_dirs.hpp"
#include "game_directory/ledger.hpp"
#include "main/dispatcher.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using qel::bench::median;

namespace {
constexpr const char* kBench = "qel-bench-mods-folders";

// `find <roots> -maxdepth 2`, in this process; false when a root cannot be listed.
bool walk_depth_two(const std::vector<fs::path>& roots) {
  std::size_t seen = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
      if (ec) return false;
      (void)it->symlink_status(ec);
      ++seen;
      if (it.depth() >= 1) it.disable_recursion_pending();
    }
  }
  return seen > 0;
}
}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path tree = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-mods-folders-" + std::to_string(::getpid()));
  const fs::path home = tree / "home";
  const std::vector<fs::path> known{home / ".local/share/BeamNG/BeamNG.drive", home / "Documents/BeamNG.drive"};
  const std::string log(128 * 1024, 'l');
  for (const auto& k : known) {
    for (int i = 0; i < 70; ++i) {
      const fs::path d = k / ("user-" + std::to_string(i));
      fs::create_directories(d / "mods");
      fs::create_directories(d / "settings");
      std::ofstream(d / "beamng.log", std::ios::binary) << log;
    }
    fs::create_directories(k / "current/mods");
    std::ofstream(k / "current/beamng.log", std::ios::binary) << log;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::unsetenv("XDG_DOCUMENTS_DIR");

  auto app = qel::AppServices::create(qel::app_data_dir());
  // A record without a probe, so every run also takes the record's lock and saves it.
  fs::create_directories(app->data_dir);
  (void)qel::game_directory::write_probe_ledger(app->data_dir, qel::game_directory::fresh_ledger(1));
  qel::Dispatcher dispatcher(app, qel::build_command_registry());

  std::size_t candidates = 0;
  std::vector<double> t_find, t_mods;
  for (int r = 0; r < runs; ++r) {
    t_find.push_back(qel::bench::seconds(kBench, [&] { return walk_depth_two(known); }));
    t_mods.push_back(qel::bench::seconds(kBench, [&] {
      bool ok = false;
      qel::Invocation inv;
      inv.command = "find_mods_folders";
      inv.args = nlohmann::json::object();
      inv.resolver = qel::Resolver([&](qel::Result<nlohmann::json> outcome) {
        ok = outcome.ok();
        if (ok) candidates = outcome.value()["offlineCandidates"].size();
      });
      dispatcher.invoke(std::move(inv));  // synchronous: settled before invoke returns
      return ok;
    }));
  }
  const double s_mods = median(t_mods), s_find = median(t_find);
  std::printf("find_mods_folders: %d runs, median, 2 known folders x 70 user folders with 128 KiB logs\n", runs);
  std::printf(
      "  find_mods_folders %8.2f ms (%zu candidates)   walk to depth 2 (find -maxdepth 2, in process) %8.2f ms"
      "   %.2fx\n",
      s_mods * 1e3, candidates, s_find * 1e3, s_mods / s_find);
  app->runtime->shutdown();
  fs::remove_all(tree);
  return 0;
}
