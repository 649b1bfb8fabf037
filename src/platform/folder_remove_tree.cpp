// Removing a folder tree through folder handles: the same walk on every system, each step
// relative to an opened folder, so a folder swapped for a link mid-walk is never followed.
#include <system_error>

#include "platform/folder_handle.hpp"

namespace qel::platform {

namespace {

void remove_tree_at(const FolderHandle& parent, const std::string& name, int depth, std::error_code& ec) {
  if (depth > FolderHandle::kRemoveTreeMaxDepth) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return;
  }
  const FolderHandle folder = parent.descend(name, ec);
  if (ec) return;
  for (const auto& entry : folder.entry_names(ec)) {
    if (ec) return;
    if (folder.kind(entry, ec) == NodeKind::Directory && !ec) remove_tree_at(folder, entry, depth + 1, ec);
    else if (!ec) folder.remove_file(entry, ec);
    if (ec) return;
  }
  if (ec) return;
  parent.remove_empty_folder(name, ec);
}

}  // namespace

void FolderHandle::remove_tree(std::string_view name, std::error_code& ec) const {
  ec.clear();
  if (!is_single_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  remove_tree_at(*this, std::string(name), 1, ec);
}

}  // namespace qel::platform
