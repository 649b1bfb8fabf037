/*
 * Carries one AI chat request to the site and passes its streamed answer on as events, one per
 * JSON line. `ai_stream` gathers the account, the checked and redacted body and the token, takes
 * the single slot in `AiStreamRequests`, runs `stream_ai_chat` and frees the slot again.
 * Cancelling comes from outside through that mutex-guarded table: it raises a signal which the
 * HTTP exchange polls. Failures come back as a `Status` with a text from `ai_text`, while records
 * already emitted stay delivered.
 */
#include "ai_commands/ai_stream.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "core/redact.hpp"
#include "platform/json_read.hpp"
#include "platform/utf8.hpp"

namespace qel {

namespace {

using nlohmann::json;

// The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw from `dump`.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Changes only string contents of "user" and "tool" turns, in place. Other roles and turns of
// another shape pass through untouched, so nothing is rejected here.
void redact_turns(json& turns) {
  if (!turns.is_array()) return;
  for (json& turn : turns) {
    if (!turn.is_object()) continue;
    auto role = turn.find("role");
    auto content = turn.find("content");
    if (role == turn.end() || !role->is_string() || content == turn.end() || !content->is_string()) continue;
    const auto& r = role->get_ref<const std::string&>();
    if (r != "user" && r != "tool") continue;
    *content = redact_secrets_trimmed(content->get_ref<const std::string&>());
  }
}

// Visible ASCII and tab only, starting with the exact media type (parameters may follow).
bool is_ndjson_type(const std::optional<std::string>& value) {
  if (!value) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return value->rfind("application/x-ndjson", 0) == 0;
}

// An error answer's body is read whole up to this size; a longer one counts as unreadable.
constexpr std::size_t kErrorBodyLimit = kAiAnswerLimit;

// An unreadable, oversized or non-JSON body is no separate failure: the text falls back to
// `kUnavailable` with the status behind it, so a 503 ends in "（503）".
std::string error_answer_text(int status, HttpExchange& exchange) {
  std::string body;
  bool readable = true;
  for (;;) {
    auto piece = exchange.next_piece();
    if (!piece) {
      readable = false;
      break;
    }
    if (piece->end()) break;
    // Tested before appending, so `body` never grows past the limit.
    if (body.size() + piece->data.size() > kErrorBodyLimit) {
      readable = false;
      break;
    }
    body += piece->data;
  }
  std::optional<json> parsed = readable ? read_json_value(body) : std::nullopt;
  std::string message(ai_text::kUnavailable);
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_string()) message = error->get<std::string>();
  }
  // Cut before the quota prefix or the status is added, so a long server message cannot push
  // either of them off.
  message = first_utf8_chars(message, 300);
  if (parsed && parsed->is_object()) {
    auto code = parsed->find("code");
    if (code != parsed->end() && code->is_string() && code->get_ref<const std::string&>() == "QUOTA_EXHAUSTED")
      return "[QUOTA_EXHAUSTED] " + message;
  }
  return message + "（" + std::to_string(status) + "）";
}

}  // namespace

// Admits only into an empty table: a running request blocks every other one, whatever its id. On
// refusal the table is unchanged, so the caller must not call `remove`.
bool AiStreamRequests::try_admit(const std::string& request_id, CancelSignal::Sender signal) {
  std::lock_guard lock(mutex_);
  if (!entries_.empty()) return false;
  entries_.emplace(request_id, std::move(signal));
  return true;
}

void AiStreamRequests::remove(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(request_id);
}

void AiStreamRequests::cancel(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  if (it != entries_.end()) it->second.set();
}

// Raises the signals but leaves the entries. `empty` turns true only once each running `ai_stream`
// has removed its own.
void AiStreamRequests::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, signal] : entries_) signal.set();
}

bool AiStreamRequests::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

Result<json> prepare_ai_chat_body(const json& body) {
  if (!body.is_object()) return Error{std::string(ai_text::kBadRequest)};
  auto id = body.find("requestId");
  if (id == body.end() || !id->is_string() || !is_uuid_text(id->get_ref<const std::string&>()))
    return Error{std::string(ai_text::kBadRequest)};
  // Measured as the page sent it, before redaction changes the texts.
  if (compact(body).size() > kAiBodyLimit) return Error{std::string(ai_text::kBadRequest)};
  // Works on a copy. A missing list is sent as an explicit null, so both keys are present in the
  // result.
  json out = body;
  for (const char* key : {"messages", "previousMessages"}) {
    if (!out.contains(key)) {
      out[key] = nullptr;
      continue;
    }
    redact_turns(out[key]);
  }
  return out;
}

