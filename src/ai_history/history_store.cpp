#include "ai_history/history_store.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "ai_support/ai_support.hpp"
#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/json_write.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class ReadStatus { Ok, Missing, TooLarge, Failed };
fs::path history_dir(const HistoryEnv& env) { return env.data_dir / std::string(kHistoryFolder); }
fs::path main_path(const HistoryEnv& env, const std::string& uid) { return history_dir(env) / (uid + ".json"); }
fs::path backup_path(const HistoryEnv& env, const std::string& uid) {
  return history_dir(env) / (uid + ".previous.json");
}
// The dot after the uid keeps one account's copies apart from a longer uid's.
std::string damaged_prefix(const std::string& uid) { return uid + ".damaged-"; }

// The signed-in account, when the page names it.
Result<StationAccount> check_history_owner(const HistoryEnv& env, const std::string& owner_uid) {
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  if (account->uid != owner_uid) return fail_with(history_text::kOtherOwner);
  return account;
}

std::uint64_t saved_time(const json& envelope) {
  auto it = envelope.find("savedAt");
  if (it == envelope.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

std::optional<std::string> compact(const json& value) {
  try {
    return compact_json(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The protected form is {"payloadDpapi":"<sealed>","protection":...,"schema":2}, the payload
// tens of megabytes of base64 for a long history.
constexpr std::string_view kProtectedHead = R"({"payloadDpapi":")";
// How much of a stored file, or of a content to seal, is handled at a time.
constexpr std::size_t kPieceBytes = 256 * 1024;

// A stored file as JSON. In the form this store writes, the payload is taken as it stands, as a
// view of the bytes, and the value holds it as "". Anything else is parsed in full.
struct StoredJson {
  std::optional<json> value;
  std::optional<std::string_view> sealed;  // the payload left out of `value`
};

constexpr auto kBase64Chars = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
    t[c] = true;
  return t;
}();

// Where the run of base64 characters that begins `text` ends.
std::size_t base64_run(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && kBase64Chars[static_cast<unsigned char>(text[end])]) ++end;
  return end;
}

// The rest of a stored file after its payload, read with an empty payload in its place: a later
// member of the same name still wins.
std::optional<json> read_rest(std::string_view rest) {
  std::string text(kProtectedHead);
  text.append(rest);
  return read_json_value(text);
}

StoredJson parse_stored(std::string_view bytes) {
  if (bytes.substr(0, kProtectedHead.size()) == kProtectedHead) {
    const std::size_t start = kProtectedHead.size();
    const std::size_t end = start + base64_run(bytes.substr(start));
    if (end < bytes.size() && bytes[end] == '"')
      return {read_rest(bytes.substr(end)), bytes.substr(start, end - start)};
  }
  return {read_json_value(bytes), std::nullopt};
}

std::optional<std::string> open_sealed(std::string_view sealed, const HistoryEnv& env);
std::optional<std::string_view> sealed_payload(const StoredJson& parsed);
bool is_protected_form(const StoredJson& parsed);

// A stored file, read once: how it is stored and what it holds.
struct StoredFile {
  ReadStatus status = ReadStatus::Failed;
  bool protected_form = false;        // a JSON object whose payloadDpapi is present and not null
  bool sealed = false;                // ... and a text: the protected content
  std::optional<std::string> opened;  // that content, when asked for and it opened
  std::string bytes;                  // the whole file, unless it was read in pieces
};

// The content a save or a load goes by: the opened payload, or the bytes themselves (plain JSON
// from before the files were protected); nothing for a payload that did not open.
std::optional<std::string_view> stored_content(const StoredFile& f) {
  if (!f.sealed) return std::string_view(f.bytes);
  if (!f.opened) return std::nullopt;
  return std::string_view(*f.opened);
}

// Follows a file in the protected form this store writes as its pieces go by, the payload
// opened on the way (as base64, protected data, base64 again): neither the file nor a whole
// copy of any of those steps is ever held. At the first sign of another form it stops, and the
// file is read whole instead.
class SealedPieces {
 public:
  SealedPieces(const HistoryEnv& env, bool open, std::uint64_t file_bytes) : env_(env), open_(open) {
    if (!open) return;
    unprotect_ = DpapiStream::unprotect(env.key_file);
    opening_ = unprotect_ != nullptr;
    // The content is about 9/16 of the file (base64 twice over): room once, filled as it comes.
    if (opening_) plain_.reserve(static_cast<std::size_t>(file_bytes / 16 * 9 + 16));
  }

  bool add(std::string_view piece) {
    if (stage_ == Stage::Head) {
      const std::size_t take = std::min(kProtectedHead.size() - head_.size(), piece.size());
      head_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (kProtectedHead.substr(0, head_.size()) != head_) return false;
      if (head_.size() < kProtectedHead.size()) return true;
      stage_ = Stage::Payload;
    }
    if (stage_ == Stage::Payload) {
      const std::size_t run = base64_run(piece);
      open(piece.substr(0, run));
      if (run == piece.size()) return true;
      if (piece[run] != '"') return false;
      stage_ = Stage::Rest;
      piece.remove_prefix(run);
    }
    rest_.append(piece);
    return true;
  }

  // At the end of the file; false when it was not in that form after all.
  bool finish(StoredFile& f) {
    if (stage_ != Stage::Rest) return false;
    auto value = read_rest(rest_);
    if (!value || !value->is_object()) return false;
    auto it = value->find("payloadDpapi");
    if (it == value->end() || !it->is_string()) return false;
    f.protected_form = f.sealed = true;
    const std::string& text = it->get_ref<const std::string&>();
    if (!text.empty()) {
      // A later member of the same name is the payload.
      if (open_) f.opened = open_sealed(text, env_);
      return true;
    }
    text_.clear();
    if (opening_ && unprotect_->finish(text_) && decoder_.add(text_, plain_)) f.opened = std::move(plain_);
    return true;
  }

 private:
  void open(std::string_view sealed) {
    if (!opening_) return;
    text_.clear();
    opening_ = unprotect_->add(sealed, text_) && decoder_.add(text_, plain_);
  }

  enum class Stage { Head, Payload, Rest };
  const HistoryEnv& env_;
  bool open_;
  Stage stage_ = Stage::Head;
  std::string head_, rest_;
  std::unique_ptr<DpapiStream> unprotect_;
  bool opening_ = false;
  Base64Decoder decoder_;
  std::string text_;  // the content's base64 text, a piece at a time
  std::string plain_;
};

// Reads a stored file once: no link followed, no special file waited on, nothing above the
// cap read. The protected form is read in pieces (its payload opened when `open` asks);
// anything else whole.
StoredFile read_stored_file(const HistoryEnv& env, const fs::path& path, bool open) {
  StoredFile f;
  std::error_code ec;
  auto file = platform::open_single_regular_file(path, ec);
  if (file) {
    SealedPieces pieces(env, open, file->status.size);
    bool streamed = false;
    if (platform::read_whole_capped_pieces(
            file->handle, file->status.size, kHistoryFileLimit, kPieceBytes,
            [&](std::string_view piece) { return streamed = pieces.add(piece); }, ec) &&
        streamed && pieces.finish(f)) {
      f.status = ReadStatus::Ok;
      return f;
    }
    f = StoredFile{};
    if (!ec) {
      auto bytes = platform::read_whole_capped(file->handle, file->status.size, kHistoryFileLimit, ec);
      if (bytes) f.bytes = std::move(*bytes);
    }
  }
  if (ec) {
    f.status = ec == std::errc::file_too_large              ? ReadStatus::TooLarge
               : ec == std::errc::no_such_file_or_directory ? ReadStatus::Missing
                                                            : ReadStatus::Failed;
    return f;
  }
  f.status = ReadStatus::Ok;
  auto parsed = parse_stored(f.bytes);
  f.protected_form = is_protected_form(parsed);
  if (const auto sealed = sealed_payload(parsed)) {
    f.sealed = true;
    if (open) f.opened = open_sealed(*sealed, env);
  }
  return f;
}

// A stored file as load meets it, read once: the envelope it offers, and how it is stored.
struct StoredCandidate {
  StoredFile file;
  std::optional<json> envelope;
};

StoredCandidate read_history_candidate(const HistoryEnv& env, const fs::path& path) {
  StoredCandidate c;
  c.file = read_stored_file(env, path, true);
  if (c.file.status != ReadStatus::Ok) return c;
  if (const auto content = stored_content(c.file)) {
    auto envelope = read_json_value(*content);
    if (envelope && is_valid_history_envelope(*envelope)) c.envelope = std::move(envelope);
  }
  c.file.opened.reset();
  return c;
}

// What a save needs of a stored envelope, read without building it in memory: the same
// judgement as is_valid_history_envelope, saved_time and collect_session_ids of its value
// (a repeated member counts with its last occurrence, like the parsed value).
struct EnvelopeFacts {
  bool valid = false;
  std::uint64_t saved_at = 0;
  std::set<std::string> ids;
};

class FactsReader final : public JsonEvents {
 public:
  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool) override { return scalar(Scalar{}); }
  bool number_integer(std::int64_t v) override {
    return scalar(Scalar{true, v < 0 ? 0u : static_cast<std::uint64_t>(v), v == 1});
  }
  bool number_unsigned(std::uint64_t v) override { return scalar(Scalar{true, v, v == 1}); }
  bool number_float(double) override { return scalar(Scalar{}); }
  bool string(std::string& v) override {
    if (item_member_is_id()) {
      item_id_ = v;
      return true;
    }
    return scalar(Scalar{});
  }
  bool start_object() override { return open('o'); }
  bool end_object() override {
    if (stack_.size() == 3 && in_list_ && item_id_) list_ids_.insert(*item_id_);
    return close();
  }
  bool start_array() override { return open('a'); }
  bool end_array() override {
    if (stack_.size() == 2 && in_list_) {
      (root_key_ == "sessions" ? sessions_ : trash_) = std::move(list_ids_);
      in_list_ = false;
    }
    return close();
  }
  bool key(std::string& k) override {
    if (stack_.size() == 1) root_key_ = k;
    key_ = k;
    return true;
  }
  EnvelopeFacts facts() const {
    EnvelopeFacts f;
    f.valid = root_is_object_ && version_is_one_ && sessions_is_array_;
    f.saved_at = saved_at_;
    f.ids = sessions_;
    f.ids.insert(trash_.begin(), trash_.end());
    return f;
  }

 private:
  struct Scalar {
    bool integer = false;
    std::uint64_t value = 0;
    bool is_one = false;
  };
  bool item_member_is_id() const { return stack_.size() == 3 && in_list_ && key_ == "id"; }
  // A value that is not a container.
  bool scalar(Scalar v) {
    if (item_member_is_id()) item_id_.reset();
    if (stack_.size() == 1) member(v, false);
    return true;
  }
  void member(Scalar v, bool array) {
    if (root_key_ == "version") version_is_one_ = v.integer && v.is_one;
    if (root_key_ == "savedAt") saved_at_ = v.integer ? v.value : 0;
    if (root_key_ == "sessions") {
      sessions_is_array_ = array;
      sessions_.clear();
    }
    if (root_key_ == "trash") trash_.clear();
  }
  bool open(char kind) {
    if (stack_.size() >= kJsonMaxDepth) return false;
    if (stack_.empty()) root_is_object_ = kind == 'o';
    if (stack_.size() == 1) {
      member(Scalar{}, kind == 'a');
      in_list_ = kind == 'a' && (root_key_ == "sessions" || root_key_ == "trash");
      list_ids_.clear();
    }
    if ((stack_.size() == 2 && in_list_) || item_member_is_id()) item_id_.reset();
    stack_.push_back(kind);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<char> stack_;
  std::string root_key_, key_;
  bool root_is_object_ = false, version_is_one_ = false, sessions_is_array_ = false, in_list_ = false;
  std::uint64_t saved_at_ = 0;
  std::optional<std::string> item_id_;
  std::set<std::string> list_ids_, sessions_, trash_;
};

EnvelopeFacts envelope_facts(std::string_view text) {
  FactsReader reader;
  if (!read_json_events(text, reader)) return {};
  return reader.facts();
}

// The content of a parsed stored file in the protected form; nothing when it does not open.
std::optional<std::string> open_sealed(std::string_view sealed, const HistoryEnv& env) {
  auto text = env.key_file ? dpapi_unprotect(sealed, *env.key_file) : dpapi_unprotect(sealed);
  if (!text) return std::nullopt;
  return base64_decode(*text);
}

std::optional<std::string_view> sealed_payload(const StoredJson& parsed) {
  const std::optional<json>& value = parsed.value;
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("payloadDpapi");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() && parsed.sealed) return parsed.sealed;
  return std::string_view(text);
}

bool is_protected_form(const StoredJson& parsed) {
  const std::optional<json>& value = parsed.value;
  if (!value || !value->is_object()) return false;
  auto it = value->find("payloadDpapi");
  return it != value->end() && !it->is_null();
}

// The rest of the protected form after the payload, written as the JSON writer would (members
// in order, compact). Base64 text needs no escaping, and the payload is too large to pass
// through the writer character by character.
Result<std::string> protected_tail() {
  auto rest = compact(json{{"protection", kHistoryProtection}, {"schema", 2}});
  if (!rest) return fail_with(history_text::kCannotSerialiseProtected);
  return R"(","protection":)" + rest->substr(rest->find(':') + 1);
}

