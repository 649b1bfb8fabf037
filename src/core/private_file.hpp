#pragma once
// Atomic private saves, owner-only access, random ids, base64 and protected storage.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_handle.hpp"
#include "platform/file_handle.hpp"
#include "platform/protected_storage.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace qel {

// Temporary ".qel-write-<writer>-<random_id>" (see writer_identity) beside the target, flushed, 0600 when inside the
// data folder, renamed over the target. Links at the target are refused; the old content
// survives every failure.
Status write_private_file(const std::filesystem::path& target, std::string_view bytes);
// Same, with the data folder given (tests).
Status write_private_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::filesystem::path& data_dir);

// The same save for content too large to hold whole: `content` writes it into the open
// temporary file. Its failure sentence ends the save, the target as it was.
using SaveContent = std::function<Status(const platform::FileHandle& temp)>;
Status write_private_file_streamed(const std::filesystem::path& target, const SaveContent& content,
                                   const std::filesystem::path& data_dir);

// The same save, where what `target` holds is kept under the name `keep_as` in its folder (the
// old file itself, not a copy): once the new content is written and flushed, the old file
// moves to `keep_as`, replacing what that held, and the new one takes its place. The two are
// never one file under two names, and a kill at any point leaves the old content under
// `target` or under `keep_as`, and the new content whole or not at all. `target` must exist.
Status write_private_file_keeping_old(const std::filesystem::path& target, std::string_view keep_as,
                                      const SaveContent& content, const std::filesystem::path& data_dir);

// The same save inside an opened folder (a download folder, a backup folder): the temporary
// file and the rename stay in it and never follow a link; the new file gets `mode` (the umask
// may take more away). A kill at any point leaves the old or the new content.
Status write_private_file_in(const platform::FolderHandle& folder, std::string_view name, std::string_view bytes,
                             unsigned mode);
Status write_private_file_in(const platform::FolderHandle& folder, std::string_view name, const SaveContent& content,
                             unsigned mode);

// A folder that only its owner may enter: created 0700 with any missing parents, an
// existing one tightened to 0700 (links refused).
Status make_private_folder(const std::filesystem::path& folder);

// This process as the writer of temporary files: "<pid>-<start>", its id and its start time
// (on the FILETIME scale; 0 when the system cannot tell), so that a later process that is
// given the same id is not taken for it.
std::string writer_identity();
// The name of a temporary file (or folder) of this process: `prefix` + writer_identity() + "-"
// + `id` (a random_id).
std::string writer_temp_name(std::string_view prefix, std::string_view id);
// Of a name `prefix` + "<pid>-<start>" + "-" + 32 lower-case hex digits: the writer identity
// and the id; nothing for any other name.
struct WriterTempName {
  std::string_view identity;
  std::string_view id;
};
std::optional<WriterTempName> parse_writer_temp_name(std::string_view name, std::string_view prefix);
// Whether the writer that an identity names has ended: no process of that id runs, or the one
// that does started at another time. A process the system cannot tell about still counts as
// running, and so does this one.
bool writer_ended(std::string_view identity);

inline constexpr std::string_view kSaveTempPrefix = ".qel-write-";

// Marks a file this process has just created new as `name` in `folder` (open for writing as
// `file`) as a live writer's own, for as long as `file` stays open (platform::try_mark_owner),
// and checks that the name still holds that file. False when a sweep took it in between. On a
// file system without locks the file stays unmarked: its writer's process id speaks for it.
bool mark_new_temp(const platform::FolderHandle& folder, std::string_view name, const platform::FileHandle& file);
// Whether the writer of a temporary file (opened as `file`, its name carrying `identity`) is
// gone: its mark can be taken (and stays taken until `file` is closed), and its process is gone
// (writer_ended). A live writer that marked its file is seen whatever process namespace it runs
// in; where no mark can be taken at all, the process id alone decides.
bool temp_writer_gone(const platform::FileHandle& file, std::string_view identity);
// Removes the regular file `name` in `folder`, a temporary file named with its writer's
// `identity`, when that writer is gone; a file that somebody has open for writing stays.
void remove_if_writer_gone(const platform::FolderHandle& folder, std::string_view name, std::string_view identity);

// Removes what saves of ended processes left in `folder`: regular files named
// ".qel-write-<writer>-<random_id>" whose writer is gone. The saves of live writers, this
// process included, and every other name are left alone.
void remove_save_leftovers(const std::filesystem::path& folder);
void remove_save_leftovers(const platform::FolderHandle& folder);

