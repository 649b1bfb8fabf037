/*
 * Keeps two downloads from writing the same target and carries cancel requests to the ones under
 * way. acquire_download_lock opens the target's folder, checks the table, try-locks a file and
 * inserts two keys; the guard it returns takes them out again on release. A caller can announce a
 * key before it asks for the lock, so a cancel that lands in between is still found when the lock
 * is taken. The maps and the ticket counter share one non-recursive mutex, so nothing here may
 * call a locking method while holding it. The helpers at the end derive a file name and fold text
 * for the target key.
 */
#include "downloads/sessions.hpp"

#include "core/file_lock.hpp"
#include "core/private_file.hpp"
#include "platform/case_map.hpp"
#include "platform/utf8_path.hpp"
#include "platform/os_error.hpp"

namespace qel {
namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_download_task_counter{1};
}

std::uint64_t next_download_task() { return g_download_task_counter.fetch_add(1); }

// Flags the running entry and also each announced call with this key, because a second call for
// the same key may be waiting while the first runs. True means at least one of the two places had
// it.
bool DlSessions::cancel(const std::string& download_key) {
  std::lock_guard lock(mutex_);
  bool found = false;
  if (auto it = map_.find(download_key); it != map_.end()) {
    it->second = true;
    found = true;
  }
  for (auto& [ticket, call] : announced_) {
    if (call.key != download_key) continue;
    call.cancelled = true;
    found = true;
  }
  return found;
}

void DlSessions::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [key, flag] : map_) flag = true;
  for (auto& [ticket, call] : announced_) call.cancelled = true;
}

std::uint64_t DlSessions::announce(const std::string& download_key) {
  std::lock_guard lock(mutex_);
  // Tickets, not keys, index the announced calls: the same key may be announced twice, and
  // withdrawing one must leave the other.
  const std::uint64_t ticket = next_ticket_++;
  announced_.emplace(ticket, Announced{download_key, false});
  return ticket;
}

void DlSessions::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  announced_.erase(ticket);
}

bool DlSessions::is_cancelled(const std::string& download_key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(download_key);
  // A missing key reads as cancelled, so a worker whose entry has been erased stops instead of
  // carrying on without its lock.
  return it == map_.end() || it->second;
}

std::optional<DlSessions::Ending> DlSessions::running_result(const std::string& download_key,
                                                             const Request& request) const {
  std::lock_guard lock(mutex_);
  const auto it = endings_.find(download_key);
  // The key must still be in map_ as well: once the guard is released, a result that has not been
  // retired yet is no longer handed out.
  if (it == endings_.end() || !map_.count(download_key) || !(it->second.request == request)) return std::nullopt;
  return it->second.ending;
}

void DlSessions::publish_result(const std::string& download_key, Request request, Ending ending) {
  std::lock_guard lock(mutex_);
  endings_[download_key] = Running{std::move(request), std::move(ending)};
}

void DlSessions::retire_result(const std::string& download_key) {
  std::lock_guard lock(mutex_);
  endings_.erase(download_key);
}

bool DlSessions::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return map_.count(key) != 0;
}

std::vector<std::pair<std::string, bool>> DlSessions::entries() const {
  std::lock_guard lock(mutex_);
  // A copy in key order, made before the mutex is let go; flags may change right after it returns.
  return {map_.begin(), map_.end()};
}

bool DlSessions::any_running() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, cancelled] : map_)
    if (!cancelled) return true;
  return false;
}

DownloadLockGuard::DownloadLockGuard(std::string download_key, std::string target_key, DlSessions& table,
                                     platform::FolderHandle folder, platform::FileHandle lock_file, std::uint64_t task)
    : download_key_(std::move(download_key)),
      target_key_(std::move(target_key)),
      table_(&table),
      folder_(std::move(folder)),
      lock_file_(std::move(lock_file)),
      task_(task) {}

DownloadLockGuard::DownloadLockGuard(DownloadLockGuard&& other) noexcept
    : download_key_(std::move(other.download_key_)),
      target_key_(std::move(other.target_key_)),
      table_(other.table_),
      folder_(std::move(other.folder_)),
      lock_file_(std::move(other.lock_file_)),
      task_(other.task_),
      released_(other.released_) {
  // Needed for more than tidiness: acquire_download_lock returns its guard by moving it into the
  // Result while the table's mutex is held. If the moved-from guard still counted as unreleased,
  // its destructor would lock that mutex again on the same thread and erase the new owner's
  // entries.
  other.released_ = true;
}

// released_ is tested first because after a release another download may own the same key, and the
// table would then answer for that one.
bool DownloadLockGuard::cancelled() const { return released_ || table_->is_cancelled(download_key_); }

