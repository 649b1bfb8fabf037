// Verifies a set of mod archives as a join does, with one worker, with two and from the cache
// of proven files, and times `openssl dgst -sha256` over the same files alone and as two in
// parallel (xargs -P2): each worker count beside the anchor with the same parallelism, all in
// the same run. Prints medians, the ratios against the targets, and the worker count the rule
// chooses for the folder.
//
//   qel-bench-join-verify [--files N] [--mib M] [--runs R] [--dir FOLDER]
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

#include "bench_support.hpp"
#include "core/file_helpers.hpp"
#include "join/mod_verification.hpp"

using qel::bench::median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(const std::function<bool()>& work) { return qel::bench::seconds("qel-bench-join-verify", work); }

bool run(const std::vector<std::string>& argv) { return qel::bench::run_program(argv).ok; }

}  // namespace

int main(int argc, char** argv) {
  int count = 16;
  std::uint64_t mib = 64;
  int runs = 3;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") count = std::atoi(argv[i + 1]);
    else if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-join-verify-" + std::to_string(::getpid()));
  }
  fs::create_directories(dir);

  std::vector<qel::join::ModFile> mods;
  std::vector<std::string> paths;
  std::vector<char> block(1 << 20);
  for (int f = 0; f < count; ++f) {
    const std::string name = "mod" + std::to_string(f) + ".zip";
    qel::Sha256 sha;
    {
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      for (std::uint64_t m = 0; m < mib; ++m) {
        for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(m * 31 + i + f);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        sha.update(std::string_view(block.data(), block.size()));
      }
    }
    mods.push_back({name, mib << 20, sha.hex_digest(), std::nullopt, std::nullopt});
    paths.push_back((dir / name).string());
  }
  const double total_mb = static_cast<double>(mib) * count * 1048576.0 / 1e6;
  std::vector<std::string> single{"openssl", "dgst", "-sha256"};
  single.insert(single.end(), paths.begin(), paths.end());
  // xargs reads its arguments from standard input.
  auto run_pair = [&] {
    const std::string list = dir.string() + "/files.txt";
    {
      std::ofstream out(list);
      for (const auto& p : paths) out << p << "\n";
    }
    return run({"sh", "-c",
                "xargs -P2 -n " + std::to_string((count + 1) / 2) + " openssl dgst -sha256 < \"$0\" >/dev/null", list});
  };

  // One untimed pass so every method reads from the same warm page cache.
  run(single);

  auto verify = [&](int workers, qel::join::VerifiedFileCache& cache) {
    qel::join::VerifyEnv env;
    env.cache = &cache;
    env.choose_workers = [workers](const fs::path&, const std::vector<qel::join::ModFile>&) { return workers; };
    auto r = qel::join::verify_mod_files(dir, mods, "1:1", "bench", env);
    if (!r) return false;
    for (bool m : r->matched)
      if (!m) return false;
    return true;
  };
  std::vector<double> t_single, t_pair, t_one, t_two, t_cached;
  for (int r = 0; r < runs; ++r) {
    t_single.push_back(seconds([&] { return run(single); }));
    t_pair.push_back(seconds(run_pair));
    qel::join::VerifiedFileCache one_cache, two_cache;
    t_one.push_back(seconds([&] { return verify(1, one_cache); }));
    t_two.push_back(seconds([&] { return verify(2, two_cache); }));
    t_cached.push_back(seconds([&] { return verify(2, two_cache); }));
  }
  const double s_single = median(t_single), s_pair = median(t_pair), s_one = median(t_one), s_two = median(t_two),
               s_cached = median(t_cached);
  std::printf("join verification: %d files x %llu MiB, %d runs, median times\n", count,
              static_cast<unsigned long long>(mib), runs);
  using qel::bench::verdict;
  std::printf("  openssl dgst -sha256             %8.3f s  %8.1f MB/s\n", s_single, total_mb / s_single);
  std::printf("  openssl dgst -sha256 x2 (xargs)  %8.3f s  %8.1f MB/s\n", s_pair, total_mb / s_pair);
  std::printf("  one worker, cold     %8.3f s  %.2fx openssl     (target <= 1.2x, %s)\n", s_one, s_one / s_single,
              verdict(s_one / s_single <= 1.2));
  std::printf("  two workers, cold    %8.3f s  %.2fx openssl x2  (target <= 1.2x, %s)\n", s_two, s_two / s_pair,
              verdict(s_two / s_pair <= 1.2));
  std::printf("  cached pass          %8.1f ms (target < 50 ms, %s)\n", s_cached * 1000, verdict(s_cached < 0.05));
  std::printf("  the rule gives this folder %d worker(s)\n", qel::join::choose_verification_workers(dir, mods));
  if (own_dir) fs::remove_all(dir);
  return 0;
}