Status ai_stream(const json& body, const AiStreamEnv& env) {
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  auto prepared = prepare_ai_chat_body(body);
  if (!prepared) return prepared.take_error();
  const std::string token = env.auth_token ? env.auth_token() : std::string();
  if (token.empty()) return Error{std::string(ai_text::kSignIn)};
  const std::string request_id = (*prepared)["requestId"].get<std::string>();
  auto [sender, signal] = CancelSignal::create();
  if (!env.requests->try_admit(request_id, std::move(sender))) return Error{std::string(ai_text::kBusy)};
  // The slot is held for the whole transfer and given back whatever status comes out.
  Status outcome = stream_ai_chat(*account, token, *prepared, signal, request_id, env);
  env.requests->remove(request_id);
  return outcome;
}

Status stream_ai_chat(const StationAccount& captured, const std::string& token, const json& body,
                      const CancelSignal::Receiver& cancel, const std::string& request_id, const AiStreamEnv& env) {
  // Checked again just before sending, since the account may have changed after `captured` was
  // taken.
  if (auto same = env.account->ensure_account_unchanged(captured); !same) return same;

  HttpClientConfig config = env.http_base;
  config.connect_timeout = std::chrono::seconds(20);
  config.total_timeout = std::chrono::seconds(270);
  // A 3xx answer is therefore not followed; it lands in the error branch below with its own
  // status.
  config.redirects = RedirectRule::never();
  config.decompress = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) return Error{std::string(ai_text::kNoClient)};

  HttpRequest request;
  request.method = "POST";
  request.url = site_origin() + std::string(kAiChatPath);
  request.headers = {{"Cookie", "auth_token=" + token}, {"Content-Type", "application/json"}};
  request.body = compact(body);

  // An error answer's body is read to its end whatever the signal says.
  bool watching = true;
  // `watching` is captured by reference, so clearing it later also affects polls made during
  // `next_piece`.
  auto opened = (*client)->open(request, [&] { return watching && cancel.raised(); });
  if (!opened) {
    if (opened.error().is_cancelled()) return Error{std::string(ai_text::kStoppedBeforeHead)};
    return Error{std::string(ai_text::kNoConnection)};
  }
  HttpExchange& exchange = **opened;
  const int status = exchange.head().status;
  if (status < 200 || status > 299) {
    watching = false;
    return Error{error_answer_text(status, exchange)};
  }
  if (!is_ndjson_type(exchange.head().header("content-type"))) return Error{std::string(ai_text::kBadType)};

  std::string pending;
  std::size_t total = 0;
  bool terminal = false;
  for (;;) {
    auto piece = exchange.next_piece();
    if (!piece) {
      if (piece.error().is_cancelled()) return Error{std::string(ai_text::kStoppedMidway)};
      return Error{std::string(ai_text::kBroken)};
    }
    if (piece->end()) {
      // Success needs both a "done" or "error" record and no unfinished line left over. A
      // server-side "error" record thus still returns success here; the page learns of it from the
      // event.
      if (terminal && pending.empty()) return {};
      return Error{std::string(ai_text::kUnfinished)};
    }
    total += piece->data.size();
    if (total > kAiAnswerLimit) return Error{std::string(ai_text::kTooLong)};
    pending += piece->data;
    std::size_t start = 0;
    // With `{"a":1}` plus a line feed and then `{"b"` pending, the feed is at 7: bytes 0 to 7 are
    // parsed, `start` becomes 8, and the erase below leaves `{"b"` for the next piece.
    for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
      auto record = read_json_value(std::string_view(pending).substr(start, lf + 1 - start));
      start = lf + 1;
      if (!record) return Error{std::string(ai_text::kUnparsable)};
      if (record->is_object()) {
        auto type = record->find("type");
        if (type != record->end() && type->is_string() &&
            (type->get_ref<const std::string&>() == "done" || type->get_ref<const std::string&>() == "error"))
          terminal = true;
      }
      // Must follow the type check, because the record is moved from here.
      env.events->emit(event::kAiStream, json{{"event", std::move(*record)}, {"requestId", request_id}});
    }
    pending.erase(0, start);
    // Measured after whole lines are erased, so only the unfinished line counts, not a large piece
    // holding many short ones.
    if (pending.size() > kAiPendingLimit) return Error{std::string(ai_text::kLineTooLong)};
  }
}

void ai_cancel(AiStreamRequests& requests, std::string_view request_id) { requests.cancel(request_id); }

}  // namespace qel
