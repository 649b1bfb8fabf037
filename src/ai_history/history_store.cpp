#include "ai_history/history_store.hpp"

#include <system_error>
#include <vector>

#include "ai_support/ai_support.hpp"
#include "core/private_file.hpp"
#include "platform/capped_read.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8_path.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class ReadStatus { Ok, Missing, TooLarge, Failed };
struct StoredRead {
  ReadStatus status = ReadStatus::Failed;
  std::string bytes;
};

// A whole stored file: no link followed, no special file waited on, nothing above `cap` read.
StoredRead read_stored(const fs::path& path, std::size_t cap) {
  std::error_code ec;
  auto bytes = platform::read_capped_file(path, cap, ec);
  if (bytes) return {ReadStatus::Ok, std::move(*bytes)};
  if (ec == std::errc::file_too_large) return {ReadStatus::TooLarge, {}};
  return {ec == std::errc::no_such_file_or_directory ? ReadStatus::Missing : ReadStatus::Failed, {}};
}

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
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A stored file as JSON. The sealed payload of the protected form is tens of megabytes of
// base64; in the form this store writes it is taken as it stands, as a view of the bytes,
// instead of going through the general parser character by character or into a copy: the
// value then holds it as "". Anything else is parsed in full.
struct StoredJson {
  std::optional<json> value;
  std::optional<std::string_view> sealed;  // the payload left out of `value`
};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

StoredJson parse_stored(std::string_view bytes) {
  constexpr std::string_view kOpening = R"({"payloadDpapi":")";
  if (bytes.substr(0, kOpening.size()) == kOpening) {
    const std::size_t start = kOpening.size();
    std::size_t end = start;
    while (end < bytes.size() && is_base64_char(bytes[end])) ++end;
    if (end < bytes.size() && bytes[end] == '"') {
      // The rest with an empty payload; a later member of the same name still wins.
      std::string rest(kOpening);
      rest.append(bytes.substr(end));
      return {read_json_value(rest), bytes.substr(start, end - start)};
    }
  }
  return {read_json_value(bytes), std::nullopt};
}

std::optional<std::string> open_sealed(std::string_view sealed, const HistoryEnv& env);
std::optional<std::string_view> sealed_payload(const StoredJson& parsed);
bool is_protected_form(const StoredJson& parsed);

// A stored file as load meets it, read once: the envelope it offers, and whether it is
// already in the protected form.
struct StoredCandidate {
  StoredRead read;
  std::optional<json> envelope;
  bool protected_form = false;
};

StoredCandidate read_history_candidate(const HistoryEnv& env, const fs::path& path) {
  StoredCandidate c;
  c.read = read_stored(path, kHistoryFileLimit);
  if (c.read.status != ReadStatus::Ok) return c;
  std::optional<std::string> opened;
  {
    auto parsed = parse_stored(c.read.bytes);
    c.protected_form = is_protected_form(parsed);
    if (const auto sealed = sealed_payload(parsed)) {
      opened = open_sealed(*sealed, env);
      if (!opened) return c;
    }
  }
  // Plain JSON from before the files were protected is the content itself.
  auto envelope = read_json_value(opened ? std::string_view(*opened) : std::string_view(c.read.bytes));
  if (envelope && is_valid_history_envelope(*envelope)) c.envelope = std::move(envelope);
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

class FactsReader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool) override { return scalar(Scalar{}); }
  bool number_integer(number_integer_t v) override {
    return scalar(Scalar{true, v < 0 ? 0u : static_cast<std::uint64_t>(v), v == 1});
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Scalar{true, v, v == 1}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar{}); }
  bool string(string_t& v) override {
    if (item_member_is_id()) {
      item_id_ = v;
      return true;
    }
    return scalar(Scalar{});
  }
  bool binary(binary_t&) override { return scalar(Scalar{}); }
  bool start_object(std::size_t) override { return open('o'); }
  bool end_object() override {
    if (stack_.size() == 3 && in_list_ && item_id_) list_ids_.insert(*item_id_);
    return close();
  }
  bool start_array(std::size_t) override { return open('a'); }
  bool end_array() override {
    if (stack_.size() == 2 && in_list_) {
      (root_key_ == "sessions" ? sessions_ : trash_) = std::move(list_ids_);
      in_list_ = false;
    }
    return close();
  }
  bool key(string_t& k) override {
    if (stack_.size() == 1) root_key_ = k;
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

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
  // The parser stops at a NUL byte as if the text ended there.
  if (text.find('\0') != std::string_view::npos) return {};
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return {};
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

// The protected form is {"payloadDpapi":"<sealed>","protection":...,"schema":2}: written as the
// JSON writer would (members in order, compact). Base64 text needs no escaping, and the payload
// is too large to pass through the writer character by character.
constexpr std::string_view kProtectedHead = R"({"payloadDpapi":")";
Result<std::string> protected_tail() {
  auto rest = compact(json{{"protection", kHistoryProtection}, {"schema", 2}});
  if (!rest) return fail_with(history_text::kCannotSerialiseProtected);
  return R"(","protection":)" + rest->substr(rest->find(':') + 1);
}