// What protecting a content needs, had before anything is written: the user's key and the tail.
struct Sealing {
  std::unique_ptr<DpapiStream> protect;
  std::string tail;
};

Result<Sealing> start_sealing(const HistoryEnv& env) {
  auto tail = protected_tail();
  if (!tail) return tail.take_error();
  auto protect = DpapiStream::protect(env.key_file);
  if (!protect) return fail_with(history_text::kCannotProtect);
  return Sealing{std::move(protect), std::move(*tail)};
}

// The protected form of `plain` handed to `put` a piece at a time: the head, the payload (the
// content's base64 text protected for the user, as base64) and the tail, the payload never
// whole in any of its steps. `put` answers false to stop (a failed write).
Status seal_into(std::string_view plain, Sealing& sealing, const std::function<bool(std::string_view)>& put) {
  if (!put(kProtectedHead)) return {};
  Base64Encoder text;
  std::string piece, sealed;
  for (std::size_t at = 0;; at += kPieceBytes) {
    const bool last = at + kPieceBytes >= plain.size();
    piece.clear();
    sealed.clear();
    text.add(plain.substr(std::min(at, plain.size()), kPieceBytes), piece);
    if (last) text.finish(piece);
    if (!sealing.protect->add(piece, sealed) || (last && !sealing.protect->finish(sealed)))
      return fail_with(history_text::kCannotProtect);
    if (!put(sealed)) return {};
    if (last) break;
  }
  put(sealing.tail);
  return {};
}

