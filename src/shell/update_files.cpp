/*
 * Copies files so that a failed copy is removed again instead of being left half written, and
 * answers a file's SHA-256 and the name for its backup. Both public copy functions share one
 * helper, which streams the data, flushes it and then sets the mode. The replacing one copies to a
 * temporary name first and renames that over the target, which keeps its old content until the new
 * file is complete.
 */
#include "shell/update_files.hpp"

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"
#include "platform/read_some.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel::update {

namespace {

// Streams one open file into another; error: the system's text.
Status pump(const platform::FileHandle& in, const platform::FileHandle& out) {
  // Reads up to 64 KiB at a time: with full reads, 150000 bytes arrive as 65536, 65536 and 18928,
  // and a read of 0 ends the loop.
  std::string buf(1 << 16, '\0');
  std::error_code ec;
  for (;;) {
    const std::size_t n = platform::read_some(in, buf.data(), buf.size(), ec);
    if (ec) return fail(platform::os_error_text(ec));
    if (n == 0) break;
    platform::write_all(out, std::string_view(buf.data(), n), ec);
    if (ec) return fail(platform::os_error_text(ec));
  }
  // Data must reach the disk before a caller renames the copy into place; a failed flush counts as
  // a failed copy.
  platform::flush_to_disk(out, ec);
  if (ec) return fail(platform::os_error_text(ec));
  return {};
}

Status copy_into(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  std::error_code ec;
  // The source may be reached through links (the package the pages name); the target never.
  platform::FileHandle in = platform::open_following(from, ec);
  if (ec) return fail(platform::os_error_text(ec));
  platform::FileHandle out = platform::create_new_file(to, mode, ec);
  if (ec) return fail(platform::os_error_text(ec));
  Status s = pump(in, out);
  if (!s) {
    // Closed before removal, since Windows can refuse to delete an open file.
    out.reset();
    platform::remove_file(to, ec);
    return s;
  }
  // The umask must not take the execute bit away from a program copy.
  platform::set_permissions(out, mode, ec);
  if (ec) {
    // The text is taken first because remove_file reuses ec.
    const std::string why = platform::os_error_text(ec);
    out.reset();
    platform::remove_file(to, ec);
    return fail(why);
  }
  return {};
}

}  // namespace

Status copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  return copy_into(from, to, mode);
}

Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  auto id = random_id();
  if (!id) return id.take_error();
  // Placed in the target's own folder, as a rename cannot cross file systems.
  const auto temp = to.parent_path() / writer_temp_name(kSaveTempPrefix, *id);
  Status s = copy_into(from, temp, mode);
  if (!s) return s;
  std::error_code ec;
  platform::rename_replace(temp, to, ec);
  if (ec) {
    // A separate code keeps the rename's error for the answer.
    std::error_code ignored;
    platform::remove_file(temp, ignored);
    return fail(platform::os_error_text(ec));
  }
  return {};
}

Result<std::string> sha256_of_file(const std::filesystem::path& file) {
  std::error_code ec;
  platform::FileHandle in = platform::open_following(file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  return sha256_file(in);
}

std::string backup_base_name(const std::filesystem::path& executable) {
  const std::string name = utf8_text(executable.filename());
  // A path ending in a separator has an empty file name and gets this fixed one.
  if (name.empty() || !is_valid_utf8(name)) return "Qel.exe";
  return name;
}

}  // namespace qel::update
