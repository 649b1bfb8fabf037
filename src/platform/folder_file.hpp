#pragma once
// A file reached through its opened folder without following a link at its name, so that
// what was checked on the open file is what a later unlink in that folder removes.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_handle.hpp"

namespace qel::platform {

struct FolderFile {
  FileHandle folder;  // the parent folder, opened for *at calls
  FileHandle file;    // the file itself, opened for reading, never through a link
  std::string name;
};

// Opens the parent folder of `path`, then the file by name relative to it (no link followed,
// never blocking on a FIFO). ec is set when either cannot be opened.
FolderFile open_in_folder(const std::filesystem::path& path, std::error_code& ec);

// Unlinks the name in its folder, but only while the name still refers to the open file
// (same device and inode, looked at without following a link). ec is set otherwise.
//
// A small window stays between that look and the unlink: another process that swaps the
// name for another file in exactly that moment gets its file removed. Linux offers no
// unlink-by-descriptor; the folder descriptor at least keeps the swap inside this folder.
void unlink_if_same(const FolderFile& f, std::error_code& ec);

}  // namespace qel::platform
