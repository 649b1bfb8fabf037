/*
 * Carries one page request to the site and turns the answer into a JSON reply. Method, path, query
 * and body are checked first, so a refused request touches neither the config nor the network. The
 * stored token is copied under the config lock, the lock is let go for the exchange, and it is
 * taken again before the login or account changes. If the token differs by then, the answer is
 * dropped. Answers from the sign-in paths can also replace the stored token, change the account
 * and emit account events.
 */
#include "core/api_proxy.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/file_helpers.hpp"
#include "core/url.hpp"
#include "platform/json_read.hpp"
#include "platform/memory.hpp"

namespace qel {
namespace {

enum class QueryRule { kNone, kViewDirectory, kServer, kClient };

struct AllowedPath {
  std::string_view method;
  std::string_view path;
  QueryRule query;
};

// Rows match on exact method and path, so "/api/auth/me/" is not covered by "/api/auth/me". A new
// endpoint needs one row per method, with the rule for its query.
constexpr AllowedPath kAllowList[] = {
    {"GET", "/api/auth/me", QueryRule::kNone},
    {"GET", "/api/ai/quota", QueryRule::kNone},
    {"GET", "/api/web-map/servers", QueryRule::kNone},
    {"GET", "/api/downloader/files", QueryRule::kNone},
    {"GET", "/api/downloader/quota", QueryRule::kNone},
    {"GET", "/api/downloader/stats", QueryRule::kNone},
    {"GET", "/downloads/version.json", QueryRule::kNone},
    {"GET", "/api/downloader/heartbeat", QueryRule::kNone},
    {"GET", "/api/downloader/join-servers", QueryRule::kViewDirectory},
    {"GET", "/api/downloader/agreement-status", QueryRule::kNone},
    {"GET", "/api/web-map/server-state", QueryRule::kServer},
    {"GET", "/api/downloader/agent-version", QueryRule::kClient},
    {"POST", "/api/auth/login", QueryRule::kNone},
    {"POST", "/api/auth/logout", QueryRule::kNone},
    {"POST", "/api/ai/allowance-requests", QueryRule::kNone},
    {"POST", "/api/downloader/agreement-accept", QueryRule::kNone},
    {"POST", "/api/downloader/speedtest-report", QueryRule::kNone},
};

// These paths differ in three ways: their cookies may replace the stored token, their answers get
// no tag, and their answers can change the account.
bool is_sign_in_path(std::string_view path) {
  return path == "/api/auth/me" || path == "/api/auth/login" || path == "/api/auth/logout";
}

// One letter of the set, then one to four digits without a leading zero: "c12" passes, while
// "c012", "c" and "c12345" fail.
bool valid_server_id(std::string_view v) {
  if (v.size() < 2 || v.size() > 5) return false;
  if (std::string_view("abcgq").find(v[0]) == std::string_view::npos) return false;
  if (v[1] == '0') return false;
  return std::all_of(v.begin() + 1, v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_client_name(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool query_allowed(QueryRule rule, std::string_view query) {
  switch (rule) {
    // A path ending in a bare "?" also arrives here with an empty query.
    case QueryRule::kNone: return query.empty();
    case QueryRule::kViewDirectory: return query.empty() || query == "view=directory";
    case QueryRule::kServer:
    case QueryRule::kClient: {
      auto pairs = parse_form_urlencoded(query);
      // Exactly one pair, so a repeated or additional parameter is refused even when the first is
      // valid.
      if (pairs.size() != 1) return false;
      if (rule == QueryRule::kServer) return pairs[0].first == "server" && valid_server_id(pairs[0].second);
      return pairs[0].first == "client" && valid_client_name(pairs[0].second);
    }
  }
  return false;
}

// A missing or non-string token reads as empty, which api_request treats as no login: no cookie is
// sent, and the later comparison sees both cases as equal.
std::string token_of(const nlohmann::json& cfg) {
  auto it = cfg.find("authToken");
  if (it != cfg.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Status 0 stands for a request that got no answer, so it is not ok; 399 still is, 400 is not.
nlohmann::json api_response(int status, nlohmann::json data) {
  return {{"status", status}, {"ok", status != 0 && status < 400}, {"data", std::move(data)}};
}

// The tag of an answer's text: its SHA-256, which changes with any byte of it.
std::string answer_tag(std::string_view answer) { return sha256_hex(answer); }

}  // namespace

Status validate_api_request(std::string_view method, std::string_view api_path, std::string_view origin) {
  const Error refused{std::string(kApiUnsupportedText)};
  if (api_path.empty() || api_path.size() > kApiMaxPathBytes || api_path.front() != '/') return refused;
  // Read as unsigned, bytes from 0x80 up pass this loop; the exact path match and the query rules
  // turn them away later.
  for (unsigned char c : api_path) {
    if (c == '#' || c == '\\' || c < 0x21 || c == 0x7F) return refused;
  }
  auto q = api_path.find('?');
  std::string_view path = api_path.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : api_path.substr(q + 1);
  // An escape could spell a dot or slash that the segment check below would not recognise. The
  // query may still hold escapes.
  if (path.find('%') != std::string_view::npos) return refused;
  // Walks the segments after the leading slash: "/api/../x" yields "api", then "..", and is
  // refused there.
  for (std::size_t start = 1; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return refused;
    start = end + 1;
  }
  // The joined URL must parse back to the same origin and path, so that what is requested is what
  // the allow-list compared.
  auto url = parse_url(std::string(origin) + std::string(api_path));
  if (!url || url->origin() != origin || url->path != path) return refused;
  for (const auto& row : kAllowList) {
    if (row.method == method && row.path == path) {
      return query_allowed(row.query, query) ? Status() : Status(refused);
    }
  }
  return refused;
}

Result<std::optional<std::string>> api_request_body(std::string_view method,
                                                    const std::optional<nlohmann::json>& body) {
  // JSON null counts as absent, so a GET with a null body passes.
  bool present = body && !body->is_null();
  if (!present) return std::optional<std::string>();
  if (method == "GET") return fail(std::string(kApiBodyInvalidText));
  // With the replace handler, text that is not UTF-8 gets replacement characters instead of making
  // dump throw. The size check then counts the bytes really sent.
  std::string text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kApiMaxRequestBodyBytes) return fail(std::string(kApiBodyInvalidText));
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> auth_token_from_set_cookies(const std::vector<std::string>& values) {
  std::optional<std::string> token;
  for (const auto& v : values) {
    bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (!visible) continue;
    std::string_view pair(v);
    // Attributes after the first ";" are cut off and the rest splits at its first "=", so
    // "auth_token=ab=; Path=/" gives "ab=". An empty value gives an empty token, which differs
    // from no token at all.
    pair = pair.substr(0, pair.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ascii_space(pair.substr(0, eq)) == "auth_token") token = trim_ascii_space(pair.substr(eq + 1));
  }
  return token;
}

Result<nlohmann::json> api_request(const ApiProxy& proxy, std::string_view method, std::string_view api_path,
                                   const std::optional<nlohmann::json>& body,
                                   const std::optional<std::string>& unchanged_since) {
  if (auto ok = validate_api_request(method, api_path, proxy.origin); !ok) return ok.take_error();
  auto sent_body = api_request_body(method, body);
  if (!sent_body) return sent_body.take_error();
  std::string_view path = api_path.substr(0, api_path.find('?'));

  // Kept for the comparison after the exchange. The inner scope ends the lock, so other users of
  // the config need not wait for the network.
  std::string token;
  {
    auto locked = proxy.config.lock();
    token = token_of(locked.value());
  }

  auto client = proxy.client();
  if (!client) return client.take_error();

  HttpRequest request;
  request.method = std::string(method);
  request.url = proxy.origin + std::string(api_path);
  if (!token.empty()) request.headers.push_back({"Cookie", "auth_token=" + token});
  if (sent_body.value()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *sent_body.value();
  }

  auto opened = client.value()->open(request);
  // A failed open is a normal reply with status 0, unlike an answer broken off midway, which fails
  // the call. Both leave the token and account as they were.
  if (!opened) return api_response(0, {{"error", std::string(kApiUnreachableText)}});
  HttpExchange& exchange = *opened.value();
  const int status = exchange.head().status;

  std::optional<std::string> new_token;
  if (is_sign_in_path(path)) new_token = auth_token_from_set_cookies(exchange.head().header_values("set-cookie"));

  // A declared length over the cap ends the call before any of the body is read. The loop counts
  // as well, since the length may be absent.
  if (auto declared = exchange.head().content_length; declared && *declared > kApiMaxAnswerBytes)
    return fail(std::string(kApiTooLongText));
  std::string answer;
  while (true) {
    auto piece = exchange.next_piece();
    if (!piece) return fail(std::string(kApiInterruptedText));
    if (piece->end()) break;
    if (answer.size() + piece->data.size() > kApiMaxAnswerBytes) return fail(std::string(kApiTooLongText));
    answer += piece->data;
  }
  // A tag for a successful answer when asked; an answer the caller already holds is not parsed.
  std::optional<std::string> tag;
  if (unchanged_since && status >= 200 && status < 400 && !is_sign_in_path(path)) tag = answer_tag(answer);
  const bool unchanged = tag && *tag == *unchanged_since;
  // Unreadable and too deeply nested answers alike carry no data.
  nlohmann::json data;
  if (!unchanged) {
    auto parsed = read_json(answer);
    if (parsed) data = std::move(parsed).value();
  }
  // A large answer leaves its peak in this thread's arena; an idle window should not hold it.
  const bool large = answer.size() >= platform::kLargeValueBytes;
  // Swapping with a temporary gives the buffer up, where clear() could keep its capacity. The tag,
  // the parsed data and the size are all taken before this.
  std::string().swap(answer);
  if (large) platform::return_free_memory();

  // What a sign-in path's answer says about the account: a member signed in, or signed out.
  std::optional<std::string> signed_in_uid;
  bool signs_out = false;
  if (is_sign_in_path(path)) {
    bool success = data.is_object() && data.contains("success") && data["success"] == true;
    if (status < 400 && success) {
      if (path == "/api/auth/logout") {
        signs_out = true;
      } else if (data.contains("user") && data["user"].is_object()) {
        const auto& u = data["user"];
        if (auto it = u.find("uid"); it != u.end()) {
          // Unsigned comes first because a uid above the signed 64-bit range would not survive the
          // signed read. Negative, fractional or text uids name no account.
          if (it->is_number_unsigned()) signed_in_uid = std::to_string(it->get<std::uint64_t>());
          else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            signed_in_uid = std::to_string(it->get<std::int64_t>());
        }
      }
    } else if (status == 401 || status == 403) {
      signs_out = true;
    }
  }
  // One sign-in is one account change for the pages: when the answer itself names the new
  // account, the token's own change sends no event of its own.
  const bool answer_tells = signs_out || signed_in_uid.has_value();

  // Held until the return, so comparing, saving and replacing the token form one step for other
  // users of the lock.
  auto locked = proxy.config.lock();
  if (token_of(locked.value()) != token) return fail(std::string(kApiLoginChangedText));

  if (new_token) {
    // Changes go into a copy, and replace runs only after the save succeeds; a failed save leaves
    // the old token in memory.
    nlohmann::json copy = locked.value();
    auto old = copy.find("authToken");
    bool changed = old == copy.end() || !old->is_string() || old->get<std::string>() != *new_token;
    copy["authToken"] = *new_token;
    if (changed) {
      proxy.account.clear_account();
      if (!answer_tells) proxy.events.emit(event::kAccountChanged, {{"uid", ""}});
    }
    if (auto saved = save_config(locked.env(), copy); !saved) {
      // The account stays cleared; the answer's own account is not applied.
      if (changed && answer_tells) proxy.events.emit(event::kAccountChanged, {{"uid", ""}});
      return saved.take_error();
    }
    locked.replace(std::move(copy));
  }

  // This branch does not touch authToken; only a cookie handled above replaces it.
  if (signs_out) {
    proxy.account.clear_account();
    proxy.events.emit(event::kAccountChanged, {{"uid", ""}});
  } else if (signed_in_uid) {
    if (proxy.account.set_account(*signed_in_uid)) proxy.events.emit(event::kAccountChanged, {{"uid", *signed_in_uid}});
  }
  auto reply = api_response(status, std::move(data));
  if (tag) reply["tag"] = *tag;
  if (unchanged) reply["unchanged"] = true;
  return reply;
}

}  // namespace qel
