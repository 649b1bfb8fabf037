#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/trusted_url.hpp"
#include "core/url.hpp"
#include "qel/build_config.hpp"
#include "core/ascii.hpp"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;
// Longest single wait inside libcurl; the cancel check and our deadlines run between waits.
constexpr int kPollSliceMs = 10;
// What the user reads when a client cannot be built (a missing trust file, a failed set-up).
constexpr const char* kNetworkInitFailed = "网络初始化失败";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string read_ca_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return HttpErrorKind::kTls;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::kTimeout;
    case CURLE_BAD_CONTENT_ENCODING: return HttpErrorKind::kDecode;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR: return HttpErrorKind::kBody;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::kInvalidUrl;
    default: return HttpErrorKind::kOther;
  }
}

HttpError make_error(HttpErrorKind kind, const std::string& top, std::string cause) {
  HttpError e;
  e.kind = kind;
  e.message = cause.empty() ? top : top + ": " + cause;
  if (!cause.empty()) e.causes.push_back(std::move(cause));
  return e;
}

// The connection pool and TLS session cache of one client. Connections live in the multi
// handles (each transfer drives its own); a multi whose transfer ended cleanly goes back to
// the idle list with its open connection, so the next request can reuse it. DNS and TLS
// sessions are shared through a share handle (libcurl does not support sharing connections
// themselves between threads).
struct SharePool {
  static constexpr std::size_t kMaxIdle = 8;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string ca_blob;  // system bundle plus the extra CA, when there is one
  std::vector<std::string> connect_to;
  std::mutex idle_mutex;
  std::vector<CURLM*> idle;

  CURLM* take_multi() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give_back(CURLM* m) {
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharePool*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<SharePool*>(self)->locks[data].unlock(); }
  ~SharePool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }
};

}  // namespace

// ---- redirect rule of downloads ----------------------------------------------------------

RedirectAction trusted_redirect_policy(const std::vector<std::string>& requested, const std::string& next) {
  if (requested.size() > 9) return RedirectAction::kStop;
  if (requested.empty()) return RedirectAction::kFollow;
  if (!is_trusted_site_url(requested.front())) return RedirectAction::kFollow;
  return is_trusted_site_url(next) ? RedirectAction::kFollow : RedirectAction::kStop;
}

// ---- response head -----------------------------------------------------------------------

std::optional<std::string> HttpResponseHead::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return h.value;
  return std::nullopt;
}

std::vector<std::string> HttpResponseHead::header_values(std::string_view lower_name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (h.name == lower_name) out.push_back(h.value);
  return out;
}

// ---- one hop: an easy handle driven by its own multi handle -------------------------------

struct Hop {
  std::shared_ptr<SharePool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_list = nullptr;
  std::string body;  // request body, kept alive for libcurl
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  HttpResponseHead head;
  bool head_done = false;
  std::string pending;  // body bytes not yet handed out
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Hop() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    // Only a cleanly finished transfer leaves a connection worth keeping.
    if (multi && pool && done && result == CURLE_OK) pool->give_back(multi);
    else if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_list) curl_slist_free_all(connect_list);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* hop = static_cast<Hop*>(self);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (also after an interim 1xx answer): start the head afresh.
      hop->head.headers.clear();
      hop->head.status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) hop->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      if (hop->head.status >= 200 || hop->head.status == 101) hop->head_done = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        hop->head.headers.push_back(
            {ascii_lower_case(trim_ascii_space(line.substr(0, colon))), trim_ascii_space(line.substr(colon + 1))});
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* hop = static_cast<Hop*>(self);
    hop->head_done = true;
    hop->pending.append(data, size * n);
    return size * n;
  }
};

struct HttpClient::Impl {
  HttpClientConfig config;
  std::shared_ptr<SharePool> pool;
};

struct HttpExchange::Impl {
  std::shared_ptr<SharePool> pool;
  HttpClientConfig config;
  CancelCheck cancelled;
  Clock::time_point started;
  std::unique_ptr<Hop> hop;
  Clock::time_point last_data;
  std::string url;     // the URL of the current hop (for error texts)
  std::string handed;  // the piece next_chunk() handed out; swapped with the hop's buffer

