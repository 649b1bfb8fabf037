// The digest behind hash_file (64 KiB reads, the grant checked before each) of one granted
// archive beside `openssl dgst -sha256` of the same file (one reader each), alternating runs
// from the page cache, and the median throughput of each with its ratio to the anchor.
//
//   qel-bench-ai-local [--mib M] [--runs R] [--dir FOLDER]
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

#include "ai_local/granted_digest.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;

namespace {

double seconds(const std::function<bool()>& work) { return qel::bench::seconds("qel-bench-ai-local", work); }

bool openssl_digest(const std::string& file) {
  return qel::bench::run_program({"openssl", "dgst", "-sha256", file}).ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int runs = 5;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-ai-local-" + std::to_string(::getpid()));
  }
  const fs::path root = dir / "game";
  fs::create_directories(root / "mods");
  const fs::path file = root / "mods" / "big.zip";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(m * 31 + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  qel::LocalOperationContext ctx(dir / "backups");
  auto status = qel::set_local_authorization(ctx, "1", true, {{"game", fs::canonical(root)}}, qel::LocalMode::Read);
  if (!status) return 1;
  const std::string grant = (*status)["grant"];
  const std::uint64_t generation = (*status)["generation"];
  auto digest = [&] {
    auto target =
        qel::resolve_in_root(qel::open_root_folder(fs::canonical(root)).value(), {{"mods", "big.zip"}}, false);
    return target && qel::hash_granted_file(ctx, *target, grant, generation).ok();
  };

  openssl_digest(file.string());  // one untimed pass: both read from the same warm page cache
  std::vector<double> t_sum, t_ours;
  for (int r = 0; r < runs; ++r) {
    t_sum.push_back(seconds([&] { return openssl_digest(file.string()); }));
    t_ours.push_back(seconds(digest));
  }
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  const double s_sum = qel::bench::median(t_sum), s_ours = qel::bench::median(t_ours);
  std::printf("ai_local hash_file: one %llu MiB archive from the page cache, %d runs, median throughput\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("    openssl dgst -sha256      %8.1f MB/s  (anchor)\n", mb / s_sum);
  std::printf("    hash_granted_file         %8.1f MB/s  (%.2fx openssl, target >= 0.9x, %s)\n", mb / s_ours,
              s_sum / s_ours, qel::bench::verdict(s_sum / s_ours >= 0.9));
  if (own_dir) fs::remove_all(dir);
  return 0;
}
