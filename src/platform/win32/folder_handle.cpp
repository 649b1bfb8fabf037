#include "platform/folder_handle.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/utf8_path.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

namespace {

// How long a refusal caused by somebody else's open handle (a save of the same name looking at
// the file, a reader, a virus scanner or indexer) is repeated before it counts.
constexpr auto kBusyWait = std::chrono::seconds(2);
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

FileHandle open_subfolder(HANDLE dir, const std::string& name, std::error_code& ec) {
  FileHandle f = open_relative(dir, name, kFolderAccess, kFileOpen, 0, ec);
  if (ec) return {};
  ec = check_opened_entry(dir, name, h(f), WantedEntry::Folder);
  if (ec) return {};
  return f;
}

FileHandle duplicate(HANDLE handle, std::error_code& ec) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    ec = last_win_error();
    return {};
  }
  return owned(copy);
}

// Whether the opened `name` is no reparse point, by its handle and by the folder's entry;
// ELOOP otherwise. `kind` gets what the handle is.
bool is_plain_entry(HANDLE dir, std::string_view name, const FileHandle& f, std::error_code& ec,
                    HandleKind* kind = nullptr) {
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return false;
  if (kind) *kind = k;
  if (k.reparse || listed_as_reparse_point(dir, name)) {
    ec = refusal(std::errc::too_many_symbolic_link_levels);
    return false;
  }
  return true;
}

// Paces the repeats of a refused step for kBusyWait from its first try.
class BusyWait {
 public:
  // False once the wait is over; otherwise pauses a little (longer each time) first.
  bool again() {
    if (std::chrono::steady_clock::now() >= give_up_) return false;
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(50));
    return true;
  }

 private:
  std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + kBusyWait;
  std::chrono::milliseconds pause_{1};
};

bool is_missing(const std::error_code& ec) {
  return ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool is_single_name(std::string_view name) { return windows_name_fault(name) == WindowsNameFault::None; }

FolderHandle FolderHandle::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = refusal(std::errc::no_such_file_or_directory);
    return {};
  }
  if (dir.native().find(L'\0') != std::wstring::npos) {
    ec = refusal(std::errc::invalid_argument);
    return {};
  }
  FileHandle f = open_path(dir, kFolderAccess, OPEN_EXISTING, 0, ec);
  if (ec) return {};
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return {};
  if (!k.directory) {
    ec = refusal(std::errc::not_a_directory);
    return {};
  }
  return FolderHandle(std::move(f));
}

std::optional<std::filesystem::path> FolderHandle::final_path() const { return final_path_of_handle(fd_); }

FolderHandle FolderHandle::descend(const std::filesystem::path& relative, std::error_code& ec) const {
  ec.clear();
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    ec = refusal(std::errc::invalid_argument);
    return {};
  }
  std::vector<FileHandle> trail;
  auto current = [&]() { return h(trail.empty() ? fd() : trail.back().fd()); };
  for (const auto& part : relative) {
    const std::string name = utf8_text(part);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (trail.empty()) {
        ec = refusal(std::errc::cross_device_link);
        return {};
      }
      trail.pop_back();
      continue;
    }
    if (!is_single_name(name)) {
      ec = refusal(std::errc::invalid_argument);
      return {};
    }
    FileHandle next = open_subfolder(current(), name, ec);
    if (ec) return {};
    trail.push_back(std::move(next));
  }
  if (!trail.empty()) return FolderHandle(std::move(trail.back()));
  FileHandle copy = duplicate(h(fd()), ec);
  if (ec) return {};
  return FolderHandle(std::move(copy));
}

std::vector<std::string> FolderHandle::entry_names(std::error_code& ec, std::size_t max_names) const {
  ec.clear();
  std::vector<std::string> names;
  // The listing reads through a handle of its own, from the start.
  FileHandle dir = open_relative(h(fd()), "", FILE_LIST_DIRECTORY, kFileOpen, kDirectoryFile, ec);
  if (ec) return names;
  alignas(8) std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  while (names.size() < max_names) {
    if (!::GetFileInformationByHandleEx(h(dir), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_NO_MORE_FILES) ec = win_error(err);
      break;
    }
    cls = FileIdBothDirectoryInfo;
    std::size_t off = 0;
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      const std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L".." && names.size() < max_names) names.push_back(narrow(wname));
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return names;
}

