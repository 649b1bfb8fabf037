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

// The part of an envelope's text that the envelope rules read, built without the rest (a stored
// history is tens of megabytes of conversations): the root's `version` and `savedAt`, and of
// `sessions` and `trash` each item's `id`. Everything else is left out, and what a rule reads
// only by its kind stands in as an empty value of that kind. Object members are assigned in
// the order they come, so a repeated member counts with its last value, as in a parsed value.
class EnvelopeOutline final : public JsonEvents {
 public:
  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(std::int64_t v) override { return value(json(v)); }
  bool number_unsigned(std::uint64_t v) override { return value(json(v)); }
  bool number_float(double v) override { return value(json(v)); }
  bool string(std::string& v) override {
    // Only an item's id is read as text; elsewhere a text counts by its kind.
    return value(depth_ == 3 && in_item_ && item_key_ == "id" ? json(std::move(v)) : json(""));
  }
  bool start_object() override { return open(json::object()); }
  bool start_array() override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(std::string& k) override {
    if (depth_ == 1) root_key_ = std::move(k);
    else if (depth_ == 3) item_key_ = std::move(k);
    return true;
  }
  const json& outline() const { return outline_; }

 private:
  static bool is_list(const std::string& key) { return key == "sessions" || key == "trash"; }
  bool read_member() const { return root_key_ == "version" || root_key_ == "savedAt" || is_list(root_key_); }

  // A value at the current depth: the root, a root member, a list item or an item member.
  bool value(json v) {
    if (depth_ == 0) {
      outline_ = v.is_object() ? std::move(v) : json(nullptr);
    } else if (depth_ == 1 && read_member()) {
      in_list_ = is_list(root_key_) && v.is_array();
      outline_[root_key_] = std::move(v);
    } else if (depth_ == 2 && in_list_) {
      in_item_ = v.is_object();
      outline_[root_key_].push_back(in_item_ ? std::move(v) : json(nullptr));
    } else if (depth_ == 3 && in_item_ && item_key_ == "id") {
      outline_[root_key_].back()["id"] = std::move(v);
    }
    return true;
  }
  bool open(json container) {
    if (depth_ >= kJsonMaxDepth) return false;
    value(std::move(container));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_list_ = false;
    if (depth_ == 2) in_item_ = false;
    return true;
  }

  json outline_;
  std::size_t depth_ = 0;
  std::string root_key_, item_key_;
  bool in_list_ = false;  // inside `sessions` or `trash`, an array
  bool in_item_ = false;  // inside one of its items, an object
};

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

// The protected form goes to the file as it is made. With `keep_old_as`, the file `path` held
// moves to that name as the new one takes its place.
Status write_stored(const HistoryEnv& env, const fs::path& path, std::string_view plain,
                    const std::optional<fs::path>& keep_old_as = std::nullopt) {
  auto sealing = start_sealing(env);
  if (!sealing) return sealing.take_error();
  const SaveContent content = [&](const platform::FileHandle& temp) -> Status {
    std::error_code ec;
    Status sealed = seal_into(plain, *sealing, [&](std::string_view piece) {
      platform::write_all(temp, piece, ec);
      return !ec;
    });
    if (!sealed) return sealed;
    if (ec) return fail("保存未完成，请检查磁盘空间");
    return {};
  };
  if (keep_old_as)
    return write_private_file_keeping_old(path, utf8_text(keep_old_as->filename()), content, env.data_dir);
  return write_private_file_streamed(path, content, env.data_dir);
}

// A save of an earlier version made the backup a second name of the old main file until the
// new main file took its place; one ended in between left a single file under both names, which
// no read accepts (a stored file has one name only). Both names hold the same content, so the
// backup's name goes and the main file keeps it.
void part_shared_backup(const HistoryEnv& env, const std::string& uid) {
  std::error_code ec;
  const auto folder = platform::FolderHandle::open(history_dir(env), ec);
  if (ec) return;
  const std::string main = uid + ".json", backup = uid + ".previous.json";
  const platform::FileStatus main_status = folder.status(main, ec);
  if (ec || !main_status.is_regular || main_status.link_count != 2) return;
  const platform::FileHandle file = folder.open_for_deletion(backup, ec);
  if (ec) return;
  const platform::FileStatus backup_status = platform::status_of_handle(file, ec);
  if (!ec && backup_status.is_regular && platform::same_file(main_status, backup_status))
    folder.delete_opened(backup, file, ec);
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

std::uint64_t history_saved_time(const json& envelope) {
  if (!envelope.is_object()) return 0;
  auto it = envelope.find("savedAt");
  if (it == envelope.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

EnvelopeFacts envelope_facts(const json& envelope) {
  EnvelopeFacts facts;
  facts.valid = is_valid_history_envelope(envelope);
  facts.saved_at = history_saved_time(envelope);
  facts.ids = collect_session_ids(envelope);
  return facts;
}

EnvelopeFacts envelope_facts(std::string_view text) {
  EnvelopeOutline outline;
  if (!read_json_events(text, outline)) return {};
  return envelope_facts(outline.outline());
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
  part_shared_backup(env, owner_uid);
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
  const fs::path backup = backup_path(env, owner_uid);
  part_shared_backup(env, owner_uid);
  bool clean_damaged = false;
  bool keep_old_main = false;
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
      if (previous.saved_at > history_saved_time(envelope)) return fail_with(history_text::kNewerStored);
      const auto now = collect_session_ids(envelope);
      bool removed = false;
      for (const auto& id : previous.ids) removed = removed || !now.count(id);
      // A removed conversation survives in no backup.
      clean_damaged = removed;
      // An old content already protected becomes the backup as it is stored: the same envelope
      // under the same key, moved aside as the new main file takes its place, without sealing
      // or writing it a second time.
      keep_old_main = !removed && stored.sealed;
      if (!keep_old_main) {
        if (auto st = write_stored(env, backup, removed ? std::string_view(*fresh) : old); !st) return st.take_error();
      }
    }
  }

  if (auto st = write_stored(env, main, *fresh, keep_old_main ? std::optional(backup) : std::nullopt); !st)
    return st.take_error();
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
