// Downloads one large file from the fake site over loopback TLS with dl_file (digest
// verified, part synced and moved) and with curl writing to a file, alternating, several
// times; prints both medians, the ratio and the engine's peak resident memory.
//
//   qel-bench-download [--build BUILD_DIR] [--mib 512] [--runs 5]
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "bench_support.hpp"

using qel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// Runs argv to its end; wall time and the child's peak resident memory.
Child run(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Child c;
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  c.max_rss_kib = usage.ru_maxrss;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

// The engine alone in this process, so its peak memory is measured by itself.
int engine_child(char** argv) {
  qel::DlSessions sessions;
  qel::DownloadEnv env;
  env.client_base.connect_to.push_back(argv[5]);
  env.client_base.ca_file = argv[6];
  auto r = qel::dl_file({argv[2], std::string(argv[3]), "bench.bin", std::string(argv[4])}, sessions, env);
  if (!r.ok()) {
    std::cerr << "engine: " << r.error() << "\n";
    return 1;
  }
  if (!(*r)["ok"].get<bool>()) {
    std::cerr << "engine: " << r->dump() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--engine-child") return engine_child(argv);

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

  // Start the fake site and read its ready line.
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t site = ::fork();
  if (site == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(site_program.c_str(), site_program.c_str(), "--listen", "127.0.0.1:0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (!ready.is_object()) {
    std::cerr << "qel-bench-download: the fake site did not start (" << site_program << ")\n";
    ::kill(site, SIGTERM);
    return 1;
  }
  const std::string host = ready["host"];
  const std::string port = std::to_string(ready["port"].get<int>());
  const std::string ca = ready["ca"];
  const std::uint64_t bytes = mib * 1048576;
  const std::string url = "https://" + host + "/__test/bytes?n=" + std::to_string(bytes);

  // The body is `bytes` times "x".
  qel::Sha256 sha;
  const std::string block(1 << 20, 'x');
  for (std::uint64_t i = 0; i < mib; ++i) sha.update(block);
  const std::string digest = sha.hex_digest();

  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(dir / "engine");
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<double> t_curl, t_engine;
  long peak_kib = 0;
  for (int r = 0; r < runs; ++r) {
    fs::remove(dir / "curl.bin");
    fs::remove(dir / "engine" / "bench.bin");
    Child c = run({"curl", "-sS", "--fail", "-o", (dir / "curl.bin").string(), "--cacert", ca, "--connect-to",
                   host + ":443:127.0.0.1:" + port, url});
    Child e = run({self, "--engine-child", url, (dir / "engine").string(), digest,
                   host + ":443:127.0.0.1:" + port, ca});
    if (!c.ok || !e.ok) {
      std::cerr << "qel-bench-download: run " << r << " failed (curl " << c.ok << ", engine " << e.ok << ")\n";
      ::kill(site, SIGTERM);
      ::waitpid(site, nullptr, 0);
      fs::remove_all(dir);
      return 1;
    }
    t_curl.push_back(c.seconds);
    t_engine.push_back(e.seconds);
    peak_kib = std::max(peak_kib, e.max_rss_kib);
  }
  ::kill(site, SIGTERM);
  ::waitpid(site, nullptr, 0);
  fs::remove_all(dir);

  const double mc = median(t_curl), me = median(t_engine);
  std::printf("download: %llu MiB over loopback TLS, %d runs, median wall time\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  curl -o file          %7.3f s  (%7.1f MB/s)\n", mc, static_cast<double>(bytes) / 1e6 / mc);
  std::printf("  dl_file (verify+move) %7.3f s  (%7.1f MB/s)  ratio %.2fx curl (target <= 1.3x)\n", me,
              static_cast<double>(bytes) / 1e6 / me, me / mc);
  std::printf("  dl_file peak resident memory %.1f MiB (target < 64 MiB)\n", static_cast<double>(peak_kib) / 1024.0);
  return 0;
}
