#include "platform/folder_file.hpp"

#include <windows.h>

#include "platform/file_info.hpp"
#include "platform/folder_handle.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/win32_util.hpp"

namespace qel::platform {

using namespace win32;

FolderFile open_in_folder(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  FolderFile f;
  f.name = utf8_text(path.filename());
  if (!is_single_name(f.name)) {
    ec = refusal(std::errc::invalid_argument);
    return f;
  }
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  f.folder = open_path(parent, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, ec);
  if (ec) return f;
  f.file = open_relative(h(f.folder), f.name, GENERIC_READ, kFileOpen, 0, ec);
  if (ec) return f;
  const HandleKind k = kind_of_handle(h(f.file), ec);
  if (!ec && k.reparse) ec = refusal(std::errc::too_many_symbolic_link_levels);
  if (!ec) ec = check_long_name(h(f.file), f.name);
  if (ec) f.file.reset();
  return f;
}

// Windows deletes through a handle: the name is opened again (no link followed), compared
// with the open file, and that very handle is deleted, so no swap can slip in between.
void unlink_if_same(const FolderFile& f, std::error_code& ec) {
  ec.clear();
  FileHandle named = open_relative(h(f.folder), f.name, DELETE | FILE_READ_ATTRIBUTES, kFileOpen, 0, ec);
  if (ec) return;
  const FileStatus open_st = status_of_handle(f.file, ec);
  if (ec) return;
  const FileStatus named_st = status_of_handle(named, ec);
  if (ec) return;
  if (open_st.device != named_st.device || open_st.inode != named_st.inode) {
    ec = win_error(ERROR_FILE_INVALID);  // the name now holds another file
    return;
  }
  ec = delete_by_handle(h(named));
}

}  // namespace qel::platform