// Later calls do nothing, so an early release() and the destructor can both run. released_ is a
// plain bool read outside the mutex, so one guard must not be released from two threads at once.
void DownloadLockGuard::release() {
  if (released_) return;
  released_ = true;
  {
    std::lock_guard lock(table_->mutex_);
    table_->map_.erase(download_key_);
    table_->map_.erase(target_key_);
  }
  lock_file_.reset();  // closing the descriptor ends the file lock
}

Result<DownloadLockGuard> acquire_download_lock(DlSessions& table, std::string download_key, const fs::path& target) {
  // Open the folder before taking the mutex: it may touch a slow disk. From here on every
  // file of this download is reached from this descriptor, whatever happens to the path.
  std::error_code ec;
  platform::FolderHandle folder = platform::FolderHandle::open(target.parent_path(), ec);
  if (ec) return fail("无法访问下载目录：" + platform::os_error_text(ec));
  const auto canonical = folder.final_path();
  if (!canonical) {
    return fail("无法访问下载目录：" +
                platform::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // The resolved folder makes two routes to one folder give the same key, and folding does so for
  // names that differ in case: A.zip in /srv/DL gives "target:/srv/dl/a.zip". The lock file keeps
  // the name's own case, "A.zip.part.lock".
  const std::string target_key = "target:" + lower_utf8(utf8_text(*canonical / target.filename()));
  const std::string lock_name = utf8_text(target.filename()) + ".part.lock";

  std::lock_guard lock(table.mutex_);
  // Either key alone is enough to refuse: the target key catches another URL aimed at the same
  // file, the download key catches the same URL and name aimed at another folder.
  if (table.map_.count(download_key) || table.map_.count(target_key)) {
    return fail(kDownloadBusySentence);
  }
  LockAttempt attempt = open_and_try_lock(folder, lock_name);
  if (attempt.held_by_other()) return fail(kHeldByOtherSentence);
  if (!attempt.locked()) return fail(attempt.error);
  const std::uint64_t task = next_download_task();
  // A cancel that came while the call waited for its turn holds from the start.
  bool cancelled_early = false;
  for (const auto& [ticket, call] : table.announced_)
    cancelled_early = cancelled_early || (call.key == download_key && call.cancelled);
  table.map_.emplace(download_key, cancelled_early);
  // Starts false even after an early cancel; the guard's cancelled() looks only at the download
  // key.
  table.map_.emplace(target_key, false);
  return DownloadLockGuard(std::move(download_key), target_key, table, std::move(folder), std::move(attempt.handle),
                           task);
}

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> download_file_name(const std::string& name, bool windows_rules) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string rest = name;
  // A UNC prefix (\\server\share) and a drive ("C:") are prefixes, never the name.
  if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    std::size_t pos = 2;
    // Skips two components, server and share: "\\srv\share\a.zip" leaves "a.zip", while
    // "\\srv\share" alone leaves nothing and is refused below.
    for (int part = 0; part < 2 && pos <= rest.size(); ++part) {
      while (pos < rest.size() && !is_sep(rest[pos])) ++pos;
      if (pos < rest.size()) ++pos;
    }
    rest = pos < rest.size() ? rest.substr(pos) : std::string();
  } else if (rest.size() >= 2 && rest[1] == ':' &&
             ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    rest = rest.substr(2);
  }
  std::string last;
  std::size_t i = 0;
  // Running up to and including size() lets an empty rest or a trailing separator yield an empty
  // component, which is ignored: "a/b/" gives "b".
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string comp = rest.substr(i, j - i);
    if (!comp.empty() && comp != ".") last = comp;
    i = j + 1;
  }
  // Only a final ".." is refused; "a/../b.zip" gives "b.zip", since earlier components are dropped
  // anyway.
  if (last.empty() || last == "..") return std::nullopt;
  if (windows_rules && platform::windows_name_fault(last) != platform::WindowsNameFault::None) return std::nullopt;
  return last;
}

std::string lower_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte's high bits. ASCII, stray continuation bytes and
    // impossible lead bytes all get 1 and are handled singly, as is a sequence cut off by the end
    // of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n == 1 || i + n > text.size()) {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : text[i]);
      ++i;
      continue;
    }
    std::uint32_t cp = n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    // The result can differ in length from the input, so it is built apart: the Kelvin sign (3
    // bytes) becomes "k" (1 byte). C3 89 decodes to U+00C9, is lowered to U+00E9 and is written as
    // C3 A9.
    append_utf8(out, platform::simple_lower_case(static_cast<char32_t>(cp)));
    i += n;
  }
  return out;
}

}  // namespace qel
