// One poll of a waiting join (join_status: the helper's status file, the process scan, the
// join record) as the window's thread runs it, beside what `ps -e` does (every process's
// /proc/<pid>/stat read), done in this process too so that neither side pays for starting a
// process; prints both medians and their ratio (target: below ps -e).
//
//   qel-bench-join-status [--runs R]     (the data folder comes from XDG_CONFIG_HOME)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/app_dirs.hpp"
#include "join/join_diagnostic.hpp"
#include "join/join_state.hpp"
#include "main/dispatcher.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qel::bench::median;

namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

double seconds(const std::function<bool()>& work) { return qel::bench::seconds("qel-bench-join-status", work); }

// `ps -e` in this process: the stat record of every process.
bool list_processes() {
  std::error_code ec;
  std::size_t read = 0;
  char buf[1024];
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    if (::read(fd, buf, sizeof buf) > 0) ++read;
    ::close(fd);
  }
  return !ec && read > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);

  const fs::path data = qel::app_data_dir();
  auto app = qel::AppServices::create(data);
  qel::Dispatcher dispatcher(app, qel::build_command_registry());
  app->account->set_account("1001");
  auto joins = app->state.get<qel::join::JoinShared>();

  // A join waiting for a game that has written a fresh status.
  const fs::path game = data / "bench-game";
  fs::create_directories(game / "settings");
  const std::uint64_t now = qel::join::unix_time_s();
  std::ofstream(game / "settings/qel-download-join-status.json")
      << json{{"id", kId}, {"at", now}, {"state", "loading_map"}, {"stage", 3}}.dump();
  {
    std::lock_guard lock(joins->record_lock());
    (void)qel::save_join_diagnostic(data, json{{"schema", 1},
                                               {"owner", *qel::account_storage_key(*app->account)},
                                               {"id", kId},
                                               {"state", "waiting"},
                                               {"events", json::array()}});
  }
  qel::join::JoinState state;
  state.request_id = kId;
  state.game_root = game;
  state.request = json{{"gameLoginOnly", false}, {"host", "47.100.20.31"}, {"id", kId}, {"port", 30814}};
  state.deadline = now + 3600;
  joins->set_state(std::move(state));

  std::vector<double> t_status, t_ps;
  for (int r = 0; r < runs; ++r) {
    t_ps.push_back(seconds(list_processes));
    t_status.push_back(seconds([&] {
      bool ok = false;
      qel::Invocation inv;
      inv.command = "join_status";
      inv.args = {{"requestId", kId}};
      inv.resolver = qel::Resolver([&ok](qel::Result<json> outcome) { ok = outcome.ok(); });
      dispatcher.invoke(std::move(inv));  // synchronous: settled before invoke returns
      return ok;
    }));
  }
  const double s_status = median(t_status), s_ps = median(t_ps);
  std::printf(
      "join_status: %d runs, median   join_status %7.3f ms   ps -e (in process) %7.3f ms   %.2fx ps -e"
      " (target < 1x, %s)\n",
      runs, s_status * 1e3, s_ps * 1e3, s_status / s_ps, qel::bench::verdict(s_status < s_ps));
  (void)joins->take_state();
  fs::remove_all(game);
  app->runtime->shutdown();
  return 0;
}
