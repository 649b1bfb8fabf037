#include "core/private_file.hpp"

#include <array>
#include <atomic>
#include <functional>

#include "core/app_dirs.hpp"
#include "core/ascii.hpp"
#include "platform/env.hpp"
#include "platform/error_kinds.hpp"
#include "platform/file_info.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs_private.hpp"
#include "platform/os_error.hpp"
#include "platform/processes.hpp"
#include "platform/protected_storage.hpp"
#include "platform/random.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;
using detail::SaveStep;

constexpr unsigned kSharedFileMode = 0666;  // the umask decides, as for any other file
constexpr unsigned kSharedDirMode = 0777;

std::atomic<detail::SaveStepHook> g_step_hook{nullptr};

void reached(SaveStep step) {
  if (auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

// The save itself, inside an opened folder: the temporary file is created new there, written
// by `content`, flushed, restricted when asked, and renamed over `name`, all without following
// a link. With `keep_as`, the file `name` held moves to that name just before the new one
// takes its place.
Status save_in(const platform::FolderHandle& folder, const std::string& name, const SaveContent& content, unsigned mode,
               const std::function<Status(const std::string& temp)>& restrict, SaveStep fail_at,
               std::string_view keep_as = {}) {
  std::error_code ec;
  if (folder.kind(name, ec) == platform::NodeKind::Symlink) return fail("拒绝覆盖链接文件");
  if (!keep_as.empty() && folder.kind(keep_as, ec) == platform::NodeKind::Symlink) return fail("拒绝覆盖链接文件");

  auto id = random_id();
  if (!id) return id.take_error();
  const std::string temp = writer_temp_name(kSaveTempPrefix, id.value());

  platform::FileHandle file;
  // Closed before the removal: Windows removes no file that is still open.
  auto failed = [&](const char* sentence) -> Status {
    file.reset();
    std::error_code ignored;
    folder.remove_file(temp, ignored);
    return fail(sentence);
  };

  reached(SaveStep::CreateTemp);
  file = folder.open_file(temp, platform::FileAccess::CreateNew, ec, mode);
  if (ec || fail_at == SaveStep::CreateTemp) {
    // Only our own file may be removed: when the create failed, nothing of ours is there.
    if (!ec) return failed("无法创建保存文件，请检查权限和磁盘空间");
    return fail("无法创建保存文件，请检查权限和磁盘空间");
  }
  // Marked as a live writer's until the rename: no sweep of another client takes it meanwhile.
  // A file a sweep took in that moment is the sweep's to remove.
  if (!mark_new_temp(folder, temp, file)) return fail("无法创建保存文件，请检查权限和磁盘空间");
  reached(SaveStep::Write);
  if (Status written = content(file); !written) {
    file.reset();
    std::error_code ignored;
    folder.remove_file(temp, ignored);
    return written;
  }
  if (fail_at == SaveStep::Write) return failed("保存未完成，请检查磁盘空间");
  reached(SaveStep::Flush);
  platform::flush_to_disk(file, ec);
  if (ec || fail_at == SaveStep::Flush) return failed("保存未完成，请检查磁盘空间");

  if (restrict) {
    reached(SaveStep::Restrict);
    Status restricted = fail_at == SaveStep::Restrict
                            ? fail("无法限制凭据文件访问，请选择当前 Windows 用户可管理的目录")
                            : restrict(temp);
    if (!restricted) {
      file.reset();
      std::error_code ignored;
      folder.remove_file(temp, ignored);
      return restricted;
    }
  }

  if (!keep_as.empty()) {
    // The old file is kept as it is, under its other name: owner-only like the new one.
    if (restrict) {
      if (Status restricted = restrict(name); !restricted) {
        file.reset();
        std::error_code ignored;
        folder.remove_file(temp, ignored);
        return restricted;
      }
    }
    reached(SaveStep::KeepOld);
    if (fail_at != SaveStep::KeepOld) folder.rename(name, keep_as, ec);
    if (ec || fail_at == SaveStep::KeepOld) return failed("无法替换保存文件，原数据已保留，请检查权限或文件占用");
  }

  reached(SaveStep::Rename);
  if (fail_at != SaveStep::Rename) folder.rename(temp, name, ec);
  if (ec || fail_at == SaveStep::Rename) return failed("无法替换保存文件，原数据已保留，请检查权限或文件占用");
  file.reset();
  reached(SaveStep::Renamed);
  return {};
}

Status save(const fs::path& target, const SaveContent& content, const fs::path& data_dir, SaveStep fail_at,
            bool owner_only = false, std::string_view keep_as = {}) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail("保存目录无效");
  const bool private_target = owner_only || path_is_inside(target, data_dir);

  std::error_code ec;
  platform::create_dirs(parent, private_target ? platform::kPrivateDirMode : kSharedDirMode, ec);
  if (ec) return fail("无法创建保存目录，请检查权限和磁盘空间");
  const auto folder = platform::FolderHandle::open(parent, ec);
  if (ec) return fail("无法创建保存文件，请检查权限和磁盘空间");

  std::function<Status(const std::string&)> restrict;
  if (private_target) restrict = [&parent](const std::string& temp) { return restrict_to_owner(parent / temp); };
  return save_in(folder, utf8_text(target.filename()), content,
                 private_target ? platform::kPrivateFileMode : kSharedFileMode, restrict, fail_at, keep_as);
}

// The content of an ordinary save, written in one go.
SaveContent whole(std::string_view bytes) {
  return [bytes](const platform::FileHandle& file) -> Status {
    std::error_code ec;
    platform::write_all(file, bytes, ec);
    if (ec) return fail("保存未完成，请检查磁盘空间");
    return {};
  };
}

}  // namespace