// The protected form goes to the file as it is made.
Status write_stored(const HistoryEnv& env, const fs::path& path, std::string_view plain) {
  auto sealing = start_sealing(env);
  if (!sealing) return sealing.take_error();
  return write_private_file_streamed(
      path,
      [&](const platform::FileHandle& temp) -> Status {
        std::error_code ec;
        Status sealed = seal_into(plain, *sealing, [&](std::string_view piece) {
          platform::write_all(temp, piece, ec);
          return !ec;
        });
        if (!sealed) return sealed;
        if (ec) return fail("保存未完成，请检查磁盘空间");
        return {};
      },
      env.data_dir);
}

// The backup that receives the old main file as it is stored: a second name for that file,
// which is already written and flushed, in place of a second copy of its bytes. Where the
// system makes no such name (a volume without hard links), the old content is protected anew.
Status keep_as_backup(const HistoryEnv& env, const fs::path& main, const fs::path& backup, std::string_view old) {
  std::error_code ec;
  const auto folder = platform::FolderHandle::open(main.parent_path(), ec);
  auto id = random_id();
  // A link at the backup's name is refused by the write below, as by every save.
  if (!ec && id && folder.kind(utf8_text(backup.filename()), ec) != platform::NodeKind::Symlink && !ec) {
    const std::string temp = writer_temp_name(kSaveTempPrefix, *id);
    folder.link_file(utf8_text(main.filename()), temp, ec);
    if (!ec) {
      // Owner-only like every stored copy, whatever the old main file was given.
      if (restrict_to_owner(main.parent_path() / temp)) folder.rename(temp, utf8_text(backup.filename()), ec);
      else ec = std::make_error_code(std::errc::permission_denied);
      if (!ec) return {};
      std::error_code ignored;
      folder.remove_file(temp, ignored);
    }
  }
  return write_stored(env, backup, old);
}

