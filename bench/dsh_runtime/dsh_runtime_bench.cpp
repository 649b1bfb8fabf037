// The carried agent runtime as an assistant question meets it, with the medians beside their
// anchors:
//   - from dsh_run to the child's first dsh:event (the task's first model request), for the
//     first question of a start (the runtime files are proven by digest) and for later ones
//     (proven by identity), beside `node -e 0` started the same way (same sandbox flags, empty
//     environment, pipes), from start to exit. Target for later questions: at most 1.5x. The
//     spread (fastest and slowest run of each) shows how much a busy machine moved them.
//   - preparing the files: a first install beside `gzip -dc | openssl dgst -sha256` of the
//     carried image, and the check of a new start beside `openssl dgst -sha256` of both files.
//   - the peak memory the preparation adds to the process.
//
//   qel-bench-dsh-runtime [--runs R]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dsh_runtime/dsh_tasks.hpp"
#include "dsh_runtime/embedded_payloads.hpp"
#include "platform/child_process.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qel::bench::median_of;

namespace {

constexpr const char* kName = "qel-bench-dsh-runtime";
constexpr const char* kRequestId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

double seconds(const std::function<bool()>& work) { return qel::bench::seconds(kName, work); }

bool shell(const std::string& script) { return qel::bench::run_program({"/bin/sh", "-c", script}).ok; }

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One question from dsh_run to its first dsh:event; the task is then cancelled and ends.
double first_event(qel::DshTasks& tasks, qel::AccountState& account, const fs::path& dir,
                   const qel::DshPayloads& payloads, qel::DshFileChecks& checks) {
  qel::DshTaskEnv env;
  env.account = &account;
  env.prepare = [&] { return qel::prepare_dsh_runtime(dir, payloads, checks); };
  env.run_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  std::promise<Clock::time_point> seen;
  bool first = true;
  env.emit = [&](const json&) {
    if (first) {
      first = false;
      seen.set_value(Clock::now());
      tasks.cancel(kRequestId);
    }
    return true;
  };
  const json messages = json::array({{{"role", "user"}, {"content", "你好"}}});
  const auto t0 = Clock::now();
  auto outcome = tasks.run(env, kRequestId, messages, "read", "10001");
  if (first) {
    std::cerr << kName << ": the task ended before its first event: " << (outcome ? outcome->dump() : outcome.error())
              << "\n";
    std::exit(1);
  }
  return std::chrono::duration<double>(seen.get_future().get() - t0).count();
}

// `node -e 0` under the runner's flags, environment and pipes, from start to exit.
double node_e0(const qel::DshRuntimePaths& paths) {
  const auto folder = paths.runtime.parent_path();
  qel::platform::StartOptions options;
  options.argv = {paths.node.string(), "--permission", "--allow-fs-read=" + folder.string(), "-e", "0"};
  options.working_dir = folder;
  return seconds([&] {
    auto child = qel::platform::StartedChild::start(options);
    if (!child) return false;
    auto out = child->take_stdout();
    char buf[256];
    while (::read(out.fd(), buf, sizeof buf) > 0) {
    }
    child->kill_and_reap();
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-dsh-" + std::to_string(::getpid()));
  const auto payloads = qel::embedded_dsh_payloads();
  {
    std::ofstream(dir.string() + ".node.gz", std::ios::binary)
        .write(payloads.node_gzip.data(), static_cast<std::streamsize>(payloads.node_gzip.size()));
  }

  // Preparation, the first time with the peak memory it adds.
  const long rss_before = peak_rss_kib();
  const double install = median_of(runs, [&] {
    fs::remove_all(dir);
    qel::DshFileChecks fresh;
    return seconds([&] { return static_cast<bool>(qel::prepare_dsh_runtime(dir, payloads, fresh)); });
  });
  const long install_peak_mib = (peak_rss_kib() - rss_before) / 1024;
  const double install_anchor = median_of(runs, [&] {
    return seconds([&] { return shell("gzip -dc '" + dir.string() + ".node.gz' | openssl dgst -sha256 >/dev/null"); });
  });
  qel::DshFileChecks process_checks;
  auto paths = qel::prepare_dsh_runtime(dir, payloads, process_checks);
  if (!paths) {
    std::cerr << kName << ": " << paths.error() << "\n";
    return 1;
  }
  const double new_start = median_of(runs, [&] {
    qel::DshFileChecks fresh;
    return seconds([&] { return static_cast<bool>(qel::prepare_dsh_runtime(dir, payloads, fresh)); });
  });
  const double new_start_anchor = median_of(runs, [&] {
    return seconds([&] {
      return shell("openssl dgst -sha256 '" + paths->node.string() + "' '" + paths->runtime.string() + "' >/dev/null");
    });
  });
  const double proven = median_of(runs, [&] {
    return seconds([&] { return static_cast<bool>(qel::prepare_dsh_runtime(dir, payloads, process_checks)); });
  });

  // Questions: the first of a start, then later ones.
  qel::DshTasks tasks;
  qel::AccountState account;
  account.set_account("10001");
  const double first_question = median_of(runs, [&] {
    qel::DshFileChecks fresh;
    return first_event(tasks, account, dir, payloads, fresh);
  });
  // A later question and the anchor take turns, so that a busy machine weighs on both alike.
  std::vector<double> later_runs, anchor_runs;
  for (int i = 0; i < runs; ++i) {
    later_runs.push_back(first_event(tasks, account, dir, payloads, process_checks));
    anchor_runs.push_back(node_e0(*paths));
  }
  const double later_question = qel::bench::median(later_runs);
  const double anchor = qel::bench::median(anchor_runs);
  const auto [later_min, later_max] = std::minmax_element(later_runs.begin(), later_runs.end());
  const auto [anchor_min, anchor_max] = std::minmax_element(anchor_runs.begin(), anchor_runs.end());
  fs::remove_all(dir);
  fs::remove(dir.string() + ".node.gz");

  const double ratio = later_question / anchor;
  std::cout << "dsh runtime, median of " << runs << " runs\n";
  std::cout << "  dsh_run to first event, later question  " << later_question << " s   node -e 0 " << anchor
            << " s   ratio " << ratio << " (target <= 1.5" << (ratio <= 1.5 ? ", met)" : ", MISSED)") << "\n";
  std::cout << "    spread: later question " << *later_min << " to " << *later_max << " s, node -e 0 " << *anchor_min
            << " to " << *anchor_max << " s\n";
  std::cout << "  dsh_run to first event, first question  " << first_question << " s   ratio "
            << first_question / anchor << " (files proven by digest once per start)\n";
  std::cout << "  check of a new start  " << new_start << " s   openssl dgst -sha256 of both files " << new_start_anchor
            << " s   ratio " << new_start / new_start_anchor << "\n";
  std::cout << "  check of a proven runtime  " << proven << " s\n";
  std::cout << "  first install  " << install << " s   gzip -dc | openssl dgst -sha256 " << install_anchor
            << " s   ratio " << install / install_anchor << "   peak memory added " << install_peak_mib << " MiB\n";
  return 0;
}