  // Drives the transfer until `ready()` or the transfer ends; returns an error for a
  // cancel or one of our time-outs.
  template <class Ready>
  std::optional<HttpError> pump(Ready ready, const char* what) {
    while (true) {
      if (cancelled && cancelled()) return make_error(HttpErrorKind::kCancelled, "request cancelled", "");
      auto now = Clock::now();
      if (config.total_timeout.count() > 0 && now - started >= config.total_timeout)
        return make_error(HttpErrorKind::kTimeout, std::string(what) + " (" + url + ")", "operation timed out");
      if (config.read_timeout.count() > 0 && now - last_data >= config.read_timeout)
        return make_error(HttpErrorKind::kTimeout, std::string(what) + " (" + url + ")", "operation timed out");
      int running = 0;
      std::size_t before = hop->pending.size();
      bool head_before = hop->head_done;
      CURLMcode mc = curl_multi_perform(hop->multi, &running);
      if (mc != CURLM_OK)
        return make_error(HttpErrorKind::kOther, std::string(what) + " (" + url + ")", curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(hop->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          hop->done = true;
          hop->result = msg->data.result;
        }
      }
      if (hop->pending.size() != before || hop->head_done != head_before) last_data = Clock::now();
      if (ready() || hop->done) return std::nullopt;
      int fds = 0;
      curl_multi_poll(hop->multi, nullptr, 0, kPollSliceMs, &fds);
    }
  }

  HttpError curl_failure(const char* what) const {
    std::string detail =
        hop->errbuf[0] ? std::string(hop->errbuf.data()) : std::string(curl_easy_strerror(hop->result));
    return make_error(kind_of(hop->result), std::string(what) + " (" + url + ")", detail);
  }
};

HttpExchange::HttpExchange(std::unique_ptr<Impl> impl, HttpResponseHead head)
    : impl_(std::move(impl)), head_(std::move(head)) {}
HttpExchange::~HttpExchange() = default;

HttpResult<std::string_view> HttpExchange::next_chunk() {
  Hop& hop = *impl_->hop;
  if (hop.pending.empty() && !hop.done) {
    if (auto err = impl_->pump([&] { return !hop.pending.empty(); }, "error reading response body")) return *err;
  }
  if (!hop.pending.empty()) {
    // The two buffers trade places and both keep their capacity: no byte is copied again.
    impl_->handed.clear();
    std::swap(impl_->handed, hop.pending);
    return std::string_view(impl_->handed);
  }
  if (hop.result != CURLE_OK) {
    HttpError e = impl_->curl_failure("error reading response body");
    // A failure after the head is a failure of the body, whatever libcurl calls it.
    if (e.kind != HttpErrorKind::kTimeout && e.kind != HttpErrorKind::kDecode) e.kind = HttpErrorKind::kBody;
    return e;
  }
  return std::string_view();
}

HttpResult<HttpExchange::Piece> HttpExchange::next_piece() {
  auto chunk = next_chunk();
  if (!chunk) return chunk.error();
  return Piece{std::string(*chunk)};
}

// ---- client ------------------------------------------------------------------------------

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;
const HttpClientConfig& HttpClient::config() const { return impl_->config; }

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  global_init();
  auto pool = std::make_shared<SharePool>();
  pool->share = curl_share_init();
  // Whatever stops the client from being built, the user reads one sentence.
  if (!pool->share) return fail(kNetworkInitFailed);
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &SharePool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &SharePool::unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  for (auto data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    if (CURLSHcode rc = curl_share_setopt(pool->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
      return fail(kNetworkInitFailed);
  }

  pool->connect_to = config.connect_to;
  std::vector<std::string> extra_ca;
  if (!config.ca_file.empty()) extra_ca.push_back(config.ca_file);
  if constexpr (build::kDevSite) {
    if (const char* target = std::getenv("QEL_DEV_SITE_CONNECT"); target && *target)
      pool->connect_to.push_back(std::string(build::kSiteHost) + ":443:" + target);
    if (const char* ca = std::getenv("QEL_DEV_CA"); ca && *ca) extra_ca.push_back(ca);
  }
  if (!extra_ca.empty()) {
    // Trust the extra CA in addition to the system's: one in-memory bundle.
    std::string bundle;
    CURL* probe = curl_easy_init();
    char* system_ca = nullptr;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &system_ca) == CURLE_OK && system_ca)
      bundle = read_ca_file(system_ca);
    if (probe) curl_easy_cleanup(probe);
    for (const auto& path : extra_ca) {
      std::string pem = read_ca_file(path);
      if (pem.empty()) return fail(kNetworkInitFailed);
      bundle += "\n" + pem;
    }
    pool->ca_blob = std::move(bundle);
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->pool = std::move(pool);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

}  // namespace

