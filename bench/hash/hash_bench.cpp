// Hashes a set of large files with sha256_file, with hash_files and with sha256sum in the
// same run, and prints each one's throughput and the ratio to sha256sum.
//
//   qel-bench-hash [--files N] [--mib M] [--runs R] [--dir FOLDER]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "downloads/local_mods.hpp"
#include "downloads/support.hpp"

#include "bench_support.hpp"

using qel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(const std::function<bool()>& work) {
  const auto t0 = Clock::now();
  if (!work()) {
    std::cerr << "qel-bench-hash: a run failed\n";
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool run_sha256sum(const std::vector<std::string>& files) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string prog = "sha256sum";
    argv.push_back(prog.data());
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::execvp("sha256sum", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 4;
  std::uint64_t mib = 256;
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
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qel-bench-hash-" + std::to_string(::getpid()));
  }
  fs::create_directories(dir);

  std::vector<std::string> files;
  std::vector<char> block(1 << 20);
  for (int f = 0; f < count; ++f) {
    const fs::path p = dir / ("file" + std::to_string(f) + ".bin");
    files.push_back(p.string());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(m * 31 + i + f);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const double total_mb = static_cast<double>(mib) * count * 1048576.0 / 1e6;

  // One untimed pass so every method reads from the same warm page cache.
  run_sha256sum(files);

  std::vector<double> t_sum, t_file, t_batch;
  for (int r = 0; r < runs; ++r) {
    t_sum.push_back(seconds([&] { return run_sha256sum(files); }));
    t_file.push_back(seconds([&] {
      for (const auto& f : files) {
        if (!qel::sha256_file(f).ok()) return false;
      }
      return true;
    }));
    t_batch.push_back(seconds([&] { return qel::hash_files(files).ok(); }));
  }
  const double s_sum = median(t_sum), s_file = median(t_file), s_batch = median(t_batch);
  std::printf("hash: %d files x %llu MiB, %d runs, median throughput\n", count,
              static_cast<unsigned long long>(mib), runs);
  std::printf("  sha256sum      %8.1f MB/s\n", total_mb / s_sum);
  std::printf("  sha256_file    %8.1f MB/s  (%.2fx sha256sum, target >= 0.9x)\n", total_mb / s_file,
              s_sum / s_file);
  std::printf("  hash_files     %8.1f MB/s  (%.2fx sha256sum, target >= 0.9x)\n", total_mb / s_batch,
              s_sum / s_batch);

  if (own_dir) fs::remove_all(dir);
  return 0;
}