namespace {

bool is_digits(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::uint64_t digits_value(std::string_view text) {
  std::uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

}  // namespace

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  platform::create_dirs(folder, platform::kPrivateDirMode, ec);
  if (ec) return fail(platform::os_error_text(ec));
  platform::set_mode_nofollow(folder, platform::kPrivateDirMode, ec);
  if (ec) return fail(platform::os_error_text(ec));
  return {};
}

void remove_save_leftovers(const fs::path& folder) {
  std::error_code ec;
  const auto opened = platform::FolderHandle::open(folder, ec);
  if (!ec) remove_save_leftovers(opened);
}

std::string writer_identity() {
  // Kept per thread and per process id: a forked child is a writer of its own.
  thread_local std::uint64_t cached_pid = 0;
  thread_local std::string cached;
  const auto pid = static_cast<std::uint64_t>(platform::current_pid());
  if (cached_pid != pid || cached.empty()) {
    const platform::ProcessStart start = platform::process_start(static_cast<int>(pid));
    cached = std::to_string(pid) + "-" +
             std::to_string(start.lookup == platform::ProcessLookup::Running ? start.started_filetime : 0);
    cached_pid = pid;
  }
  return cached;
}

std::string writer_temp_name(std::string_view prefix, std::string_view id) {
  std::string name(prefix);
  name += writer_identity();
  name += '-';
  name += id;
  return name;
}

std::optional<WriterTempName> parse_writer_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 33 || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view id = name.substr(name.size() - 32);
  if (!is_lower_hex_text(id, 32)) return std::nullopt;
  if (name[name.size() - 33] != '-') return std::nullopt;
  const std::string_view identity = name.substr(prefix.size(), name.size() - 33 - prefix.size());
  const std::size_t dash = identity.find('-');
  if (dash == std::string_view::npos || !is_digits(identity.substr(0, dash), 10) ||
      !is_digits(identity.substr(dash + 1), 20))
    return std::nullopt;
  return WriterTempName{identity, id};
}

