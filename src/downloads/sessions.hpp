#pragma once
// The table of running downloads and the per-target lock that keeps two downloads of the
// same file apart: inside the process by the table, across processes by an exclusively
// locked "{name}.part.lock" file beside the target.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_handle.hpp"
#include "platform/folder_handle.hpp"
#include "platform/result.hpp"
#include "platform/windows_names.hpp"

namespace qel {

inline constexpr const char* kDownloadBusySentence = "该文件的上一次下载尚未结束，请稍后重试";
inline constexpr const char* kHeldByOtherSentence = "文件正被其他下载站占用，请关闭其他下载站后重试";

class DownloadLockGuard;

// One mutex around key text -> cancel flag. Every running download owns two entries:
// "{url}|{file name}" and "target:{lower-cased canonical target}".
class DlSessions {
 public:
  // Sets the flag of a running download; false when no such key.
  bool cancel(const std::string& download_key);
  // Sets the flag of every running and announced download (an account switch: they were
  // asked for with the previous account's login). Each keeps its part for a resume.
  void cancel_all();
  // The flag, or true when the key is gone.
  bool is_cancelled(const std::string& download_key) const;
  bool contains(const std::string& key) const;
  // Every entry with its flag, for the folder switch, the join and the diagnostics export.
  std::vector<std::pair<std::string, bool>> entries() const;
  // Some download holds its lock; one asked to stop counts until it lets go of its target.
  bool any_running() const;

  // What a download was asked for beyond its key: a second call that asks for exactly this
  // again (the pages loaded again while it ran) may wait for the running one's result.
  struct Request {
    std::string folder;    // the download folder as used
    std::string name;      // `name` as sent
    std::string expected;  // the expected SHA-256, lower-cased; empty when none
    bool operator==(const Request&) const = default;
  };
  // The coming result of the running download with this key, when it was asked for exactly
  // as `request`; nothing for any other request (another folder, name or digest), which is
  // refused instead of being answered with another download's result.
  using Ending = std::shared_future<Result<nlohmann::json>>;
  std::optional<Ending> running_result(const std::string& download_key, const Request& request) const;
  void publish_result(const std::string& download_key, Request request, Ending ending);
  void retire_result(const std::string& download_key);

  // A download that has been called but has not taken its lock yet: cancel() finds it by
  // its key from the moment of the call, and it then starts cancelled. The ticket is
  // withdrawn when the call ends.
  std::uint64_t announce(const std::string& download_key);
  void withdraw(std::uint64_t ticket);

 private:
  struct Announced {
    std::string key;
    bool cancelled = false;
  };
  std::map<std::uint64_t, Announced> announced_;
  std::uint64_t next_ticket_ = 1;
  friend class DownloadLockGuard;
  friend Result<DownloadLockGuard> acquire_download_lock(DlSessions&, std::string, const std::filesystem::path&);
  mutable std::mutex mutex_;
  std::map<std::string, bool> map_;
  struct Running {
    Request request;
    Ending ending;
  };
  std::map<std::string, Running> endings_;
};

// Owns both table entries, the opened download folder and the locked ".part.lock" handle;
// releasing it (destructor or release()) removes the entries and closes the lock handle
// exactly once, on every way out. Every file of the download is reached from `folder()`.
class DownloadLockGuard {
 public:
  DownloadLockGuard(DownloadLockGuard&& other) noexcept;
  DownloadLockGuard& operator=(DownloadLockGuard&&) = delete;
  DownloadLockGuard(const DownloadLockGuard&) = delete;
  ~DownloadLockGuard() { release(); }

  const std::string& download_key() const { return download_key_; }
  const std::string& target_key() const { return target_key_; }
  std::uint64_t task() const { return task_; }
  const platform::FolderHandle& folder() const { return folder_; }
  bool cancelled() const;
  void release();

 private:
  friend Result<DownloadLockGuard> acquire_download_lock(DlSessions&, std::string, const std::filesystem::path&);
  DownloadLockGuard(std::string download_key, std::string target_key, DlSessions& table, platform::FolderHandle folder,
                    platform::FileHandle lock_file, std::uint64_t task);
  std::string download_key_;
  std::string target_key_;
  DlSessions* table_;
  platform::FolderHandle folder_;
  platform::FileHandle lock_file_;
  std::uint64_t task_;
  bool released_ = false;
};

// Opens the target's folder, then checks the table, try-locks the lock file and inserts both
// keys, all under the table's mutex; the lock attempt never waits.
Result<DownloadLockGuard> acquire_download_lock(DlSessions& table, std::string download_key,
                                                const std::filesystem::path& target);
inline void release_download_lock(DownloadLockGuard& guard) { guard.release(); }
inline bool is_download_cancelled(const DownloadLockGuard& guard) { return guard.cancelled(); }

// The process-wide task counter: the next number (starting at 1) for a successful lock.
std::uint64_t next_download_task();

// The last component of `name` read as a Windows path ("\" and "/" separate, "." skipped,
// a root or drive alone is no name); nothing for "", ".", ".." and invalid UTF-8, and with the
// Windows name rules nothing for a name Windows would not keep as it is (a device, a stream
// such as "a.zip:evil", a trailing dot or space).
std::optional<std::string> download_file_name(const std::string& name,
                                              bool windows_rules = platform::kWindowsNameRules);

// Unicode simple lower-casing of UTF-8 text (invalid sequences kept as they are).
std::string lower_utf8(const std::string& text);

}  // namespace qel
