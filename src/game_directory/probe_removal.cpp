#include "game_directory/probe_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_helpers.hpp"
#include "platform/capped_read.hpp"
#include "platform/processes.hpp"

namespace qel::game_directory {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;
constexpr std::size_t kScriptReadCap = 4097;

std::string five_numbers(std::uint64_t device, std::uint64_t inode, std::uint64_t birth) {
  auto hi = [](std::uint64_t v) { return std::to_string(v >> 32); };
  auto lo = [](std::uint64_t v) { return std::to_string(v & 0xffffffffull); };
  return std::to_string(device & 0xffffffffull) + ":" + hi(inode) + ":" + lo(inode) + ":" + hi(birth) + ":" + lo(birth);
}

}  // namespace

fs::path probe_directory_path(const Probe& probe) {
  return fs::path(probe.root) / "scripts" / (std::string(kProbeFolderPrefix) + probe.token);
}

fs::path probe_script_path(const Probe& probe) { return probe_directory_path(probe) / kProbeScriptName; }

Result<platform::FileHandle> open_probe_directory(int parent, const std::string& name) {
  int fd;
  do {
    fd = parent < 0 ? ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link (or a file where a folder belongs) in the chain.
    if (errno == ELOOP || errno == ENOTDIR) return fail("探针目录异常或含重解析点，未执行清理");
    return fail("无法锁定探针目录；未删除文件");
  }
  platform::FileHandle folder(fd);
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return fail("无法验证探针目录");
  if (!S_ISDIR(st.st_mode)) return fail("探针目录异常或含重解析点，未执行清理");
  return folder;
}

Result<std::vector<platform::FileHandle>> hold_probe_folder_chain(const fs::path& folder) {
  if (!folder.is_absolute()) return fail("无法锁定探针目录；未删除文件");
  std::vector<platform::FileHandle> chain;
  // The volume root is where the walk starts; it is not checked itself.
  auto root = open_probe_directory(-1, "/");
  if (!root) return root.take_error();
  chain.push_back(std::move(*root));
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail("探针目录异常或含重解析点，未执行清理");
    auto next = open_probe_directory(chain.back().fd(), name);
    if (!next) return next.take_error();
    chain.push_back(std::move(*next));
  }
  chain.erase(chain.begin());
  if (chain.empty()) return fail("无法锁定探针目录；未删除文件");
  return chain;
}

Result<std::string> probe_file_id(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fail("无法核对探针文件身份");
  if (!S_ISREG(sx.stx_mode) || sx.stx_nlink != 1) return fail("探针路径出现链接，已停止清理");
  std::uint64_t birth = 0;
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0)
    birth = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 10000000ull + sx.stx_btime.tv_nsec / 100 +
            kFiletimeUnixEpoch;
  const std::uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return five_numbers(device, sx.stx_ino, birth);
}

Result<OwnerProcessState> owner_process_state(std::uint32_t pid) {
  const platform::ProcessStart start = platform::process_start(static_cast<int>(pid));
  switch (start.lookup) {
    case platform::ProcessLookup::Ended:
      return OwnerProcessState{};
    case platform::ProcessLookup::Unreadable:
      return fail("无法确认探针所属进程，保留文件与记录");
    case platform::ProcessLookup::TimesUnreadable:
      return fail("无法核对探针所属进程身份，未清理文件");
    case platform::ProcessLookup::Running:
      break;
  }
  return OwnerProcessState{true, start.started_filetime};
}

Status remove_directory_probe(const Probe& probe) {
  const fs::path script = probe_script_path(probe);
  struct stat own {};
  if (::lstat(script.c_str(), &own) != 0) {
    if (errno == ENOENT) return {};  // already gone: nothing to delete
    return fail("无法确认探针是否存在，保留记录并停止新增");
  }
  auto chain = hold_probe_folder_chain(probe_directory_path(probe));
  if (!chain) return chain.take_error();
  const int folder = chain->back().fd();

  int fd;
  do {
    fd = ::openat(folder, kProbeScriptName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("探针被占用，未删除任何文件；请关闭游戏后重试清理");
  platform::FileHandle file(fd);
  // A read lease is refused while any other descriptor has the file open for writing. It is
  // let go at once: a lease held while someone opens the file would signal this process.
  if (::fcntl(file.fd(), F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) return fail("探针被占用，未删除任何文件；请关闭游戏后重试清理");
  } else {
    (void)::fcntl(file.fd(), F_SETLEASE, F_UNLCK);
  }

  auto id = probe_file_id(file.fd());
  if (!id) return id.take_error();
  if (!probe.file_id || *id != *probe.file_id) return fail("探针文件身份已变化，保留原文件并停止新探针");

  std::error_code ec;
  auto bytes = platform::read_at(file, 0, kScriptReadCap, ec);
  if (!bytes || ec) return fail("无法检查探针内容");
  if (sha256_hex(*bytes) != probe.hash) return fail("探针内容已变化，保留文件并停止新探针");

  // Unlinked only while the name in the held folder is still this very file.
  struct stat named {}, opened {};
  if (::fstatat(folder, kProbeScriptName, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(file.fd(), &opened) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino || ::unlinkat(folder, kProbeScriptName, 0) != 0)
    return fail("无法安全移除探针；未尝试其他删除方法");
  file.reset();

  // The now empty probe folder; one left behind (another file in it) is harmless.
  if (chain->size() >= 2) {
    const std::string name = probe_directory_path(probe).filename().string();
    (void)::unlinkat((*chain)[chain->size() - 2].fd(), name.c_str(), AT_REMOVEDIR);
  }
  return {};
}

}  // namespace qel::game_directory
