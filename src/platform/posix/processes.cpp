#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/os_error.hpp"

namespace qel::platform {

namespace {

// Whole content of a small /proc file; the errno of the failure otherwise.
std::optional<std::string> read_proc_file(const std::string& path, int& err) {
  err = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct StatLine {
  std::string comm;
  char state = '?';
  int ppid = 0;
  std::uint64_t flags = 0;
  std::uint64_t start_ticks = 0;
};

// The kernel's own threads (PF_KTHREAD): they run no program.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// "pid (comm) state ppid ... starttime ...": the name may hold blanks and parentheses, so
// the fields after it are counted from the last ')'.
std::optional<StatLine> parse_stat(const std::string& text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    char* end = nullptr;
    if (i == 3) {
      if (field.size() != 1) return std::nullopt;
      s.state = field[0];
    } else if (i == 4) {
      long v = std::strtol(field.c_str(), &end, 10);
      if (*end || v < 0) return std::nullopt;
      s.ppid = static_cast<int>(v);
    } else if (i == 9) {
      unsigned long long v = std::strtoull(field.c_str(), &end, 10);
      if (*end || field[0] == '-') return std::nullopt;
      s.flags = v;
    } else if (i == 22) {
      unsigned long long v = std::strtoull(field.c_str(), &end, 10);
      if (*end || field[0] == '-') return std::nullopt;
      s.start_ticks = v;
    }
  }
  return s;
}

bool process_gone(int err) { return err == ENOENT || err == ESRCH; }

// Nothing when the link cannot be read; `denied` then tells whether access was refused (the
// process is another user's) rather than the path itself unreadable.
std::optional<std::string> read_image_path(const std::string& dir, bool& denied) {
  denied = false;
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size());
    if (n < 0) {
      denied = errno == EACCES || errno == EPERM;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // A replaced or removed executable reads "path (deleted)".
  const std::string deleted = " (deleted)";
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0)
    buf.resize(buf.size() - deleted.size());
  if (buf.empty() || buf[0] != '/') return std::nullopt;
  return buf;
}

Result<std::uint64_t> boot_time_s() {
  int err = 0;
  auto text = read_proc_file("/proc/stat", err);
  if (!text) return fail("/proc/stat: " + os_error_text(err));
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    char* end = nullptr;
    unsigned long long v = std::strtoull(line.c_str() + 6, &end, 10);
    if (end != line.c_str() + 6) return static_cast<std::uint64_t>(v);
  }
  return fail("/proc/stat: no boot time");
}

// The first element of the command line of a program Wine runs; nothing when unreadable or
// empty.
std::optional<std::string> wine_program_of(const std::string& dir) {
  int err = 0;
  auto text = read_proc_file(dir + "/cmdline", err);
  if (!text) return std::nullopt;
  std::string first = text->substr(0, text->find('\0'));
  if (first.empty()) return std::nullopt;
  return first;
}

// Boot time plus start ticks on the FILETIME scale (100 ns units since 1601).
std::optional<std::uint64_t> start_filetime(std::uint64_t start_ticks) {
  auto boot = boot_time_s();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  constexpr std::uint64_t kPerSecond = 10000000ull, kUnixEpoch = 116444736000000000ull;
  const std::uint64_t since_boot = start_ticks * kPerSecond / static_cast<std::uint64_t>(ticks);
  return *boot * kPerSecond + since_boot + kUnixEpoch;
}

}  // namespace

ProcessWalk walk_processes() {
  ProcessTable table;
  auto boot = boot_time_s();
  if (!boot) return ProcessWalkFailure::snapshot_failed(boot.error());
  table.boot_time_s = *boot;
  const long tps = ::sysconf(_SC_CLK_TCK);
  if (tps <= 0) return ProcessWalkFailure::snapshot_failed("clock ticks per second unknown");
  table.ticks_per_second = static_cast<std::uint64_t>(tps);

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return ProcessWalkFailure::snapshot_failed("/proc: " + os_error_text(errno));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return ProcessWalkFailure::broken_off("/proc: " + os_error_text(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string proc_dir = "/proc/" + name;
    int err = 0;
    auto stat_text = read_proc_file(proc_dir + "/stat", err);
    if (!stat_text) {
      if (process_gone(err)) continue;
      return ProcessWalkFailure::broken_off(proc_dir + "/stat: " + os_error_text(err));
    }
    auto stat = parse_stat(*stat_text);
    if (!stat) return ProcessWalkFailure::broken_off(proc_dir + "/stat: unreadable");
    // Neither an ended process nor a kernel thread runs a program: nothing more is read of them
    // (a kernel thread has no executable to look at, which would also cost a second look).
    if (stat->state == 'Z' || stat->state == 'X' || (stat->flags & kKernelThreadFlag)) continue;
    ProcessRow row;
    row.pid = std::atoi(name.c_str());
    row.ppid = stat->ppid;
    row.start_ticks = stat->start_ticks;
    row.comm = stat->comm;
    bool denied = false;
    row.image_path = read_image_path(proc_dir, denied);
    row.image_path_unreadable = !row.image_path && !denied;
    if (row.image_path && is_wine_loader_name(image_base_name(*row.image_path))) {
      row.wine_program = wine_program_of(proc_dir);
      // Which Windows program runs cannot be told: its path is unreadable.
      if (!row.wine_program) {
        row.image_path.reset();
        row.image_path_unreadable = true;
      }
    }
    // Ended between the two reads: gone, not unreadable.
    if (!row.image_path && !read_proc_file(proc_dir + "/stat", err) && process_gone(err)) continue;
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::string image_base_name(std::string_view image_path) {
  const auto slash = image_path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? image_path : image_path.substr(slash + 1));
}

std::optional<std::uint64_t> process_start_ticks(int pid) {
  int err = 0;
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", err);
  if (!text) return std::nullopt;
  auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

ProcessStart process_start(int pid) {
  if (pid <= 0) return {};
  int err = 0;
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", err);
  if (!text) return {process_gone(err) ? ProcessLookup::Ended : ProcessLookup::Unreadable, 0};
  auto stat = parse_stat(*text);
  if (!stat) return {ProcessLookup::TimesUnreadable, 0};
  if (stat->state == 'Z' || stat->state == 'X') return {};
  auto started = start_filetime(stat->start_ticks);
  if (!started) return {ProcessLookup::TimesUnreadable, 0};
  return {ProcessLookup::Running, *started};
}

std::optional<std::uint64_t> start_filetime_of_unreaped(int pid) {
  if (pid <= 0) return std::nullopt;
  int err = 0;
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", err);
  if (!text) return std::nullopt;
  auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;
  return start_filetime(stat->start_ticks);
}

}  // namespace qel::platform
