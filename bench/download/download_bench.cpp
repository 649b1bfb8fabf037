// Downloads one large mod from the fake site's plain download route over loopback TLS, in
// alternating rounds, three ways:
//   curl alone (`curl -o`),
//   dl_file (digest verified as the bytes arrive, part synced and moved),
//   dl_file as the page starts it, plus the page's check of the finished file (the digest
//   dl_file answers with; hash_files only when the answer names none);
// and prints the medians with their ratios and the engine's peak resident memory. Written
// data is flushed to the disk before every timed run, so each starts alike. (The engine beside
// the by-hand chain curl, openssl, sync, mv is timed through the page host's request path:
// request-bench.mjs here.)
//
//   qel-bench-download [--build BUILD_DIR] [--mib 512] [--runs 5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_helpers.hpp"
#include "downloads/engine.hpp"
#include "downloads/local_mods.hpp"

#include "bench_support.hpp"

using qel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Child = qel::bench::ProgramRun;

// Runs argv to its end, its output thrown away; wall time and the child's peak memory.
Child run(const std::vector<std::string>& argv) { return qel::bench::run_program(argv); }

// The engine alone in this process, so its peak memory is measured by itself. With "page",
// the page's check follows as the page does it.
int engine_child(char** argv) {
  const bool page = std::string(argv[1]) == "--page-child";
  qel::DlSessions sessions;
  qel::DownloadEnv env;
  env.client_base.connect_to.push_back(argv[6]);
  env.client_base.ca_file = argv[7];
  const std::string expected = argv[5];
  auto r = qel::dl_file({argv[2], std::string(argv[3]), argv[4], expected}, sessions, env);
  if (!r.ok()) {
    std::cerr << "engine: " << r.error() << "\n";
    return 1;
  }
  if (!(*r)["ok"].get<bool>()) {
    std::cerr << "engine: " << r->dump() << "\n";
    return 1;
  }
  if (!page) return 0;
  if (r->value("sha256", "") == expected && (*r)["size"].is_number() && (*r)["mtime"].is_number()) return 0;
  auto hashed = qel::hash_files({(*r)["path"].get<std::string>()});
  return hashed.ok() && (*hashed)[0]["sha256"] == expected ? 0 : 1;
}

// Every file system's dirty data goes to the disk now, not during the next run.
void settle_disk() { ::sync(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && (std::string(argv[1]) == "--engine-child" || std::string(argv[1]) == "--page-child")) {
    return engine_child(argv);
  }

  std::string build;
  if (const char* b = std::getenv("QEL_BINARY_DIR")) build = b;
  std::uint64_t mib = 512;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--build") build = argv[i + 1];
    else if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (build.empty()) build = fs::path(argv[0]).parent_path().parent_path().parent_path().string();
  const std::string site_program = build + "/tools/fake-site/qel-fake-site";

  // Start the fake site with the benchmark file in its catalogue and read its ready line.
  int out[2];
  if (::pipe(out) != 0) return 1;
  const std::string mib_text = std::to_string(mib);
  const pid_t site = ::fork();
  if (site == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(site_program.c_str(), site_program.c_str(), "--listen", "127.0.0.1:0", "--bench-mib", mib_text.c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 300000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  nlohmann::json mod;
  if (ready.is_object() && ready["mods"].is_array()) {
    for (const auto& m : ready["mods"]) {
      if (m.value("name", "") == "qel_bench.zip") mod = m;
    }
  }
  if (!mod.is_object()) {
    std::cerr << "qel-bench-download: the fake site did not start (" << site_program << ")\n";
    ::kill(site, SIGTERM);
    return 1;
  }
  const std::string host = ready["host"];
  const std::string port = std::to_string(ready["port"].get<int>());
  const std::string ca = ready["ca"];
  const std::string url = mod["url"];
  const std::string digest = mod["sha256"];
  const std::uint64_t bytes = mod["size"];
  const std::string route = host + ":443:127.0.0.1:" + port;

  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-download-" + std::to_string(::getpid()));
  for (const char* sub : {"curl", "engine", "page"}) fs::create_directories(dir / sub);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string curl_file = (dir / "curl" / "qel_bench.zip").string();

  std::vector<double> t_curl, t_engine, t_page;
  long peak_kib = 0;
  auto failed = [&](const char* what, int r) {
    std::cerr << "qel-bench-download: run " << r << " failed (" << what << ")\n";
    ::kill(site, SIGTERM);
    ::waitpid(site, nullptr, 0);
    fs::remove_all(dir);
    return 1;
  };
  for (int r = 0; r < runs; ++r) {
    for (const char* sub : {"curl", "engine", "page"}) {
      fs::remove_all(dir / sub);
      fs::create_directories(dir / sub);
    }
    settle_disk();
    Child c = run({"curl", "-sS", "--fail", "-o", curl_file, "--cacert", ca, "--connect-to", route, url});
    if (!c.ok) return failed("curl", r);
    settle_disk();
    Child e = run({self, "--engine-child", url, (dir / "engine").string(), "qel_bench.zip", digest, route, ca});
    if (!e.ok) return failed("dl_file", r);
    settle_disk();
    Child p = run({self, "--page-child", url, (dir / "page").string(), "qel_bench.zip", digest, route, ca});
    if (!p.ok) return failed("dl_file and the page's check", r);
    t_curl.push_back(c.seconds);
    t_engine.push_back(e.seconds);
    t_page.push_back(p.seconds);
    peak_kib = std::max(peak_kib, e.peak_kib);
  }
  ::kill(site, SIGTERM);
  ::waitpid(site, nullptr, 0);
  fs::remove_all(dir);

  const double mc = median(t_curl), me = median(t_engine), mp = median(t_page);
  const auto rate = [&](double s) { return static_cast<double>(bytes) / 1e6 / s; };
  std::printf(
      "download: %llu MiB from the plain download route over loopback TLS, %d alternating runs, "
      "median wall time\n",
      static_cast<unsigned long long>(mib), runs);
  std::printf("  curl -o file                        %7.3f s  (%7.1f MB/s)  anchor\n", mc, rate(mc));
  using qel::bench::verdict;
  std::printf("  dl_file (verify+move)               %7.3f s  (%7.1f MB/s)  %.2fx curl (target <= 1.9x, %s)\n", me,
              rate(me), me / mc, verdict(me / mc <= 1.9));
  std::printf("  dl_file + the page's check          %7.3f s  (%7.1f MB/s)  %.2fx curl (target <= 2.0x, %s)\n", mp,
              rate(mp), mp / mc, verdict(mp / mc <= 2.0));
  std::printf("  dl_file peak resident memory %.1f MiB (target < 64 MiB, %s)\n", static_cast<double>(peak_kib) / 1024.0,
              verdict(peak_kib < 64 * 1024));
  return 0;
}