NodeKind FolderHandle::kind(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return NodeKind::Missing;
  }
  FileHandle f = open_relative(h(fd()), name, FILE_READ_ATTRIBUTES, kFileOpen, 0, ec);
  if (ec) {
    if (is_missing(ec)) ec.clear();
    return NodeKind::Missing;
  }
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return NodeKind::Missing;
  if (!k.disk) return NodeKind::Other;
  if (k.reparse || listed_as_reparse_point(h(fd()), name)) return NodeKind::Symlink;
  return k.directory ? NodeKind::Directory : NodeKind::Regular;
}

FileStatus FolderHandle::status(std::string_view name, std::error_code& ec) const {
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return {};
  }
  FileStatus st = status_at_nofollow(fd(), std::string(name).c_str(), ec);
  if (!ec && !st.is_symlink && listed_as_reparse_point(h(fd()), name)) {
    st.is_symlink = true;
    st.is_regular = st.is_directory = false;
  }
  return st;
}

FileHandle FolderHandle::open_file(std::string_view name, FileAccess access, std::error_code& ec,
                                   unsigned create_mode) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return {};
  }
  const bool read_only = access == FileAccess::Read || access == FileAccess::ReadNoWriters;
  const ACCESS_MASK rights = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const ULONG disposition = read_only ? kFileOpen : access == FileAccess::CreateNew ? kFileCreate : kFileOpenIf;
  // Sharing only reading keeps writers out while the file is open, and refuses the open
  // while one has it.
  const ULONG share = access == FileAccess::ReadNoWriters ? FILE_SHARE_READ : kShareAll;
  OwnerOnlyDescriptor sd;
  const bool private_file = is_private_mode(create_mode);
  bool created = false;
  FileHandle f =
      open_relative(h(fd()), name, rights, disposition, 0, ec, private_file ? sd.get() : nullptr, &created, share);
  if (ec) {
    if (ec.value() == ERROR_SHARING_VIOLATION && access == FileAccess::ReadNoWriters) {
      ec = refusal(std::errc::device_or_resource_busy);
    } else if (ec.value() == ERROR_FILE_EXISTS || ec.value() == ERROR_ALREADY_EXISTS) {
      ec = refusal(std::errc::file_exists);
    } else if (ec.value() == ERROR_ACCESS_DENIED) {
      std::error_code kind_ec;
      if (kind(name, kind_ec) == NodeKind::Directory) ec = refusal(std::errc::is_a_directory);
    }
    return {};
  }
  ec = check_opened_entry(h(fd()), name, h(f), WantedEntry::File);
  if (ec) return {};
  if (created && private_file) {
    ec = clear_read_only(h(f));
    if (ec) return {};
  }
  if (access == FileAccess::Rewrite) {
    FILE_END_OF_FILE_INFO eof{};
    if (!::SetFileInformationByHandle(h(f), FileEndOfFileInfo, &eof, sizeof eof)) {
      ec = last_win_error();
      return {};
    }
  }
  return f;
}

void FolderHandle::remove_file(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return;
  }
  FileHandle f = open_relative(h(fd()), name, DELETE | FILE_READ_ATTRIBUTES, kFileOpen, 0, ec);
  if (ec) return;
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return;
  // A link is removed itself; a real folder is not a file. A link the handle does not show
  // (only the folder's entry does) would be deleted at its target: refused instead.
  if (k.directory && !k.reparse) {
    ec = refusal(listed_as_reparse_point(h(fd()), name) ? std::errc::too_many_symbolic_link_levels
                                                        : std::errc::is_a_directory);
    return;
  }
  ec = check_long_name(h(f), name);
  if (ec) return;
  ec = delete_by_handle(h(f));
}

void FolderHandle::make_folder(std::string_view name, unsigned mode, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return;
  }
  OwnerOnlyDescriptor sd;
  FileHandle f = open_relative(h(fd()), name, FILE_LIST_DIRECTORY, kFileCreate, kDirectoryFile, ec,
                               is_private_mode(mode) ? sd.get() : nullptr);
  if (ec && (ec.value() == ERROR_FILE_EXISTS || ec.value() == ERROR_ALREADY_EXISTS))
    ec = refusal(std::errc::file_exists);
}

