#include "shell/update_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"

namespace qel::update {

namespace {

// Streams one open file into another; error: the system's text.
Status pump(const platform::FileHandle& in, const platform::FileHandle& out) {
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error_text(errno));
    if (n == 0) break;
    std::error_code ec;
    platform::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), ec);
    if (ec) return fail(platform::os_error_text(ec));
  }
  std::error_code ec;
  platform::flush_to_disk(out, ec);
  if (ec) return fail(platform::os_error_text(ec));
  return {};
}

Status copy_into(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  std::error_code ec;
  // The source may be reached through links (the package the pages name); the target never.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error_text(errno));
  platform::FileHandle in(fd);
  platform::FileHandle out = platform::create_new_file(to, mode, ec);
  if (ec) return fail(platform::os_error_text(ec));
  Status s = pump(in, out);
  if (!s) {
    out.reset();
    platform::remove_file(to, ec);
    return s;
  }
  // The umask must not take the execute bit away from a program copy.
  if (::fchmod(out.fd(), mode) != 0) {
    int err = errno;
    out.reset();
    platform::remove_file(to, ec);
    return fail(platform::os_error_text(err));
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
  const auto temp = to.parent_path() / (".qel-write-" + std::to_string(::getpid()) + "-" + *id);
  Status s = copy_into(from, temp, mode);
  if (!s) return s;
  std::error_code ec;
  platform::rename_replace(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    platform::remove_file(temp, ignored);
    return fail(platform::os_error_text(ec));
  }
  return {};
}

Result<std::string> sha256_of_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error_text(errno));
  platform::FileHandle in(fd);
  Sha256 h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error_text(errno));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return h.hex_digest();
}

std::string backup_base_name(const std::filesystem::path& executable) {
  const std::string name = executable.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "Qel.exe";
  return name;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace qel::update
