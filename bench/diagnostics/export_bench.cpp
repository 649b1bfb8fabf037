// Exports a diagnostics package whose 14 logs (the client's six, the game's six, the
// launcher's two) hold 1 MiB each, and has `zip -q -r` archive the same 14 raw files in the
// same run; prints both medians in ms, their ratio (target: at most 2x zip) and the lowest and
// highest ratio of one export to the zip run beside it.
//
//   qel-bench-diagnostics [--runs R]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "diagnostics/export_package.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qel::bench::run_program;
using qel::bench::seconds;

namespace {

constexpr std::size_t kLogBytes = 1 << 20;

// Game-log-like lines: timestamps, paths, identifiers, a key now and then, some Chinese.
std::string log_text(const std::string& first_line) {
  static const char* kLines[] = {
      "0.123|I|GameEngine|loading /home/player/.local/share/BeamNG.drive/mods/pack_v12.zip\n",
      "1.456|D|libbeamng.lua.V|vehicle spawned id=42 config=vehicles/etk800/base.pc\n",
      "2.789|W|Network|retrying 47.100.20.31:30814 (attempt 2)\n",
      "3.012|I|BeamMP|mod list 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n",
      "4.345|I|UI|请求完成，耗时 12ms\n",
      "5.678|E|Lua|scripts/qel_download_join/modScript.lua:88 attempt to index nil\n",
  };
  std::string out = first_line;
  for (std::size_t i = 0; out.size() < kLogBytes; ++i)
    out += kLines[(i * 5 + i / 7) % (sizeof kLines / sizeof *kLines)];
  out.resize(kLogBytes);
  return out;
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "qel-bench-diag-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path data = root / "data", game = root / "game", launcher = root / "launcher", raw = root / "raw",
                 temp = root / "tmp", desktop = root / "Desktop";
  for (const fs::path& d : {data / "logs", game, launcher, raw, temp, desktop}) fs::create_directories(d);

  const std::string body = log_text("Log started - v 0.32.5 - 2026-12-13 10:00:00\n");
  const std::vector<std::pair<fs::path, std::vector<const char*>>> logs = {
      {data / "logs",
       {"download.log", "download.log.old", "startup.log", "startup.log.old", "update.log", "update.log.old"}},
      {game,
       {"beamng.log", "beamng.1.log", "beamng.2.log", "beamng-launcher.log", "beamng-launcher.1.log", "console.log"}},
      {launcher, {"Launcher.log", "Launcher.log.old"}},
  };
  std::size_t count = 0;
  for (const auto& [dir, names] : logs)
    for (const char* name : names) {
      write(dir / name, body);
      write(raw / (std::to_string(count++) + "-" + name), body);
    }

  qel::ExportEnv env;
  env.data_dir = data;
  env.account = std::make_shared<qel::AccountState>();
  env.config_snapshot = [&] { return json{{"launcherWorkingDir", launcher.string()}}; };
  env.sessions = std::make_shared<qel::DlSessions>();
  env.temp_dir = temp;
  env.desktop = desktop;
  env.game_folders.detect = [] {
    return qel::Result<qel::game_directory::GameEnvironment>(qel::game_directory::GameEnvironment{});
  };
  env.game_folders.collect = [&](const qel::game_directory::GameEnvironment&, const json&) {
    qel::game_directory::UserFolderScan scan;
    scan.candidates.push_back({game, "bench", true});
    return scan;
  };
  env.game_folders.scan = [](const fs::path&, const qel::game_directory::GameProcess&) { return false; };
  env.clock = qel::system_sources_clock();
  std::uint64_t stamp = 1'765'000'000'000;
  env.now_ms = [&] { return ++stamp; };
  env.write_log = [](std::string_view, std::string_view) {};
  env.computer_name = "bench-host";

  const json sources = qel::list_diagnostic_sources(env.config_snapshot(), env.game_folders, env.clock);
  const std::string source_id = sources["candidates"][0]["id"];

  // An export and the anchor take turns, so that a busy machine weighs on both alike.
  std::vector<double> ours_runs, anchor_runs;
  for (int run = 0; run < runs; ++run) {
    ours_runs.push_back(seconds("qel-bench-diagnostics", [&] {
      auto r = qel::export_diagnostics_package({"bench", source_id, true}, env);
      return r && r.value()["ok"] == true;
    }));
    for (const auto& e : fs::directory_iterator(desktop)) fs::remove(e.path());
    const auto zip =
        run_program({"zip", "-q", "-r", (root / ("raw-" + std::to_string(run) + ".zip")).string(), raw.string()});
    if (!zip.ok) {
      std::cerr << "qel-bench-diagnostics: zip failed\n";
      std::exit(1);
    }
    anchor_runs.push_back(zip.seconds);
  }
  const double ours = 1000 * qel::bench::median(ours_runs);
  const double anchor = 1000 * qel::bench::median(anchor_runs);
  // Each export beside the zip run right after it: how far a busy machine moves the figure.
  std::vector<double> pair_ratios;
  for (int run = 0; run < runs; ++run) pair_ratios.push_back(ours_runs[run] / anchor_runs[run]);
  const auto [lowest, highest] = std::minmax_element(pair_ratios.begin(), pair_ratios.end());

  std::printf("diagnostics export, 14 logs of 1 MiB: %.1f ms (median of %d)\n", ours, runs);
  std::printf("zip -q -r of the same raw files:      %.1f ms\n", anchor);
  std::printf("ratio: %.2fx (target: at most 2x, %s); run by run %.2fx to %.2fx\n", ours / anchor,
              qel::bench::verdict(ours / anchor <= 2), *lowest, *highest);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