bool writer_ended(std::string_view identity) {
  if (identity == writer_identity()) return false;
  const std::size_t dash = identity.find('-');
  if (dash == std::string_view::npos || !is_digits(identity.substr(0, dash), 10) ||
      !is_digits(identity.substr(dash + 1), 20))
    return false;
  const std::uint64_t pid = digits_value(identity.substr(0, dash));
  // No process has such an id.
  if (pid == 0 || pid > 0x7fffffffu) return true;
  const std::string_view start_text = identity.substr(dash + 1);
  const platform::ProcessStart now = platform::process_start(static_cast<int>(pid));
  switch (now.lookup) {
    case platform::ProcessLookup::Ended: return true;
    case platform::ProcessLookup::Running:
      // A writer that could not tell its own start is judged by its id alone.
      return start_text != "0" && std::to_string(now.started_filetime) != start_text;
    default: return false;
  }
}

bool mark_new_temp(const platform::FolderHandle& folder, std::string_view name, const platform::FileHandle& file) {
  std::error_code ec;
  const auto marked = platform::try_mark_owner(file, true, ec);
  if (marked == platform::TryLockOutcome::HeldByOther) return false;
  if (marked == platform::TryLockOutcome::Failed) return true;
  const platform::FileStatus named = folder.status(name, ec);
  if (ec) return false;
  const platform::FileStatus opened = platform::status_of_handle(file, ec);
  return !ec && platform::same_file(named, opened);
}

bool temp_writer_gone(const platform::FileHandle& file, std::string_view identity) {
  std::error_code ec;
  if (platform::try_mark_owner(file, false, ec) == platform::TryLockOutcome::HeldByOther) return false;
  return writer_ended(identity);
}

void remove_if_writer_gone(const platform::FolderHandle& folder, std::string_view name, std::string_view identity) {
  std::error_code ec;
  // Only a regular file is ours to remove; a link of that name is left alone.
  if (folder.kind(name, ec) != platform::NodeKind::Regular || ec) return;
  // Refused while somebody has it open for writing: a writer that has yet to mark it.
  const platform::FileHandle file = folder.open_for_deletion(name, ec);
  if (ec || !temp_writer_gone(file, identity)) return;
  folder.delete_opened(name, file, ec);
}

void remove_save_leftovers(const platform::FolderHandle& opened) {
  std::error_code ec;
  for (const auto& name : opened.entry_names(ec))
    if (const auto temp = parse_writer_temp_name(name, kSaveTempPrefix))
      remove_if_writer_gone(opened, name, temp->identity);
}

Status write_private_file(const fs::path& target, std::string_view bytes, const fs::path& data_dir) {
  return save(target, whole(bytes), data_dir, SaveStep::None);
}

Status write_private_file_streamed(const fs::path& target, const SaveContent& content, const fs::path& data_dir) {
  return save(target, content, data_dir, SaveStep::None);
}

Status write_private_file_keeping_old(const fs::path& target, std::string_view keep_as, const SaveContent& content,
                                      const fs::path& data_dir) {
  if (!platform::is_single_name(keep_as) || keep_as == utf8_text(target.filename())) return fail("保存目录无效");
  return save(target, content, data_dir, SaveStep::None, false, keep_as);
}

Status write_private_file_in(const platform::FolderHandle& folder, std::string_view name, std::string_view bytes,
                             unsigned mode) {
  return write_private_file_in(folder, name, whole(bytes), mode);
}

Status write_private_file_in(const platform::FolderHandle& folder, std::string_view name, const SaveContent& content,
                             unsigned mode) {
  if (!platform::is_single_name(name)) return fail("保存目录无效");
  return save_in(folder, std::string(name), content, mode, nullptr, SaveStep::None);
}

void detail::set_save_step_hook(SaveStepHook hook) { g_step_hook.store(hook, std::memory_order_relaxed); }

Status write_private_file(const fs::path& target, std::string_view bytes) {
  return write_private_file(target, bytes, app_data_dir());
}

Status detail::write_private_file_failing_at(const fs::path& target, std::string_view bytes, const fs::path& data_dir,
                                             SaveStep fail_at) {
  return save(target, whole(bytes), data_dir, fail_at);
}

