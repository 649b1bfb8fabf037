#pragma once
// What every benchmark here shares: timing a run, running an anchor program, the median.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace qel::bench {

// How a figure stands against its target, said on the figure's line.
inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median of `runs` calls, each giving its own figure.
inline double median_of(int runs, const std::function<double()>& one) {
  std::vector<double> figures;
  for (int i = 0; i < runs; ++i) figures.push_back(one());
  return median(figures);
}

// Wall seconds of one run; a failed run ends the benchmark, since its figures would mean nothing.
inline double seconds(const char* bench, const std::function<bool()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!work()) {
    std::cerr << bench << ": a run failed\n";
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Starts an anchor program (argv[0] searched in PATH) with its standard output sent to `out`.
inline pid_t start_program(const std::vector<std::string>& argv, const char* out = "/dev/null") {
  std::fflush(stdout);  // the child must not print our buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

struct ProgramRun {
  double seconds = 0;
  long peak_kib = 0;  // the child's own peak resident memory
  bool ok = false;    // exited with 0
};

// Waits for a started program.
inline ProgramRun finish_program(pid_t pid, std::chrono::steady_clock::time_point started) {
  ProgramRun r;
  int status = 0;
  struct rusage usage {};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.peak_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Runs an anchor program to its end.
inline ProgramRun run_program(const std::vector<std::string>& argv, const char* out = "/dev/null") {
  const auto t0 = std::chrono::steady_clock::now();
  return finish_program(start_program(argv, out), t0);
}

}  // namespace qel::bench
