// Prepares the carried agent runtime the way every agent task does and prints the medians
// beside their anchors: the reuse path (both files intact) beside `sha256sum` of the two
// files, and a first install beside `gzip -dc | sha256sum` of the carried image. Target:
// reuse at most 1.2x its anchor.
//
//   qel-bench-dsh-runtime [--runs R]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "dsh_runtime/embedded_payloads.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using qel::bench::median_of;

namespace {

double seconds(const std::function<bool()>& work) { return qel::bench::seconds("qel-bench-dsh-runtime", work); }

bool shell(const std::string& script) { return qel::bench::run_program({"/bin/sh", "-c", script}).ok; }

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

  const double install = median_of(runs, [&] {
    fs::remove_all(dir);
    return seconds([&] { return static_cast<bool>(qel::prepare_dsh_runtime(dir, payloads)); });
  });
  const double inflate_anchor =
      median_of(runs, [&] { return seconds([&] { return shell("gzip -dc '" + dir.string() + ".node.gz' | sha256sum"); }); });
  auto paths = qel::prepare_dsh_runtime(dir, payloads);
  if (!paths) {
    std::cerr << "qel-bench-dsh-runtime: " << paths.error() << "\n";
    return 1;
  }
  const double reuse = median_of(runs, [&] {
    return seconds([&] { return static_cast<bool>(qel::prepare_dsh_runtime(dir, payloads)); });
  });
  const double reuse_anchor = median_of(runs, [&] {
    return seconds([&] { return shell("sha256sum '" + paths->node.string() + "' '" + paths->runtime.string() + "'"); });
  });
  fs::remove_all(dir);
  fs::remove(dir.string() + ".node.gz");

  std::cout << "dsh runtime, median of " << runs << " runs\n";
  std::cout << "  reuse         " << reuse << " s   sha256sum of both files " << reuse_anchor << " s   ratio "
            << reuse / reuse_anchor << " (target <= 1.2)\n";
  std::cout << "  first install " << install << " s   gzip -dc | sha256sum " << inflate_anchor << " s   ratio "
            << install / inflate_anchor << "\n";
  return 0;
}