Status detail::restrict_to_owner_with(const fs::path& path, ApplyMode apply) {
  std::error_code ec;
  const auto kind = platform::node_kind_nofollow(path, ec);
  if (ec || kind == platform::NodeKind::Missing) return fail("无法验证凭据文件");
  if (kind == platform::NodeKind::Symlink) return fail("凭据文件不能是重解析链接");
  apply(path, kind == platform::NodeKind::Directory ? platform::kPrivateDirMode : platform::kPrivateFileMode, ec);
  if (platform::is_owner_only_list_unavailable(ec)) return fail("无法建立凭据文件权限");
  if (ec) return fail("无法限制凭据文件访问，请选择当前 Windows 用户可管理的目录");
  return {};
}

Status restrict_to_owner(const fs::path& path) {
  return detail::restrict_to_owner_with(path, platform::set_mode_nofollow);
}

namespace {

// A link, or another kind of reparse point, where a file of ours is to be written. A target
// that cannot be examined goes on to the save, which refuses links itself.
Status refuse_reparse_target(const fs::path& target) {
  std::error_code ec;
  switch (platform::reparse_kind_nofollow(target, ec)) {
    case platform::ReparseKind::Link: return fail(kLinkRefusedText);
    case platform::ReparseKind::Other: return fail(kReparseRefusedText);
    case platform::ReparseKind::None: break;
  }
  return {};
}

}  // namespace

Status refuse_link_target(const fs::path& target, std::string_view bytes, const fs::path& data_dir) {
  if (auto refused = refuse_reparse_target(target); !refused) return refused;
  return write_private_file(target, bytes, data_dir);
}

Status refuse_link_target(const fs::path& target, std::string_view bytes) {
  return refuse_link_target(target, bytes, app_data_dir());
}

Status refuse_link_target_owner_only(const fs::path& target, std::string_view bytes) {
  if (auto refused = refuse_reparse_target(target); !refused) return refused;
  return save(target, whole(bytes), app_data_dir(), SaveStep::None, true);
}