// The sealed data is the base64 text of the content.
Result<std::string> seal_history(std::string_view plain, const HistoryEnv& env) {
  const std::string text = base64_encode(plain);
  auto sealed = env.key_file ? dpapi_protect(text, *env.key_file) : dpapi_protect(text);
  if (!sealed) return fail_with(history_text::kCannotProtect);
  return std::move(*sealed);
}

// The protected form goes to the file in its three pieces, never copied into one.
Status write_stored(const HistoryEnv& env, const fs::path& path, std::string_view plain) {
  auto sealed = seal_history(plain, env);
  if (!sealed) return sealed.take_error();
  auto tail = protected_tail();
  if (!tail) return tail.take_error();
  return write_private_file_streamed(
      path,
      [&](const platform::FileHandle& temp) -> Status {
        std::error_code ec;
        for (std::string_view piece : {kProtectedHead, std::string_view(*sealed), std::string_view(*tail)})
          if (!ec) platform::write_all(temp, piece, ec);
        if (ec) return fail("保存未完成，请检查磁盘空间");
        return {};
      },
      env.data_dir);
}

// The backup that receives the old main file as it is stored: a second name for that file,
// which is already written and flushed, in place of a second copy of its bytes. Where the
// system makes no such name (a volume without hard links), the bytes are written.
Status keep_as_backup(const HistoryEnv& env, const fs::path& main, const fs::path& backup, std::string_view bytes) {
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
  return write_private_file(backup, bytes, env.data_dir);
}

// Brings a stored file into the protected form, wrapping the exact bytes it was read with; a
// file that could not be read is left as it is.
Status protect_read(const HistoryEnv& env, const fs::path& path, const StoredRead& read, bool protected_form) {
  if (read.status == ReadStatus::TooLarge) return fail_with(history_text::kOldTooLarge);
  if (read.status != ReadStatus::Ok || protected_form) return {};
  return write_stored(env, path, read.bytes);
}

Status protect_in_place(const HistoryEnv& env, const fs::path& path) {
  auto read = read_stored(path, kHistoryFileLimit);
  const bool protected_form = read.status == ReadStatus::Ok && is_protected_form(parse_stored(read.bytes));
  return protect_read(env, path, read, protected_form);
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
  auto sealed = seal_history(plain, env);
  if (!sealed) return sealed.take_error();
  auto tail = protected_tail();
  if (!tail) return tail.take_error();
  std::string file;
  file.reserve(kProtectedHead.size() + sealed->size() + tail->size());
  file.append(kProtectedHead).append(*sealed).append(*tail);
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

  if (auto st = protect_read(env, main, main_file.read, main_file.protected_form); !st) return st.take_error();
  main_file.read.bytes = std::string();
  Status backup_protected = backup_file ? protect_read(env, backup, backup_file->read, backup_file->protected_form)
                                        : protect_in_place(env, backup);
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
  auto read = read_stored(main, kHistoryFileLimit);
  if (read.status == ReadStatus::TooLarge) return fail_with(history_text::kStoredTooLarge);
  if (read.status != ReadStatus::Ok && read.status != ReadStatus::Missing)
    return fail_with(history_text::kCannotReadOld);

  if (read.status == ReadStatus::Ok) {
    std::optional<std::string> opened;  // the content, when the file is in the protected form
    {
      auto parsed = parse_stored(read.bytes);
      if (const auto sealed = sealed_payload(parsed)) {
        opened = open_sealed(*sealed, env);
        if (!opened) return fail_with(history_text::kCannotDecrypt);
      }
    }
    const std::string_view old = opened ? std::string_view(*opened) : std::string_view(read.bytes);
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
      Status st = removed  ? write_stored(env, backup, *fresh)
                  : opened ? keep_as_backup(env, main, backup, read.bytes)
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
