// Saves a 32 MiB chat-history envelope over a stored 32 MiB one, and loads it back, each in a
// process of its own, beside `jq -c . | base64 | openssl enc -aes-256-ctr` of the same
// envelope. Prints the median time and the peak resident memory of each.
//
//   qel-bench-history [--runs R]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ai_history/history_store.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qel::bench::median;

namespace {

struct Run {
  double ms = 0;
  long peak_kib = 0;
};

// Runs argv as a child and measures it; a failed run ends the benchmark.
Run measure(const std::vector<std::string>& args) {
  const qel::bench::ProgramRun p = qel::bench::run_program(args);
  if (!p.ok) {
    std::cerr << "qel-bench-history: " << args[0] << " " << (args.size() > 1 ? args[1] : "") << " failed\n";
    std::exit(1);
  }
  return Run{p.seconds * 1000, p.peak_kib};
}

// An envelope of conversations whose compact JSON is just under `bytes`.
json make_envelope(std::size_t bytes, std::int64_t saved_at) {
  json e = {{"version", 1}, {"savedAt", saved_at}, {"sessions", json::array()}, {"trash", json::array()}};
  const std::string text(4000, 'a');
  std::size_t size = e.dump().size();
  for (int i = 0; size + 4200 < bytes; ++i) {
    json s = {{"id", "s" + std::to_string(i)}, {"title", "对话"}, {"messages", {{{"role", "user"}, {"content", text}}}}};
    size += s.dump().size() + 1;
    e["sessions"].push_back(std::move(s));
  }
  return e;
}

// The child side: one save of the envelope file, or one load, in a fresh process.
int child(const std::string& what, const fs::path& dir) {
  qel::AccountState account;
  account.set_account("10001");
  std::mutex lock;
  qel::HistoryEnv env{dir / "data", &account, &lock, dir / "user.key"};
  if (what == "save") {
    std::ifstream in(dir / "envelope.json", std::ios::binary);
    std::string text(fs::file_size(dir / "envelope.json"), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const json envelope = json::parse(text);
    text = std::string();
    auto saved = qel::ai_history_save(env, "10001", envelope);
    if (!saved) std::cerr << saved.error() << "\n";
    return saved ? 0 : 1;
  }
  auto loaded = qel::ai_history_load(env, "10001");
  if (!loaded || (*loaded)["envelope"].is_null()) return 1;
  // The answer leaves as text, like a command reply.
  return (*loaded).dump().empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);

  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-history-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string self = fs::canonical("/proc/self/exe").string();

  // The stored main file, then the envelope each timed save writes over it (same ids, so the
  // save also writes the backup).
  const std::size_t limit = qel::kHistoryEnvelopeLimit;
  {
    std::ofstream(dir / "envelope.json", std::ios::binary) << make_envelope(limit, 1).dump();
    measure({self, "--child", "save", dir.string()});
    std::ofstream(dir / "envelope.json", std::ios::binary) << make_envelope(limit, 2).dump();
  }
  const double mib = static_cast<double>(fs::file_size(dir / "envelope.json")) / 1048576.0;
  const std::string anchor_cmd = "jq -c . '" + (dir / "envelope.json").string() +
                                 "' | base64 | openssl enc -aes-256-ctr -K " + std::string(64, '1') + " -iv " +
                                 std::string(32, '2') + " > '" + (dir / "anchor.out").string() + "'";

  std::vector<double> t_anchor, t_save, t_load;
  long p_anchor = 0, p_save = 0, p_load = 0;
  for (int r = 0; r < runs; ++r) {
    Run a = measure({"sh", "-c", anchor_cmd});
    Run s = measure({self, "--child", "save", dir.string()});
    Run l = measure({self, "--child", "load", dir.string()});
    t_anchor.push_back(a.ms), t_save.push_back(s.ms), t_load.push_back(l.ms);
    p_anchor = std::max(p_anchor, a.peak_kib), p_save = std::max(p_save, s.peak_kib), p_load = std::max(p_load, l.peak_kib);
  }
  const double ma = median(t_anchor), ms = median(t_save), ml = median(t_load);
  std::printf("history: %.1f MiB envelope over a stored one of the same size, %d runs, median\n", mib, runs);
  std::printf("  jq|base64|openssl  %8.0f ms  peak %6.0f MiB\n", ma, p_anchor / 1024.0);
  std::printf("  ai_history_save    %8.0f ms  peak %6.0f MiB  (%.2fx time, %.2fx memory; target <= 2x)\n", ms,
              p_save / 1024.0, ms / ma, static_cast<double>(p_save) / p_anchor);
  std::printf("  ai_history_load    %8.0f ms  peak %6.0f MiB  (%.2fx time, %.2fx memory; target <= 2x)\n", ml,
              p_load / 1024.0, ml / ma, static_cast<double>(p_load) / p_anchor);
  fs::remove_all(dir);
  return 0;
}