Result<std::string> random_id() {
  std::uint8_t bytes[16];
  if (!platform::system_random(bytes, sizeof bytes)) return fail("无法创建安全标识");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64Encoder::add(std::string_view bytes, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // A group of three begun in the last piece is completed first.
  while (carried_ > 0 && carried_ < 3 && n > 0) {
    group_[carried_++] = *s++;
    --n;
  }
  if (carried_ == 3) {
    carried_ = 0;
    const unsigned v = (static_cast<unsigned>(group_[0]) << 16) | (static_cast<unsigned>(group_[1]) << 8) | group_[2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  out.reserve(out.size() + (n + 2) / 3 * 4);
  // Encoded a block at a time into a small buffer and appended whole: a character at a time,
  // the growth checks cost more than the encoding.
  char block[4096];
  std::size_t b = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (static_cast<unsigned>(s[i]) << 16) | (static_cast<unsigned>(s[i + 1]) << 8) | s[i + 2];
    block[b] = kAlphabet[v >> 18];
    block[b + 1] = kAlphabet[(v >> 12) & 63];
    block[b + 2] = kAlphabet[(v >> 6) & 63];
    block[b + 3] = kAlphabet[v & 63];
    b += 4;
    if (b == sizeof block) {
      out.append(block, b);
      b = 0;
    }
  }
  out.append(block, b);
  for (; i < n; ++i) group_[carried_++] = s[i];
}

void Base64Encoder::finish(std::string& out) {
  if (carried_ == 1) {
    const unsigned v = static_cast<unsigned>(group_[0]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (carried_ == 2) {
    const unsigned v = (static_cast<unsigned>(group_[0]) << 16) | (static_cast<unsigned>(group_[1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  carried_ = 0;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  Base64Encoder encoder;
  encoder.add(bytes, out);
  encoder.finish(out);
  return out;
}

namespace {

// Each byte's 6-bit value; kSkip for what the decoder passes over, kBad for what fails it.
constexpr signed char kSkip = -2;
constexpr signed char kBad = -1;
constexpr auto kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  t['\n'] = t['\r'] = t['='] = kSkip;
  return t;
}();

}  // namespace

bool Base64Decoder::add(std::string_view text, std::string& out) {
  if (failed_) return false;
  const std::size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 + 3);
  char* o = out.data() + start;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Whole groups of four alphabet characters at a time; line breaks and padding one by one.
    while (pending_ == 0 && i + 4 <= n) {
      const int a = kBase64Values[s[i]], b = kBase64Values[s[i + 1]], c = kBase64Values[s[i + 2]],
                d = kBase64Values[s[i + 3]];
      if ((a | b | c | d) < 0) break;
      const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                         (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
      o += 3;
      i += 4;
    }
    if (i >= n) break;
    const int v = kBase64Values[s[i++]];
    if (v == kSkip) continue;
    if (v < 0) {
      failed_ = true;
      break;
    }
    bits_ = (bits_ << 6) | static_cast<unsigned>(v);
    pending_ += 6;
    if (pending_ >= 8) {
      pending_ -= 8;
      *o++ = static_cast<char>((bits_ >> pending_) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return !failed_;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!Base64Decoder().add(text, out)) return std::nullopt;
  return out;
}

std::unique_ptr<DpapiStream> DpapiStream::protect(const std::optional<fs::path>& key_file) {
  const auto key = key_file ? key_file : platform::default_protection_key_file();
  if (!key) return nullptr;
  std::unique_ptr<DpapiStream> stream(new DpapiStream());
  stream->protecting_ = true;
  stream->work_ = platform::UserProtection::protect(*key);
  if (!stream->work_) return nullptr;
  return stream;
}

std::unique_ptr<DpapiStream> DpapiStream::unprotect(const std::optional<fs::path>& key_file) {
  const auto key = key_file ? key_file : platform::default_protection_key_file();
  if (!key) return nullptr;
  std::unique_ptr<DpapiStream> stream(new DpapiStream());
  stream->work_ = platform::UserProtection::unprotect(*key);
  if (!stream->work_) return nullptr;
  return stream;
}

DpapiStream::~DpapiStream() = default;

// Protecting: the bytes are protected, then written as base64. Unprotecting: the base64 text is
// read, then unprotected, and what comes out must be UTF-8.
bool DpapiStream::add(std::string_view in, std::string& out) {
  between_.clear();
  if (protecting_) {
    if (!work_->add(in, between_)) return false;
    encoder_.add(between_, out);
    return true;
  }
  const std::size_t start = out.size();
  if (!decoder_.add(in, between_) || !work_->add(between_, out)) return false;
  return checked_.add(std::string_view(out).substr(start));
}

bool DpapiStream::finish(std::string& out) {
  between_.clear();
  if (protecting_) {
    if (!work_->finish(between_)) return false;
    encoder_.add(between_, out);
    encoder_.finish(out);
    return true;
  }
  const std::size_t start = out.size();
  return work_->finish(out) && checked_.add(std::string_view(out).substr(start)) && checked_.finish();
}

namespace {

std::optional<std::string> run_dpapi(std::unique_ptr<DpapiStream> stream, std::string_view in) {
  if (!stream) return std::nullopt;
  std::string out;
  if (!stream->add(in, out) || !stream->finish(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> dpapi_protect(std::string_view bytes, const fs::path& key_file) {
  return run_dpapi(DpapiStream::protect(key_file), bytes);
}

std::optional<std::string> dpapi_unprotect(std::string_view base64_text, const fs::path& key_file) {
  return run_dpapi(DpapiStream::unprotect(key_file), base64_text);
}

std::optional<std::string> dpapi_protect(std::string_view bytes) { return run_dpapi(DpapiStream::protect(), bytes); }

std::optional<std::string> dpapi_unprotect(std::string_view base64_text) {
  return run_dpapi(DpapiStream::unprotect(), base64_text);
}

}  // namespace qel