namespace {
// The information of a rename: the new name relative to the folder `root`. The NT call takes it as it is, where
// SetFileInformationByHandle may turn it into a full DOS path.
std::vector<unsigned char> new_name_information(HANDLE root, std::string_view name) {
  const std::wstring wname = wide(name);
  struct NameInformation {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
  };
  std::vector<unsigned char> buf(sizeof(NameInformation) + wname.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<NameInformation*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<ULONG>(wname.size() * sizeof(wchar_t));
  std::copy(wname.begin(), wname.end(), info->FileName);
  return buf;
}
}  // namespace

void FolderHandle::rename(std::string_view from, std::string_view to, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(from) || !is_single_name(to)) {
    ec = refusal(std::errc::invalid_argument);
    return;
  }
  // Moving a file takes a handle with delete access, which Windows refuses while anybody has
  // it open without sharing deletion (a virus scanner, an indexer): waited out for a moment.
  FileHandle f;
  for (BusyWait busy;;) {
    f = open_relative(h(fd()), from, DELETE | FILE_READ_ATTRIBUTES, kFileOpen, 0, ec);
    if (!ec || ec.value() != ERROR_SHARING_VIOLATION || !busy.again()) break;
  }
  if (ec) return;
  ec = check_long_name(h(f), from);
  if (ec) return;
  std::vector<unsigned char> buf = new_name_information(h(fd()), to);
  // Windows refuses to replace a file while anybody has it open (a save of the same name
  // looking at it, a reader, a virus scanner): waited out likewise, as long as the target is a
  // plain file.
  for (BusyWait busy;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS st =
        ::NtSetInformationFile(h(f), &io, buf.data(), static_cast<ULONG>(buf.size()), FileRenameInformation);
    if (st >= 0) {
      ec.clear();
      return;
    }
    ec = win_error(::RtlNtStatusToDosError(st));
    if (ec.value() != ERROR_ACCESS_DENIED && ec.value() != ERROR_SHARING_VIOLATION) return;
    std::error_code kind_ec;
    if (kind(to, kind_ec) != NodeKind::Regular || !busy.again()) return;
  }
}

// Deletion is not shared, so the folder cannot be deleted, moved or replaced while held.
FolderHandle FolderHandle::hold_folder(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return {};
  }
  FileHandle f = open_relative(h(fd()), name, kFolderAccess, kFileOpen, 0, ec, nullptr, nullptr,
                               FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (ec) return {};
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return {};
  if (k.reparse || listed_as_reparse_point(h(fd()), name)) {
    ec = refusal(std::errc::too_many_symbolic_link_levels);
    return {};
  }
  if (!k.directory) {
    ec = refusal(std::errc::not_a_directory);
    return {};
  }
  return FolderHandle(std::move(f));
}

// Reading is the only access shared: a holder with write or delete access makes the open
// fail, and nobody gains it while the handle is open.
FileHandle FolderHandle::open_for_deletion(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return {};
  }
  FileHandle f = open_relative(h(fd()), name, GENERIC_READ | DELETE, kFileOpen, kNonDirectoryFile, ec, nullptr, nullptr,
                               FILE_SHARE_READ);
  if (ec) {
    if (ec.value() == ERROR_SHARING_VIOLATION) ec = refusal(std::errc::device_or_resource_busy);
    return {};
  }
  if (!is_plain_entry(h(fd()), name, f, ec)) return {};
  return f;
}

void FolderHandle::delete_opened(std::string_view, const FileHandle& file, std::error_code& ec) const {
  ec = delete_by_handle(h(file));
}

void FolderHandle::remove_empty_folder(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = refusal(std::errc::invalid_argument);
    return;
  }
  FileHandle f = open_relative(h(fd()), name, DELETE | FILE_READ_ATTRIBUTES, kFileOpen, kDirectoryFile, ec);
  if (ec) return;
  const HandleKind k = kind_of_handle(h(f), ec);
  if (ec) return;
  if (k.reparse) {
    ec = refusal(std::errc::too_many_symbolic_link_levels);
    return;
  }
  ec = delete_by_handle(h(f));  // refused while the folder holds anything
}

}  // namespace qel::platform
