// Sends log_startup messages of 1 MB and 8 MB through the dispatcher and has sed write the
// same text to a file in the same run; prints both medians, their ratio (target: within
// 5x of sed) and the time per MB (linear: the same for both sizes).
//
//   qel-bench-log [--runs R] [--dir FOLDER]     (the data folder comes from XDG_CONFIG_HOME)
#include <sys/wait.h>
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
#include "main/dispatcher.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qel::bench::median;

namespace {

double seconds(const std::function<bool()>& work) { return qel::bench::seconds("qel-bench-log", work); }

bool run_sed(const fs::path& in, const fs::path& out) {
  return qel::bench::run_program({"sed", "-e", "s/\r/ /g", in.string()}, out.c_str()).ok;
}

// Log-like text: words, paths, identifiers, keys and digests, on lines of varied length.
std::string message_of(std::size_t bytes) {
  static const char* kPieces[] = {
      "renderer: boot ",
      "mods loaded from /home/player/mods/beamng_pack_v12.zip ",
      "west_coast_usa_night_2024 ",
      "token=abc123 ",
      "sk-Abc123_def ",
      "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 ",
      "请求完成，耗时 12ms ",
      "\n",
      "x9y8z7w6v5u4t3s2r1q0p9o8n7 ",
  };
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kPieces[(i * 7 + i / 3) % (sizeof kPieces / sizeof *kPieces)];
  out.resize(bytes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-log-" + std::to_string(::getpid()));
  }
  fs::create_directories(dir);

  auto app = qel::AppServices::create(qel::app_data_dir());
  qel::Dispatcher dispatcher(app, qel::build_command_registry());

  std::printf("log_startup: %d runs, median, beside sed writing the same text\n", runs);
  for (std::size_t mb : {1u, 8u}) {
    const std::string msg = message_of(mb * 1000000);
    const fs::path in = dir / "message.txt", out = dir / "sed-out.txt";
    std::ofstream(in, std::ios::binary) << msg;
    std::vector<double> t_log, t_sed;
    for (int r = 0; r < runs; ++r) {
      t_sed.push_back(seconds([&] { return run_sed(in, out); }));
      t_log.push_back(seconds([&] {
        // A synchronous command: settled before invoke returns.
        bool ok = false;
        qel::Invocation inv;
        inv.command = "log_startup";
        inv.args = {{"msg", msg}};
        inv.resolver = qel::Resolver([&ok](qel::Result<nlohmann::json> outcome) { ok = outcome.ok(); });
        dispatcher.invoke(std::move(inv));
        return ok;
      }));
    }
    const double s_log = median(t_log), s_sed = median(t_sed);
    std::printf("  %zu MB  log_startup %8.2f ms (%6.2f ms/MB)   sed %8.2f ms   %.2fx sed (target <= 5x)\n", mb,
                s_log * 1e3, s_log * 1e3 / mb, s_sed * 1e3, s_log / s_sed);
  }
  if (own_dir) fs::remove_all(dir);
  app->runtime->shutdown();
  return 0;
}