// Brings a stored file into the protected form, wrapping the exact bytes it was read with; a
// file that could not be read is left as it is. (A file not in that form was read whole.)
Status protect_read(const HistoryEnv& env, const fs::path& path, const StoredFile& file) {
  if (file.status == ReadStatus::TooLarge) return fail_with(history_text::kOldTooLarge);
  if (file.status != ReadStatus::Ok || file.protected_form) return {};
  return write_stored(env, path, file.bytes);
}

Status protect_in_place(const HistoryEnv& env, const fs::path& path) {
  return protect_read(env, path, read_stored_file(env, path, false));
}

// Names in the history folder that start with `prefix`, as text (invalid sequences
// replaced); an unlistable folder and unreadable entries give nothing.
std::vector<fs::path> entries_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_text(it->path().filename());
    if (name.rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  return out;
}

bool exists_nofollow(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

}  // namespace

bool is_valid_history_envelope(const json& envelope) {
  if (!envelope.is_object()) return false;
  auto version = envelope.find("version");
  auto sessions = envelope.find("sessions");
  return version != envelope.end() && version->is_number_integer() && *version == 1 && sessions != envelope.end() &&
         sessions->is_array();
}

std::set<std::string> collect_session_ids(const json& envelope) {
  std::set<std::string> ids;
  if (!envelope.is_object()) return ids;
  for (const char* key : {"sessions", "trash"}) {
    auto list = envelope.find(key);
    if (list == envelope.end() || !list->is_array()) continue;
    for (const json& item : *list) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id != item.end() && id->is_string()) ids.insert(id->get<std::string>());
    }
  }
  return ids;
}

