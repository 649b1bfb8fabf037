// Hashes a set of large files with sha256_file and hash_files beside `openssl dgst -sha256`
// in the same run, one file after another and as overlapping calls (one hash_files call per
// file at once, beside one openssl process per file at once), and prints each throughput
// with its ratio to the anchor.
//
//   qel-bench-hash [--files N] [--mib M] [--runs R] [--dir FOLDER]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "downloads/local_mods.hpp"
#include "downloads/file_digest.hpp"

#include "bench_support.hpp"

using qel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(const std::function<bool()>& work) { return qel::bench::seconds("qel-bench-hash", work); }

std::vector<std::string> openssl_argv(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

// One openssl process over every file.
bool openssl_one(const std::vector<std::string>& files) { return qel::bench::run_program(openssl_argv(files)).ok; }

// One openssl process per file, all at once.
bool openssl_parallel(const std::vector<std::string>& files) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const auto& f : files) pids.push_back(qel::bench::start_program(openssl_argv({f})));
  bool ok = true;
  for (pid_t p : pids) ok = qel::bench::finish_program(p, t0).ok && ok;
  return ok;
}

// One hash_files call per file, all at once, as overlapping page calls run.
bool hash_files_parallel(const std::vector<std::string>& files) {
  std::vector<std::future<bool>> calls;
  for (const auto& f : files) {
    calls.push_back(std::async(std::launch::async, [f] { return qel::hash_files({f}).ok(); }));
  }
  bool ok = true;
  for (auto& c : calls) ok = c.get() && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 4;
  std::uint64_t mib = 256;
  int runs = 5;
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
  openssl_one(files);

  // Alternating runs, so a busy moment of the machine falls on every method alike.
  std::vector<double> t_ssl, t_file, t_batch, t_ssl_par, t_par;
  for (int r = 0; r < runs; ++r) {
    t_ssl.push_back(seconds([&] { return openssl_one(files); }));
    t_file.push_back(seconds([&] {
      for (const auto& f : files) {
        if (!qel::sha256_file(f).ok()) return false;
      }
      return true;
    }));
    t_batch.push_back(seconds([&] { return qel::hash_files(files).ok(); }));
    t_ssl_par.push_back(seconds([&] { return openssl_parallel(files); }));
    t_par.push_back(seconds([&] { return hash_files_parallel(files); }));
  }
  const double s_ssl = median(t_ssl), s_file = median(t_file), s_batch = median(t_batch);
  const double s_ssl_par = median(t_ssl_par), s_par = median(t_par);
  std::printf("hash: %d files x %llu MiB from the page cache, %d runs, median throughput (%ld CPUs online)\n", count,
              static_cast<unsigned long long>(mib), runs, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  one after another\n");
  std::printf("    openssl dgst -sha256      %8.1f MB/s  (anchor)\n", total_mb / s_ssl);
  std::printf("    sha256_file               %8.1f MB/s  (%.2fx openssl, target >= 0.95x, %s)\n", total_mb / s_file,
              s_ssl / s_file, qel::bench::verdict(s_ssl / s_file >= 0.95));
  std::printf("    hash_files                %8.1f MB/s  (%.2fx openssl, target >= 0.95x, %s)\n", total_mb / s_batch,
              s_ssl / s_batch, qel::bench::verdict(s_ssl / s_batch >= 0.95));
  std::printf("  %d at once\n", count);
  std::printf("    %d x openssl dgst -sha256  %8.1f MB/s  (anchor)\n", count, total_mb / s_ssl_par);
  std::printf("    %d x hash_files            %8.1f MB/s  (%.2fx parallel openssl, target >= 0.9x, %s)\n", count,
              total_mb / s_par, s_ssl_par / s_par, qel::bench::verdict(s_ssl_par / s_par >= 0.9));

  if (own_dir) fs::remove_all(dir);
  return 0;
}