HttpResult<std::unique_ptr<HttpExchange>> HttpClient::open(const HttpRequest& request, CancelCheck cancelled) const {
  const HttpClientConfig& cfg = impl_->config;
  auto ex = std::make_unique<HttpExchange::Impl>();
  ex->pool = impl_->pool;
  ex->config = cfg;
  ex->cancelled = std::move(cancelled);
  ex->started = Clock::now();

  HttpRequest current = request;
  std::vector<std::string> requested;
  const char* kSend = "error sending request for url";

  while (true) {
    auto parsed = parse_url(current.url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
      return make_error(
          HttpErrorKind::kInvalidUrl, "builder error for url (" + current.url + ")",
          parsed ? "URL scheme is not allowed or has no host" : "relative URL without a base or invalid URL");
    }
    std::string url = parsed->href();
    // The fragment never goes on the wire.
    if (parsed->fragment) url = url.substr(0, url.size() - parsed->fragment->size() - 1);
    ex->url = url;
    requested.push_back(current.url);

    auto hop = std::make_unique<Hop>();
    hop->pool = impl_->pool;
    hop->easy = curl_easy_init();
    hop->multi = impl_->pool->take_multi();
    if (!hop->easy || !hop->multi)
      return make_error(HttpErrorKind::kOther, kSend + std::string(" (") + url + ")", "out of memory");
    CURL* e = hop->easy;
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->pool->share);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's "200 Connection established" is not the site's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop->errbuf.data());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, hop.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, hop.get());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    if (cfg.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    if (cfg.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br");
    if (!impl_->pool->ca_blob.empty()) {
      curl_blob blob{impl_->pool->ca_blob.data(), impl_->pool->ca_blob.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    for (const auto& entry : impl_->pool->connect_to)
      hop->connect_list = curl_slist_append(hop->connect_list, entry.c_str());
    if (hop->connect_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, hop->connect_list);

    if (current.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (current.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, current.method.c_str());
    }
    if (current.body) {
      hop->body = *current.body;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop->body.size()));
      if (current.method == "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    } else if (current.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    bool has_content_type = false;
    for (const auto& h : current.headers) {
      if (ascii_lower_case(h.name) == "content-type") has_content_type = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      hop->header_list = curl_slist_append(hop->header_list, line.c_str());
    }
    // libcurl would add these on its own; the caller decides every header.
    hop->header_list = curl_slist_append(hop->header_list, "Expect:");
    if ((current.body || current.method == "POST") && !has_content_type)
      hop->header_list = curl_slist_append(hop->header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop->header_list);
    curl_multi_add_handle(hop->multi, e);

    ex->hop = std::move(hop);
    ex->last_data = Clock::now();
    Hop& h = *ex->hop;
    // The head counts as data for the read time-out only when it arrives.
    if (auto err = ex->pump([&] { return h.head_done; }, kSend)) return *err;
    if (!h.head_done) {
      if (h.result == CURLE_OK && h.head.status != 0) {
        h.head_done = true;  // an answer without body
      } else {
        return ex->curl_failure(kSend);
      }
    }
    h.head.url = url;
    if (auto cl = h.head.header("content-length")) {
      auto enc = h.head.header("content-encoding");
      bool decoded = cfg.decompress && enc && ascii_lower_case(*enc) != "identity";
      bool digits = !cl->empty() && std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!decoded && digits && cl->size() <= 19) h.head.content_length = std::stoull(*cl);
    }

    // Redirects.
    auto location = h.head.header("location");
    if (!is_redirect_status(h.head.status) || !location || cfg.redirects.mode == RedirectRule::Mode::kNever) break;
    auto next = parse_url(*location, &*parsed);
    if (!next) break;  // an unusable Location: the 3xx is the answer
    std::string next_url = next->href();
    if (cfg.redirects.mode == RedirectRule::Mode::kLimit) {
      if (static_cast<int>(requested.size()) > cfg.redirects.limit)
        return make_error(HttpErrorKind::kTooManyRedirects, "error following redirect for url (" + url + ")",
                          "too many redirects");
    } else if (!cfg.redirects.policy || cfg.redirects.policy(requested, next_url) == RedirectAction::kStop) {
      break;
    }
    if (next->scheme != "http" && next->scheme != "https")
      return make_error(HttpErrorKind::kInvalidUrl, "error following redirect for url (" + url + ")",
                        "URL scheme is not allowed");
    HttpRequest following = current;
    following.url = next_url;
    int st = h.head.status;
    if ((st == 303 && current.method != "HEAD") || ((st == 301 || st == 302) && current.method == "POST")) {
      following.method = "GET";
      following.body.reset();
      std::erase_if(following.headers, [](const HttpHeader& hh) {
        auto n = ascii_lower_case(hh.name);
        return n == "content-type" || n == "content-length" || n == "transfer-encoding";
      });
    }
    if (!same_origin(*parsed, *next)) {
      std::erase_if(following.headers, [](const HttpHeader& hh) {
        auto n = ascii_lower_case(hh.name);
        return n == "cookie" || n == "authorization" || n == "proxy-authorization" || n == "www-authenticate";
      });
    }
    current = std::move(following);
    ex->hop.reset();  // abandons the redirect's body
  }

  HttpResponseHead head = ex->hop->head;
  return std::make_unique<HttpExchange>(std::move(ex), std::move(head));
}

HttpResult<HttpResponse> HttpClient::fetch(const HttpRequest& request, std::uint64_t max_body,
                                           CancelCheck cancelled) const {
  auto opened = open(request, std::move(cancelled));
  if (!opened) return opened.error();
  auto& ex = *opened.value();
  HttpResponse out;
  out.head = ex.head();
  auto too_large = [&] {
    return make_error(HttpErrorKind::kTooLarge, "response body too large (" + out.head.url + ")",
                      "more than " + std::to_string(max_body) + " bytes");
  };
  if (out.head.content_length && *out.head.content_length > max_body) return too_large();
  while (true) {
    auto piece = ex.next_piece();
    if (!piece) return piece.error();
    if (piece->end()) break;
    if (out.body.size() + piece->data.size() > max_body) return too_large();
    out.body += piece->data;
  }
  return out;
}

// ---- the process-wide site clients --------------------------------------------------------

namespace {

HttpClientConfig site_config(std::chrono::seconds total, RedirectRule redirects) {
  HttpClientConfig c;
  c.total_timeout = total;
  c.redirects = std::move(redirects);
  // No Accept-Encoding of our own: the site clients add no headers beyond the caller's.
  c.decompress = false;
  return c;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> shared_http_client() {
  static Result<std::shared_ptr<HttpClient>> client = [] {
    auto built = HttpClient::create(site_config(std::chrono::seconds(20), RedirectRule::never()));
    if (!built) return Result<std::shared_ptr<HttpClient>>(fail(kNetworkInitFailed));
    return built;
  }();
  return client;
}

Result<std::shared_ptr<HttpClient>> api_http_client() {
  static std::mutex m;
  static std::shared_ptr<HttpClient> client;
  std::lock_guard lock(m);
  if (!client) {
    auto built = HttpClient::create(site_config(std::chrono::seconds(20), RedirectRule::never()));
    if (!built) return built.take_error();
    client = built.value();
  }
  return client;
}

Result<std::shared_ptr<HttpClient>> speed_http_client() {
  static std::mutex m;
  static std::shared_ptr<HttpClient> client;
  std::lock_guard lock(m);
  if (!client) {
    auto built = HttpClient::create(site_config(std::chrono::seconds(30), RedirectRule::limited(10)));
    if (!built) return built.take_error();
    client = built.value();
  }
  return client;
}

std::string site_origin() { return std::string("https://") + build::kSiteHost; }

}  // namespace qel
