#pragma once
// Other processes of the system: a full walk of the process list that reports its own
// failures (an incomplete list proves nothing), and single-process queries.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::platform {

struct ProcessRow {
  int pid = 0;
  int ppid = 0;
  // Start time in clock ticks after boot (/proc/<pid>/stat field 22); on Windows the
  // creation time in 100 ns units since 1601, which the table's boot time and tick rate
  // turn into Unix seconds all the same.
  std::uint64_t start_ticks = 0;
  // The process's name as the process list gives it without opening the process: on Linux
  // the kernel's command name, cut at 15 bytes; on Windows the executable's whole file name.
  std::string comm;
  // Full path of the running executable (/proc/<pid>/exe, " (deleted)" removed; on Windows
  // what the process reports once opened); nothing when the link cannot be read (another
  // user's process, a kernel thread) or the process cannot be opened (an elevated one).
  std::optional<std::string> image_path;
  // For a Windows program that Wine runs (the image is Wine's loader): the program's own path
  // as Wine reports it, the first element of the command line (for example
  // "C:\\Games\\BeamNG.drive.x64.exe"); Wine also names the process after it. When that
  // cannot be read, `image_path` is left empty too: what runs cannot be checked.
  std::optional<std::string> wine_program;
  // Why `image_path` is missing: false when the process could not be opened (another user's or
  // an elevated one: running with the same rights might read it), true when it was opened and
  // its path still could not be read.
  bool image_path_unreadable = false;
};

// The program a row runs, for recognising it by name: the file name of `wine_program` (cut at
// "\\" or "/") for a Wine-run program, else the base name of `image_path`; empty when unknown.
std::string program_name(const ProcessRow& row);
// Its path as reported: `wine_program`, else `image_path`; empty when unknown.
std::string program_path(const ProcessRow& row);
// Whether an image base name is one of Wine's loaders ("wine", "wine64", "wine-preloader",
// "wine64-preloader").
bool is_wine_loader_name(std::string_view image_name);

struct ProcessTable {
  std::vector<ProcessRow> rows;   // in the order the system lists them
  std::uint64_t boot_time_s = 0;  // Unix seconds of the boot (btime)
  std::uint64_t ticks_per_second = 100;
  // How many bytes of a program's file name `comm` keeps: Linux cuts command names at 15;
  // 0 where it holds the whole name (Windows).
  std::size_t comm_bytes = 15;

  // The `comm` a program with this file name has in this table.
  std::string_view comm_of(std::string_view file_name) const {
    return comm_bytes ? file_name.substr(0, comm_bytes) : file_name;
  }

  // Unix seconds at which a process with these start ticks began.
  std::uint64_t started_unix_s(std::uint64_t start_ticks) const {
    return boot_time_s + start_ticks / (ticks_per_second ? ticks_per_second : 1);
  }
};

// Why a walk gave no list: no list could be taken at all (Windows: no snapshot; Linux: /proc
// or the clock could not be read), or the walk broke off part way, so what it saw is not the
// whole list. `text` reads "message (os error N)".
struct ProcessWalkFailure {
  bool no_snapshot = false;
  std::string text;

  static ProcessWalkFailure snapshot_failed(std::string text) { return {true, std::move(text)}; }
  static ProcessWalkFailure broken_off(std::string text) { return {false, std::move(text)}; }
};
using ProcessWalk = Result<ProcessTable, ProcessWalkFailure>;

// Every live process (ended ones that wait to be reaped are left out: they run no program).
// Fails when the list cannot be read to its end.
ProcessWalk walk_processes();
// What walks the process list; tests pass a scripted table.
using ProcessWalker = std::function<ProcessWalk()>;

// The name a row of this table is recognised by: its listed name where that is whole
// (Windows), else program_name(row).
std::string program_name(const ProcessTable& table, const ProcessRow& row);

// Base name of an image path ("/opt/x/App.exe" → "App.exe").
std::string image_base_name(std::string_view image_path);

// Start time in clock ticks after boot (/proc/<pid>/stat field 22); nothing when gone.
std::optional<std::uint64_t> process_start_ticks(int pid);
bool process_alive(int pid);

// What the system says about one process. A process that has ended and waits to be reaped
// (a zombie) runs nothing: Ended, like one that is gone.
enum class ProcessLookup { Running, Ended, Unreadable, TimesUnreadable };
struct ProcessStart {
  ProcessLookup lookup = ProcessLookup::Ended;
  // Creation time on the Windows FILETIME scale (100 ns units since 1601):
  // (boot time + start ticks / ticks per second) * 10^7 + 116,444,736,000,000,000.
  std::uint64_t started_filetime = 0;
};
ProcessStart process_start(int pid);

// Creation time on the same scale of a child of this process that has not been reaped yet,
// ended or not (its id cannot name another process before it is reaped); nothing when the
// system cannot tell.
std::optional<std::uint64_t> start_filetime_of_unreaped(int pid);

}  // namespace qel::platform