Result<std::string> protect_history(std::string_view plain, const HistoryEnv& env) {
  auto sealing = start_sealing(env);
  if (!sealing) return sealing.take_error();
  std::string file;
  Status sealed = seal_into(plain, *sealing, [&](std::string_view piece) {
    file.append(piece);
    return true;
  });
  if (!sealed) return sealed.take_error();
  return file;
}

std::optional<std::string> unprotect_history(std::string_view stored, const HistoryEnv& env) {
  auto parsed = parse_stored(stored);
  if (!parsed.value) return std::nullopt;
  if (const auto sealed = sealed_payload(parsed)) return open_sealed(*sealed, env);
  // Plain JSON from before the files were protected.
  return std::string(stored);
}

Result<json> ai_history_load(const HistoryEnv& env, const std::string& owner_uid) {
  std::lock_guard lock(*env.lock);
  auto account = check_history_owner(env, owner_uid);
  if (!account) return account.take_error();
  const fs::path main = main_path(env, owner_uid);
  const fs::path backup = backup_path(env, owner_uid);
  // The main file is read once: what it offers and how it is stored come from the same bytes
  // (the history lock keeps every other save out meanwhile).
  StoredCandidate main_file = read_history_candidate(env, main);
  std::optional<json>& main_candidate = main_file.envelope;
  // The backup is offered only in place of the main file: read it only then.
  std::optional<StoredCandidate> backup_file;
  if (!main_candidate) backup_file = read_history_candidate(env, backup);
  std::optional<json> backup_candidate = backup_file ? std::move(backup_file->envelope) : std::nullopt;
  if (auto same = env.account->ensure_account_unchanged(*account); !same) return same.take_error();

  if (auto st = protect_read(env, main, main_file.file); !st) return st.take_error();
  main_file.file.bytes = std::string();
  Status backup_protected = backup_file ? protect_read(env, backup, backup_file->file) : protect_in_place(env, backup);
  if (!backup_protected) return backup_protected.take_error();
  for (const fs::path& damaged : entries_with_prefix(history_dir(env), damaged_prefix(owner_uid)))
    if (auto st = protect_in_place(env, damaged); !st) return st.take_error();

  json answer = {{"envelope", nullptr}, {"recovered", false}, {"warning", ""}};
  if (main_candidate) {
    answer["envelope"] = std::move(*main_candidate);
  } else if (backup_candidate) {
    answer["envelope"] = std::move(*backup_candidate);
    answer["recovered"] = true;
    answer["warning"] = history_text::kRecovered;
  } else if (exists_nofollow(main)) {
    answer["warning"] = history_text::kUnreadable;
  }
  return answer;
}

