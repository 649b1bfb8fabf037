#pragma once
// HTTP on libcurl for everything that talks to the community site (and downloads).
//
// - An HttpClient holds its settings and a connection pool (connections and TLS sessions are
//   reused across its requests); it is safe to use from several threads at once.
// - Redirects are followed by our own code, so a RedirectRule decides every hop; the total
//   time-out runs across all hops, from sending the first request until the body is read.
// - open() returns once the final answer's status and headers are in; the body is then pulled
//   piece by piece with next_piece(), so callers can judge the head, cap the body and stop.
// - Cancellation: a caller-supplied check is polled at least every 10 ms while waiting (connect,
//   TLS, head, body); a cancelled call returns HttpErrorKind::kCancelled.
// - Development builds (QEL_DEV_SITE=ON) route the site host to QEL_DEV_SITE_CONNECT (host:port)
//   and additionally trust the PEM in QEL_DEV_CA; certificate checks always stay on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace qel {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// ---- redirects -------------------------------------------------------------------------

enum class RedirectAction { kFollow, kStop };

// Decides one hop from the URLs requested so far in the chain (the first is the request's own
// URL) and the next URL (already resolved against the current one). kStop hands the 3xx
// answer back to the caller as the answer; it is never an error.
using RedirectPolicy =
    std::function<RedirectAction(const std::vector<std::string>& requested, const std::string& next)>;

// The download rule: at most 9 redirects; a chain that starts on a trusted site URL may only
// go on to trusted site URLs.
RedirectAction trusted_redirect_policy(const std::vector<std::string>& requested, const std::string& next);

struct RedirectRule {
  enum class Mode {
    kNever,   // every 3xx is the answer
    kLimit,   // follow; more than `limit` redirects fail with kTooManyRedirects
    kPolicy,  // follow while `policy` says so
  };
  Mode mode = Mode::kNever;
  int limit = 10;
  RedirectPolicy policy;

  static RedirectRule never() { return {}; }
  static RedirectRule limited(int n = 10) { return {Mode::kLimit, n, {}}; }
  static RedirectRule with(RedirectPolicy p) { return {Mode::kPolicy, 0, std::move(p)}; }
};

// Redirect hops drop Cookie and Authorization when the next URL has another scheme, host or
// port than the current one; 301/302/303 turn a POST into a GET without body.

// ---- settings, requests, answers ---------------------------------------------------------

struct HttpClientConfig {
  // From sending the first request until the whole body has been read, all hops included.
  // Zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  // Longest time to establish one connection (TCP + TLS). Zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait for the head and then for each next piece of the body. Zero: no limit.
  std::chrono::milliseconds read_timeout{0};
  RedirectRule redirects;
  // Advertise gzip and br and hand out the decoded body. Off: the body comes as sent
  // (callers that count file bytes also send "Accept-Encoding: identity" themselves).
  bool decompress = false;
  // Extra libcurl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT") and an extra CA
  // file, for tests; development builds add the QEL_DEV_SITE_CONNECT/QEL_DEV_CA route anyway.
  std::vector<std::string> connect_to;
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given (no other headers are added except what libcurl always sends:
  // Host, Accept "*/*", Content-Length, and Accept-Encoding when `decompress` is on).
  HttpHeaders headers;
  std::optional<std::string> body;
};

enum class HttpErrorKind {
  kInvalidUrl,        // the URL does not parse or has no host / unsupported scheme
  kConnect,           // name resolution, TCP connect, proxy
  kTls,               // TLS handshake or certificate (a connect failure too)
  kTimeout,           // total, connect or read time-out
  kTooManyRedirects,  // RedirectRule::kLimit exceeded
  kBody,              // the connection broke while sending or receiving (head or body)
  kDecode,            // gzip/br decoding failed
  kTooLarge,          // fetch(): body above the caller's cap
  kCancelled,         // the caller's cancel check turned true
  kOther,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kOther;
  // One display line, e.g. "error sending request for url (https://host/path): Operation
  // timed out after 20001 milliseconds".
  std::string message;
  // The chain of causes below `message`, direct cause first (libcurl's error text etc.).
  std::vector<std::string> causes;

  bool is_timeout() const { return kind == HttpErrorKind::kTimeout; }
  bool is_connect() const { return kind == HttpErrorKind::kConnect || kind == HttpErrorKind::kTls; }
  bool is_body() const { return kind == HttpErrorKind::kBody; }
  bool is_decode() const { return kind == HttpErrorKind::kDecode; }
  bool is_cancelled() const { return kind == HttpErrorKind::kCancelled; }
};

// Either a value or an HttpError.
template <class T>
using HttpResult = Result<T, HttpError>;

struct HttpResponseHead {
  int status = 0;
  std::string url;      // the URL that gave this answer (after followed redirects)
  HttpHeaders headers;  // names lower-cased, arrival order, values as received (trimmed)
  // The announced body length (Content-Length); absent when not announced or when the body
  // is decoded from gzip/br.
  std::optional<std::uint64_t> content_length;

  std::optional<std::string> header(std::string_view lower_name) const;  // first value
  std::vector<std::string> header_values(std::string_view lower_name) const;
};

// Called often while waiting; true stops the request with kCancelled.
using CancelCheck = std::function<bool()>;
inline CancelCheck cancel_on(const std::atomic<bool>& flag) {
  return [&flag] { return flag.load(std::memory_order_relaxed); };
}

class HttpClient;

// One answer whose head has arrived; its body is pulled with next_piece(). Destroying it
// abandons the rest of the body (the connection is then closed, not reused).
class HttpExchange {
 public:
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const HttpResponseHead& head() const { return head_; }

  struct Piece {
    std::string data;  // non-empty piece, or empty at the end of the body
    bool end() const { return data.empty(); }
  };
  // Waits for the next piece of the body: a non-empty piece, an empty piece at the end, or an
  // error (broken connection, total or read time-out, decoding, cancelled).
  HttpResult<Piece> next_piece();
  // The same without copying the piece out: the view holds until the next call (empty at the
  // end of the body). For bodies streamed to disk, where a copy of every byte costs time.
  HttpResult<std::string_view> next_chunk();

  struct Impl;
  explicit HttpExchange(std::unique_ptr<Impl> impl, HttpResponseHead head);

 private:
  std::unique_ptr<Impl> impl_;
  HttpResponseHead head_;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

class HttpClient {
 public:
  // Builds a client (libcurl handles, connection pool). Fails with libcurl's text.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request (following redirects per the rule) and returns once the final answer's
  // head is in.
  HttpResult<std::unique_ptr<HttpExchange>> open(const HttpRequest& request, CancelCheck cancelled = {}) const;

  // open() plus reading the whole body; a body above `max_body` bytes fails with kTooLarge
  // (also when its announced length is already above it).
  HttpResult<HttpResponse> fetch(const HttpRequest& request, std::uint64_t max_body, CancelCheck cancelled = {}) const;

  const HttpClientConfig& config() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide site clients, each built once on first use (concurrent first users wait
// for the one build):
//   shared client: 20 s total, redirects never followed; a build failure is kept and every
//                  user gets "网络初始化失败".
//   API client:    20 s total, redirects never followed.
//   speed client:  30 s total, redirects followed, at most 10.
Result<std::shared_ptr<HttpClient>> shared_http_client();
Result<std::shared_ptr<HttpClient>> api_http_client();
Result<std::shared_ptr<HttpClient>> speed_http_client();

// "https://" + the site host: the origin of every site API request.
std::string site_origin();

}  // namespace qel
