// Saves a chat history of 1,000 conversations over a stored one of the same size, and loads
// it back, each in a process of its own, beside Python's json writing and reading the same
// envelope in a process of its own (the save: parse the envelope, write it; the load: read
// it, write it out as text). Prints the median time and the peak resident memory of each.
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

// An envelope of `count` conversations of six messages each, Chinese and English mixed.
json make_envelope(int count, std::int64_t saved_at) {
  json e = {{"version", 1}, {"savedAt", saved_at}, {"sessions", json::array()}, {"trash", json::array()}};
  const std::string question = "我的模组 pack_v12.zip 进服时校验失败，日志里写着 hash mismatch，怎么办？";
  const std::string answer = std::string("先在下载页重新下载这个模组，然后再试一次进服。") +
                             std::string(3000, 'a') + "\n```\nmods/pack_v12.zip\n```\n";
  for (int i = 0; i < count; ++i) {
    json messages = json::array();
    for (int m = 0; m < 6; ++m)
      messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", m % 2 ? answer : question},
                          {"at", saved_at * 1000 + i * 10 + m}});
    e["sessions"].push_back(
        {{"id", "s" + std::to_string(i)}, {"title", "对话 " + std::to_string(i)}, {"messages", std::move(messages)}});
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
  constexpr int kConversations = 1000;
  {
    std::ofstream(dir / "envelope.json", std::ios::binary) << make_envelope(kConversations, 1).dump();
    measure({self, "--child", "save", dir.string()});
    std::ofstream(dir / "envelope.json", std::ios::binary) << make_envelope(kConversations, 2).dump();
  }
  const double mib = static_cast<double>(fs::file_size(dir / "envelope.json")) / 1048576.0;
  const std::string in = (dir / "envelope.json").string(), out = (dir / "python.json").string();
  const std::string py_save = "import json,sys\ne=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                              "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(e,ensure_ascii=False,"
                              "separators=(',',':')))\n";
  const std::string py_load = "import json,sys\ne=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                              "sys.stdout.write(json.dumps(e,ensure_ascii=False))\n";

  std::vector<double> t_py_save, t_py_load, t_save, t_load;
  long p_py_save = 0, p_py_load = 0, p_save = 0, p_load = 0;
  for (int r = 0; r < runs; ++r) {
    Run a = measure({"python3", "-c", py_save, in, out});
    Run b = measure({"python3", "-c", py_load, out});
    Run s = measure({self, "--child", "save", dir.string()});
    Run l = measure({self, "--child", "load", dir.string()});
    t_py_save.push_back(a.ms), t_py_load.push_back(b.ms), t_save.push_back(s.ms), t_load.push_back(l.ms);
    p_py_save = std::max(p_py_save, a.peak_kib), p_py_load = std::max(p_py_load, b.peak_kib);
    p_save = std::max(p_save, s.peak_kib), p_load = std::max(p_load, l.peak_kib);
  }
  const double mps = median(t_py_save), mpl = median(t_py_load), ms = median(t_save), ml = median(t_load);
  using qel::bench::verdict;
  std::printf("history: %d conversations (%.1f MiB of JSON) over a stored one of the same size, %d runs, median\n",
              kConversations, mib, runs);
  std::printf("  python json write  %8.0f ms  peak %6.0f MiB\n", mps, p_py_save / 1024.0);
  std::printf("  ai_history_save    %8.0f ms  peak %6.0f MiB  (%.2fx time, target <= 2x, %s; %.2fx memory)\n", ms,
              p_save / 1024.0, ms / mps, verdict(ms / mps <= 2), static_cast<double>(p_save) / p_py_save);
  std::printf("  python json read   %8.0f ms  peak %6.0f MiB\n", mpl, p_py_load / 1024.0);
  std::printf("  ai_history_load    %8.0f ms  peak %6.0f MiB  (%.2fx time, target <= 2x, %s; %.2fx memory)\n", ml,
              p_load / 1024.0, ml / mpl, verdict(ml / mpl <= 2), static_cast<double>(p_load) / p_py_load);
  fs::remove_all(dir);
  return 0;
}