Result<json> ai_history_save(const HistoryEnv& env, const std::string& owner_uid, const json& envelope) {
  std::lock_guard lock(*env.lock);
  auto account = check_history_owner(env, owner_uid);
  if (!account) return account.take_error();
  if (auto same = env.account->ensure_account_unchanged(*account); !same) return same.take_error();
  if (!is_valid_history_envelope(envelope)) return fail_with(history_text::kInvalidEnvelope);
  auto fresh = compact(envelope);
  if (!fresh) return fail_with(history_text::kCannotSerialise);
  if (fresh->size() > kHistoryEnvelopeLimit) return fail_with(history_text::kTooLarge);

  const fs::path main = main_path(env, owner_uid);
  bool clean_damaged = false;
  const StoredFile stored = read_stored_file(env, main, true);
  if (stored.status == ReadStatus::TooLarge) return fail_with(history_text::kStoredTooLarge);
  if (stored.status != ReadStatus::Ok && stored.status != ReadStatus::Missing)
    return fail_with(history_text::kCannotReadOld);

  if (stored.status == ReadStatus::Ok) {
    const auto content = stored_content(stored);
    if (!content) return fail_with(history_text::kCannotDecrypt);
    const std::string_view old = *content;
    const EnvelopeFacts previous = envelope_facts(old);
    if (!previous.valid) {
      // Whatever the main file held moves into a damaged copy before it is replaced.
      auto id = random_id();
      if (!id) return id.take_error();
      const fs::path copy = history_dir(env) / (damaged_prefix(owner_uid) + *id + ".json");
      if (auto st = write_stored(env, copy, old); !st) return st.take_error();
    } else {
      if (previous.saved_at > saved_time(envelope)) return fail_with(history_text::kNewerStored);
      const auto now = collect_session_ids(envelope);
      bool removed = false;
      for (const auto& id : previous.ids) removed = removed || !now.count(id);
      // A removed conversation survives in no backup.
      clean_damaged = removed;
      // The old content already protected is stored as it was read: the same envelope under the
      // same key, without sealing it a second time.
      const fs::path backup = backup_path(env, owner_uid);
      Status st = removed         ? write_stored(env, backup, *fresh)
                  : stored.sealed ? keep_as_backup(env, main, backup, old)
                                  : write_stored(env, backup, old);
      if (!st) return st.take_error();
    }
  }

  if (auto st = write_stored(env, main, *fresh); !st) return st.take_error();
  if (clean_damaged) {
    for (const fs::path& damaged : entries_with_prefix(history_dir(env), damaged_prefix(owner_uid))) {
      std::error_code ec;
      fs::remove(damaged, ec);
      if (ec) return fail_with(history_text::kDamagedNotCleaned);
    }
  }
  return json{{"bytes", fresh->size()}, {"saved", true}};
}

Result<json> ai_history_export(const HistoryEnv& env, const std::string& owner_uid, const json& envelope,
                               const ExportLocationPicker& pick) {
  auto account = check_history_owner(env, owner_uid);
  if (!account) return account.take_error();
  if (!is_valid_history_envelope(envelope)) return fail_with(history_text::kExportInvalid);
  std::optional<fs::path> chosen = pick ? pick() : std::nullopt;
  // The pages read `saved`, so a closed dialog says it too.
  if (!chosen) return json{{"cancelled", true}, {"saved", false}};
  if (auto same = env.account->ensure_account_unchanged(*account); !same) return same.take_error();
  if (chosen->empty() || !chosen->is_absolute()) return fail_with(history_text::kExportLocation);
  std::string text;
  try {
    text = envelope.dump(2);
  } catch (const json::exception&) {
    return fail_with(history_text::kExportSerialise);
  }
  if (auto st = write_private_file(*chosen, text, env.data_dir); !st) return st.take_error();
  return json{{"saved", true}};
}

}  // namespace qel