// Owner-only access (0600 files, 0700 folders) on an existing file; links refused.
Status restrict_to_owner(const std::filesystem::path& path);

// The refusal of a link where a file of ours should be written (game and download folders),
// and of another kind of reparse point (Windows: a cloud placeholder, a deduplicated file).
inline constexpr const char* kLinkRefusedText = "拒绝写入链接文件";
inline constexpr const char* kReparseRefusedText = "拒绝写入重解析文件";

// write_private_file preceded by a refusal of links and other reparse points with texts of
// their own.
Status refuse_link_target(const std::filesystem::path& target, std::string_view bytes);
Status refuse_link_target(const std::filesystem::path& target, std::string_view bytes,
                          const std::filesystem::path& data_dir);
// Same for a file that holds or leads to a secret outside the data folder (the join request
// in the game's folder): owner-only wherever it lies, also where its folder is shared.
Status refuse_link_target_owner_only(const std::filesystem::path& target, std::string_view bytes);

// 32 lower-case hex digits from 16 system-random bytes, or "无法创建安全标识".
Result<std::string> random_id();

std::string base64_encode(std::string_view bytes);
// Skips CR, LF and "="; any other character outside the alphabet fails the decode.
std::optional<std::string> base64_decode(std::string_view text);

// The same two piece by piece, for content too large to hold in several whole copies: the
// pieces' outputs together are the whole content's.
class Base64Encoder {
 public:
  void add(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  unsigned char group_[3] = {};  // a group of three bytes begun in an earlier piece
  std::size_t carried_ = 0;
};
class Base64Decoder {
 public:
  // False from the first character that fails the decode on.
  bool add(std::string_view text, std::string& out);

 private:
  unsigned bits_ = 0;
  int pending_ = 0;
  bool failed_ = false;
};

// Protected storage for the current user, as base64 text. Unprotect gives back valid UTF-8
// text only; nothing for bad base64, a missing or foreign key, or damaged data.
std::optional<std::string> dpapi_protect(std::string_view bytes);
std::optional<std::string> dpapi_unprotect(std::string_view base64_text);
// Same, with the key file given (tests).
std::optional<std::string> dpapi_protect(std::string_view bytes, const std::filesystem::path& key_file);
std::optional<std::string> dpapi_unprotect(std::string_view base64_text, const std::filesystem::path& key_file);

// The same two piece by piece (a chat history of tens of megabytes passes through no whole
// intermediate copy): what comes out of the pieces is, in all, what the whole calls give, and
// unprotected text counts only once finish() says it was genuine.
class DpapiStream {
 public:
  // With the key file given (tests), or the user's own.
  static std::unique_ptr<DpapiStream> protect(const std::optional<std::filesystem::path>& key_file = std::nullopt);
  static std::unique_ptr<DpapiStream> unprotect(const std::optional<std::filesystem::path>& key_file = std::nullopt);
  ~DpapiStream();
  // False once the work has failed.
  bool add(std::string_view in, std::string& out);
  bool finish(std::string& out);

 private:
  DpapiStream() = default;
  bool protecting_ = false;
  std::unique_ptr<platform::UserProtection> work_;
  Base64Encoder encoder_;
  Base64Decoder decoder_;
  Utf8Check checked_;
  std::string between_;  // the protected bytes on their way
};

namespace detail {
// Where a save may be made to fail on purpose (tests of interrupted saves).
// KeepOld: the old file moves to its other name (write_private_file_keeping_old only).
enum class SaveStep { None, CreateTemp, Write, Flush, Restrict, KeepOld, Rename, Renamed };
Status write_private_file_failing_at(const std::filesystem::path& target, std::string_view bytes,
                                     const std::filesystem::path& data_dir, SaveStep fail_at);
// Called as every save reaches each step (Renamed: just after the rename), on the saving
// thread. Tests of killed saves end the process there; nothing is called while none is set.
using SaveStepHook = void (*)(SaveStep);
void set_save_step_hook(SaveStepHook hook);
// restrict_to_owner with the step that applies the owner-only access given (tests make it fail
// in ways no real file does).
using ApplyMode = void (*)(const std::filesystem::path&, unsigned mode, std::error_code&);
Status restrict_to_owner_with(const std::filesystem::path& path, ApplyMode apply);
}  // namespace detail

}  // namespace qel
