/*
 * Runs the HTTP client against a shared fake TLS site and checks what a caller can observe:
 * redirects, headers, proxying, connection reuse, decoding, size caps, time-outs and cancelling. A
 * typical test builds a client with client_for, a request with get, then calls fetch for a whole
 * capped body or open to read it piece by piece. The site's echo address returns the request as
 * JSON, so body_json shows what really went over the wire. The small tunnelling proxy runs threads
 * of its own and must be destroyed before its results are judged. The tests at the end check
 * client creation, the shared clients and the redirect policy without the fixture.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <thread>

#include "qel/build_config.hpp"

#include "core/fake_site_support.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/test_env.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakeSite;

// A total time-out of zero counts as unset and becomes 20 s; a test that sets its own limit keeps
// it. A failed creation is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value, and the caller gets null.
std::shared_ptr<HttpClient> client_for(const FakeSite& site, RedirectRule rule, HttpClientConfig base = {}) {
  base.redirects = std::move(rule);
  if (base.total_timeout.count() == 0) base.total_timeout = 20s;
  auto c = HttpClient::create(site.client_config(base));
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? c.value() : nullptr;
}

HttpRequest get(std::string url, HttpHeaders headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// The last argument turns parse exceptions off: a body that is not JSON gives a discarded value
// instead of throwing here.
nlohmann::json body_json(const HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class HttpAgainstFakeSite : public ::testing::Test {
 protected:
  static FakeSite& site() { return FakeSite::shared(); }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a site that
  // did not start.
  void SetUp() override { ASSERT_TRUE(site().ok()); }
};

TEST_F(HttpAgainstFakeSite, TrustedRedirectRuleFollowsNineAndReturnsTheTenth) {
  auto c = client_for(site(), RedirectRule::with(trusted_redirect_policy));
  // Nine redirects, then the answer.
  auto nine = c->fetch(get(site().url("/__test/redirect?n=9")), 1 << 20);
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(nine->head.status, 200);
  // The n in the address counts down by one at each hop, so nine redirects from n=9 end at n=0,
  // which answers 200.
  EXPECT_EQ(nine->head.url, site().url("/__test/redirect?n=0"));
  // Ten: the tenth redirect comes back as the answer.
  auto ten = c->fetch(get(site().url("/__test/redirect?n=10")), 1 << 20);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->head.status, 302);
  // From n=10 the nine followed hops lead to n=1. Its own 302, pointing to n=0, is the tenth
  // redirect and is handed back unfollowed.
  EXPECT_EQ(ten->head.url, site().url("/__test/redirect?n=1"));
  EXPECT_EQ(ten->head.header("location"), "/__test/redirect?n=0");
}

TEST_F(HttpAgainstFakeSite, TrustedChainStopsAtAForeignHostAndForeignChainsGoAnywhere) {
  auto c = client_for(site(), RedirectRule::with(trusted_redirect_policy));
  std::string foreign = site().foreign_url("/__test/echo");
  auto off =
      c->fetch(get(site().url("/__test/redirect?n=1&to=" + foreign), {{"Cookie", "auth_token=secret"}}), 1 << 20);
  ASSERT_TRUE(off) << off.error().message;
  // With n=1 the single redirect goes to the address in "to". The chain began on the site, so the
  // policy stops there and the caller sees the 302 and its target, not an error.
  EXPECT_EQ(off->head.status, 302);
  EXPECT_EQ(off->head.header("location"), foreign);

  // A chain that starts off the site follows anywhere, onto the site included, up to 9.
  auto anywhere = c->fetch(get(site().foreign_url("/__test/redirect?n=3&to=" + site().url("/__test/echo"))), 1 << 20);
  ASSERT_TRUE(anywhere) << anywhere.error().message;
  EXPECT_EQ(anywhere->head.status, 200);
  // Three hops from the foreign host end on the site's own echo: the rule for the chain depends on
  // where it started, not on where it goes.
  EXPECT_EQ(anywhere->head.url, site().url("/__test/echo"));
}

TEST_F(HttpAgainstFakeSite, CookieStaysOnItsOriginAcrossRedirects) {
  // A plain limit instead of the trusted policy: that policy would stop before the foreign host,
  // and the test could not see which headers arrive there.
  auto c = client_for(site(), RedirectRule::limited(10));
  HttpHeaders cookie = {{"Cookie", "auth_token=secret"}};
  auto same = c->fetch(get(site().url("/__test/redirect?n=2&to=/__test/echo"), cookie), 1 << 20);
  ASSERT_TRUE(same) << same.error().message;
  // Two redirects within one origin keep the cookie. The echo lists header names in lower case,
  // hence "cookie" here and "Cookie" in the request.
  EXPECT_EQ(body_json(*same)["headers"].value("cookie", ""), "auth_token=secret");

  // Two ways to leave the origin: a foreign host, and localhost on the site's own port, where the
  // host name alone has to count as a change.
  for (std::string to :
       {site().foreign_url("/__test/echo"), "https://localhost:" + std::to_string(site().port()) + "/__test/echo"}) {
    auto other = c->fetch(get(site().url("/__test/redirect?n=1&to=" + to), cookie), 1 << 20);
    ASSERT_TRUE(other) << other.error().message;
    // The 200 proves that the redirect was followed, so the missing cookie below cannot come from
    // a chain that stopped early.
    EXPECT_EQ(other->head.status, 200);
    EXPECT_FALSE(body_json(*other)["headers"].contains("cookie")) << to;
  }
}

TEST_F(HttpAgainstFakeSite, RedirectModes) {
  // The library-default rule: ten redirects are fine, the eleventh is an error.
  auto limited = client_for(site(), RedirectRule::limited(10));
  auto ten = limited->fetch(get(site().url("/__test/redirect?n=10")), 1 << 20);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->head.status, 200);
  auto eleven = limited->fetch(get(site().url("/__test/redirect?n=11")), 1 << 20);
  ASSERT_FALSE(eleven);
  // n=11 needs one redirect more than the limit of ten. Here the caller gets an error, unlike the
  // trusted policy, which returns the last 3xx as the answer.
  EXPECT_EQ(eleven.error().kind, HttpErrorKind::kTooManyRedirects);

  // Never: the 3xx is the answer.
  auto never = client_for(site(), RedirectRule::never());
  auto r = never->fetch(get(site().url("/__test/redirect?n=1&status=307")), 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 307);

  // 303 turns a POST into a GET without its body; 307 keeps both.
  for (auto [status, method, body] : {std::tuple{303, "GET", ""}, std::tuple{307, "POST", "{}"}}) {
    HttpRequest post = get(site().url("/__test/redirect?n=1&to=/__test/echo&status=" + std::to_string(status)));
    post.method = "POST";
    post.body = "{}";
    post.headers = {{"Content-Type", "application/json"}};
    // This needs the client that follows redirects: the echo at the end of the single hop reports
    // the method and body that the second request carried.
    auto echoed = limited->fetch(post, 1 << 20);
    ASSERT_TRUE(echoed) << echoed.error().message;
    auto j = body_json(*echoed);
    EXPECT_EQ(j["method"], method) << status;
    EXPECT_EQ(j["body"], body) << status;
  }
}

TEST_F(HttpAgainstFakeSite, SendsExactlyTheCallersHeadersAndBody) {
  // Redirects play no part here, so the never rule keeps the echo a picture of the one request
  // sent.
  auto c = client_for(site(), RedirectRule::never());
  HttpRequest post = get(site().url("/__test/echo"), {{"Content-Type", "application/json"}});
  post.method = "POST";
  post.body = std::string(5000, 'a');  // large enough for libcurl to want "Expect: 100-continue"
  auto r = c->fetch(post, 1 << 20);
  ASSERT_TRUE(r) << r.error().message;
  auto j = body_json(*r);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"].get<std::string>().size(), 5000u);
  auto headers = j["headers"];
  EXPECT_EQ(headers["content-type"], "application/json");
  // Each of these would have to come from the client itself, since the caller gave a content type
  // and nothing else. Accept-Encoding is absent because this client was not asked to decompress.
  EXPECT_FALSE(headers.contains("expect"));
  EXPECT_FALSE(headers.contains("accept-encoding"));
  EXPECT_FALSE(headers.contains("cookie"));
  EXPECT_FALSE(headers.contains("user-agent"));

  // A POST without a body carries no content type either (libcurl would add a form type).
  HttpRequest empty_post = get(site().url("/__test/echo"));
  empty_post.method = "POST";
  auto empty = c->fetch(empty_post, 1 << 20);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(body_json(*empty)["method"], "POST");
  EXPECT_FALSE(body_json(*empty)["headers"].contains("content-type"));
}

// A minimal HTTP proxy on loopback: answers every CONNECT with 200 and tunnels the bytes to
// `target_port`, whatever the CONNECT names. Plain sockets, Winsock on Windows.
class TunnelProxy {
 public:
#ifdef _WIN32
  using Socket = SOCKET;
  using Length = int;
  static constexpr Socket kNoSocket = INVALID_SOCKET;
  static void close_socket(Socket s) { ::closesocket(s); }
  // WSAPoll and poll take the same pollfd fields and both return 0 on a time-out and a negative
  // value on an error, so the loops below are shared by both platforms.
  static int wait(pollfd* fds, unsigned n, int ms) { return ::WSAPoll(fds, n, ms); }
#else
  using Socket = int;
  using Length = socklen_t;
  static constexpr Socket kNoSocket = -1;
  static void close_socket(Socket s) { ::close(s); }
  static int wait(pollfd* fds, unsigned n, int ms) { return ::poll(fds, n, ms); }
#endif

  // Binds to port 0 so that the system picks a free port, then reads the choice back with
  // getsockname. The socket is already listening when the constructor returns, so a client may
  // connect to port() at once.
  explicit TunnelProxy(std::uint16_t target_port) : target_port_(target_port) {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    // getsockname reads this as the size of the buffer and writes the real length back, so it must
    // be set before the call.
    Length len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the constructor body: by then the listening socket is ready and the members
    // the thread uses, tunnels_ among them, are initialised.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The acceptor is joined first because it is the thread that adds to
  // tunnels_; after that the list can be walked without a lock. The listening socket is closed
  // last, when no thread polls it any more.
  ~TunnelProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : tunnels_) t.join();
    close_socket(listen_fd_);
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  std::uint16_t port() const { return port_; }
  // Counts the tunnels that were answered with 200, not the connections accepted.
  int tunnels_opened() const { return opened_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  // Moves one buffer of bytes in one direction. False means the tunnel is over: the sender closed
  // (recv gives 0), recv failed, or fewer bytes were sent than received.
  static bool relay(Socket from, Socket to, char* buf, int size) {
    const int n = static_cast<int>(::recv(from, buf, size, 0));
#ifdef _WIN32
    return n > 0 && ::send(to, buf, n, 0) == n;
#else
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole test process. With it, send returns an error and relay returns false.
    return n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
#endif
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to look at stop_ even when nobody connects. A
      // time-out and a poll error are treated alike: try again.
      if (wait(&p, 1, 20) <= 0) continue;
      Socket fd = ::accept(listen_fd_, nullptr, nullptr);
      // Each connection gets a thread of its own, so a tunnel kept open for reuse does not hold up
      // the next one.
      if (fd != kNoSocket) tunnels_.emplace_back([this, fd] { tunnel(fd); });
    }
  }
  // Handles one connection from its CONNECT request to its end, and owns both sockets: each way
  // out closes what it has opened.
  void tunnel(Socket client) {
    std::string request;
    char buf[16384];
    // The request can arrive in several pieces, so bytes are gathered until the blank line that
    // ends an HTTP head.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = static_cast<int>(::recv(client, buf, sizeof buf, 0));
      // The client left before its request was complete. No upstream socket exists yet, so there
      // is just this one to close.
      if (n <= 0) return close_socket(client);
      request.append(buf, static_cast<std::size_t>(n));
    }
    Socket upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(target_port_);
    ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), static_cast<int>(ok.size()), 0);
    // Atomic, because several tunnel threads may count at once while the test reads the number.
    ++opened_;
    // The two ends sit at index 0 and 1, so 1 - i is the other end: for i = 0 bytes go from client
    // to upstream, for i = 1 from upstream to client.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
      if (wait(fds, 2, 20) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error also goes on to relay, where bytes still waiting are passed on and
        // recv then reports the end.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!relay(fds[i].fd, fds[1 - i].fd, buf, sizeof buf)) closed = true;
      }
      // Checked after both directions had their turn, so one side's closing does not drop what the
      // other had ready in the same round.
      if (closed) break;
    }
    close_socket(upstream);
    close_socket(client);
  }

  std::uint16_t target_port_;
  Socket listen_fd_ = kNoSocket;
  std::uint16_t port_ = 0;
  // Set by the destructor and read by the acceptor and the tunnel threads, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread acceptor_;
  // Has no lock: accept_loop alone adds to it, and the destructor reads it after that thread has
  // ended.
  std::vector<std::thread> tunnels_;
};

TEST_F(HttpAgainstFakeSite, ThroughAProxyTheAnswerIsTheSitesNotTheTunnels) {
  // The proxy comes from the environment, as for any libcurl program.
  auto saved = [](const char* name) {
    // The text is copied at once, since changing the environment later can invalidate the pointer.
    // An empty optional means the variable was not set, which is not the same as set to nothing.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> before;
  for (const char* n : names) before.push_back(saved(n));
  // Declared outside the block below so that the results outlive the client and the proxy and can
  // be judged after both are gone.
  std::optional<HttpResult<HttpResponse>> missing, echoed;
  int tunnels = 0;
  {
    // Comes before the client in this block, so the client's handle is released first and the
    // proxy's threads are joined after it.
    TunnelProxy proxy(site().port());
    // Windows names ignore case: the upper-case one goes first, or it would take the other along.
    for (const char* n : {"HTTPS_PROXY", "no_proxy", "NO_PROXY"}) testing::unset_env(n);
    testing::set_env("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    auto c = client_for(site(), RedirectRule::never());
    // The tunnel itself answers 200, so a client that mistook the proxy's head for the site's
    // would report 200 here instead of 404.
    missing = c->fetch(get(site().url("/__test/status/404")), 1 << 20);
    echoed = c->fetch(get(site().url("/__test/echo")), 1 << 20);
    tunnels = proxy.tunnels_opened();
  }
  // Puts back each variable as it was. One that was missing is removed again, not left empty, so
  // later tests in this process see the same environment.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (before[i]) testing::set_env(names[i], before[i]->c_str());
    else testing::unset_env(names[i]);
  }
  // Checked once the proxy's threads have ended: under Wine a failure reported while one of
  // them waits on its sockets never returns.
  ASSERT_TRUE(*missing) << missing->error().message;
  EXPECT_EQ((*missing)->head.status, 404);
  ASSERT_TRUE(*echoed) << echoed->error().message;
  EXPECT_EQ((*echoed)->head.status, 200);
  // The proxy's own answer carries no headers, so a content type must have come from the site.
  EXPECT_TRUE((*echoed)->head.header("content-type"));
  EXPECT_EQ(body_json(**echoed)["method"], "GET");
  // The requests went through the tunnel, not around it.
  EXPECT_GE(tunnels, 1);
}

TEST_F(HttpAgainstFakeSite, ReusesConnectionsOnlyAfterACleanEnd) {
  auto c = client_for(site(), RedirectRule::never());
  // Gives the client's port as the site saw it. The same port on two requests in a row means that
  // they shared one connection; -1 stands for a failed request.
  auto port_of = [&] {
    auto r = c->fetch(get(site().url("/__test/echo")), 1 << 20);
    EXPECT_TRUE(r);
    return r ? body_json(*r)["clientPort"].get<int>() : -1;
  };
  int first = port_of();
  EXPECT_EQ(port_of(), first);
  // An answer abandoned half-way closes its connection.
  {
    // The exchange is destroyed at the end of this block with its ten million bytes largely
    // unread.
    auto opened = c->open(get(site().url("/__test/bytes?n=10000000")));
    ASSERT_TRUE(opened);
  }
  // The first request after the abandoned one may need a new connection. What is checked is that
  // the client can reuse connections again from there.
  int after = port_of();
  EXPECT_EQ(port_of(), after);
  // Parallel requests each get a connection of their own.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (c->fetch(get(site().url("/__test/echo")), 1 << 20)) ++good;
    });
  for (auto& t : threads) t.join();
  // Six threads with five requests each make 30; a single failure under parallel use lowers the
  // count.
  EXPECT_EQ(good, 30);
}

TEST_F(HttpAgainstFakeSite, DecodesGzipAndBrotliOnlyWhenAsked) {
  HttpClientConfig decoding;
  decoding.decompress = true;
  auto on = client_for(site(), RedirectRule::never(), decoding);
  auto off = client_for(site(), RedirectRule::never());
  for (std::string enc : {"gzip", "br"}) {
    auto decoded = on->fetch(get(site().url("/__test/bytes?n=50000&encoding=" + enc)), 1 << 20);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->body, std::string(50000, 'x')) << enc;
    EXPECT_FALSE(decoded->head.content_length) << enc;  // the announced length is the packed one
    auto raw = off->fetch(get(site().url("/__test/bytes?n=50000&encoding=" + enc)), 1 << 20);
    ASSERT_TRUE(raw);
    // 50000 equal bytes pack very small, so a body under 1000 bytes shows that it was left packed.
    EXPECT_LT(raw->body.size(), 1000u) << enc;
    // Without decoding, the announced length describes exactly the bytes handed over, so here it
    // is kept, and the encoding header with it.
    EXPECT_EQ(raw->head.content_length, raw->body.size());
    EXPECT_EQ(raw->head.header("content-encoding"), enc);
  }
  auto echoed = on->fetch(get(site().url("/__test/echo")), 1 << 20);
  ASSERT_TRUE(echoed);
  // The client that decodes has to offer the encodings it can undo; the one that does not sends no
  // such header, as the header test above shows.
  EXPECT_EQ(body_json(*echoed)["headers"]["accept-encoding"], "gzip, br");
}

TEST_F(HttpAgainstFakeSite, BodyFailuresAndCaps) {
  auto c = client_for(site(), RedirectRule::never());
  // Cut after 500 of 1000 bytes: the head and the first bytes arrive, then a body error.
  auto opened = c->open(get(site().url("/__test/bytes?n=1000&cut=500")));
  ASSERT_TRUE(opened) << opened.error().message;
  // The head still announces the full 1000 bytes; the cut shows up later, while the body is read.
  EXPECT_EQ(opened.value()->head().content_length, 1000u);
  std::size_t got = 0;
  std::optional<HttpError> err;
  // Reads until an error or a regular end. If the client took the cut for a normal end, err would
  // stay empty and the assertion after the loop would fail.
  while (true) {
    auto piece = opened.value()->next_piece();
    if (!piece) {
      err = piece.error();
      break;
    }
    if (piece->end()) break;
    got += piece->data.size();
  }
  EXPECT_EQ(got, 500u);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is_body()) << err->message;

  // Dropped before any answer: a send failure.
  auto dropped = c->open(get(site().url("/__test/drop")));
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().message.empty());

  // fetch() caps: announced and actual.
  auto declared = c->fetch(get(site().url("/__test/bytes?n=101")), 100);
  ASSERT_FALSE(declared);
  // One byte over the cap of 100, with the length announced in the head.
  EXPECT_EQ(declared.error().kind, HttpErrorKind::kTooLarge);
  // A chunked answer announces no length, so the cap has to work on the bytes that really arrive.
  auto chunked = c->fetch(get(site().url("/__test/bytes?n=101&chunked=1")), 100);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().kind, HttpErrorKind::kTooLarge);
  // Exactly 100 bytes pass: the cap is the largest size allowed, not the first one refused.
  auto exact = c->fetch(get(site().url("/__test/bytes?n=100&chunked=1")), 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 100u);
}

TEST_F(HttpAgainstFakeSite, TimeOutsRunAcrossHeadAndBody) {
  HttpClientConfig total;
  total.total_timeout = 400ms;
  auto c = client_for(site(), RedirectRule::never(), total);
  // The site holds its answer back for 3000 ms, far beyond the 400 ms limit.
  auto slow_head = c->fetch(get(site().url("/__test/bytes?n=10&delay=3000")), 1 << 20);
  ASSERT_FALSE(slow_head);
  EXPECT_TRUE(slow_head.error().is_timeout());
  // The head arrives in time, the trickling body does not.
  auto trickle = c->fetch(get(site().url("/__test/bytes?n=2000&rate=1000")), 1 << 20);
  // 2000 bytes at 1000 per second take about two seconds, so the 400 ms run out in the body
  // although the head came in time.
  ASSERT_FALSE(trickle);
  EXPECT_TRUE(trickle.error().is_timeout());

  // One deadline for the whole chain: four hops of 250 ms pass a 600 ms limit.
  HttpClientConfig chain_cfg;
  chain_cfg.total_timeout = 600ms;
  auto chain = client_for(site(), RedirectRule::limited(10), chain_cfg);
  auto hops = chain->fetch(get(site().url("/__test/redirect?n=3&delay=250")), 1 << 20);
  // n=3 makes four requests of 250 ms, about 1000 ms together. Each one alone stays below 600 ms,
  // so a limit that started afresh at each hop would let the chain pass.
  ASSERT_FALSE(hops);
  EXPECT_TRUE(hops.error().is_timeout()) << hops.error().message;

  HttpClientConfig read;
  // Far above the 50 ms between the steady body's pieces (and a TLS handshake on a loaded
  // machine under the sanitizers), so only a real stall trips it.
  read.read_timeout = 5000ms;
  auto r = client_for(site(), RedirectRule::never(), read);
  auto hang = r->fetch(get(site().url("/__test/hang")), 1 << 20);
  ASSERT_FALSE(hang);
  EXPECT_TRUE(hang.error().is_timeout());
  // Slow but steady data keeps a read time-out from firing: six seconds of it.
  auto steady = r->fetch(get(site().url("/__test/bytes?n=12000&rate=2000")), 1 << 20);
  // 12000 bytes at 2000 per second last six seconds, longer than the 5 s read time-out. It passes
  // because the limit runs between pieces and not over the whole body.
  ASSERT_TRUE(steady) << steady.error().message;
}

TEST_F(HttpAgainstFakeSite, CancelStopsAWaitPromptly) {
  auto c = client_for(site(), RedirectRule::never());
  // A listener that never completes a TLS handshake: the wait sits in connect/TLS.
  std::uint16_t port = 0;
  std::error_code ec;
  // Held for the whole test, so the port stays open and connections wait there without an answer.
  const platform::FileHandle listener = platform::listen_loopback(1, port, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string silent = "https://127.0.0.1:" + std::to_string(port) + "/";

  // Two different waits: one before the TLS connection stands, one for an answer after the request
  // has been sent.
  for (const std::string& url : {silent, site().url("/__test/hang")}) {
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point flagged;
    std::thread t([&] {
      std::this_thread::sleep_for(200ms);
      // Noted before the flag is raised, so the measured time covers the whole reaction of the
      // client.
      flagged = std::chrono::steady_clock::now();
      cancel = true;
    });
    auto r = c->open(get(url), cancel_on(cancel));
    auto returned = std::chrono::steady_clock::now();
    // The join comes after the return time is taken and before flagged is read: the thread writes
    // flagged, and reading it earlier would be a data race. It also has to come before the
    // assertion, which could leave the loop with the thread still running.
    t.join();
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
    // Polled every 10 ms; without the poll the wait would last until a time-out of 20 s or more.
    EXPECT_LT(returned - flagged, 10000ms) << url;
  }
}

TEST_F(HttpAgainstFakeSite, StreamsALargeDownloadWithRange) {
  const auto& mods = site().mods();
  // Takes the first mod of at least 64 MiB; the next line fails the test if the site offers none.
  auto big = std::find_if(mods.begin(), mods.end(), [](auto& m) { return m.size >= (64u << 20); });
  ASSERT_NE(big, mods.end());
  // 64 MiB through TLS: a loaded machine under the sanitizers takes far longer than the
  // default 20 s; a stall still ends it.
  HttpClientConfig patient;
  patient.total_timeout = 600s;
  patient.read_timeout = 30s;
  auto c = client_for(site(), RedirectRule::with(trusted_redirect_policy), patient);
  auto opened = c->open(get(big->url, {{"Accept-Encoding", "identity"}, {"Range", "bytes=1000-"}}));
  ASSERT_TRUE(opened) << opened.error().message;
  // A reference into opened, which must stay alive until the last piece is read.
  auto& ex = *opened.value();
  EXPECT_EQ(ex.head().status, 206);
  // Byte ranges count from 0 and include their end, so the last byte is size - 1 and an open range
  // from 1000 leaves size - 1000 bytes.
  EXPECT_EQ(ex.head().header("content-range"),
            "bytes 1000-" + std::to_string(big->size - 1) + "/" + std::to_string(big->size));
  EXPECT_EQ(ex.head().content_length, big->size - 1000);
  std::uint64_t total = 0;
  // Pieces are counted and dropped, so the test never holds the whole download in memory.
  while (true) {
    auto p = ex.next_piece();
    ASSERT_TRUE(p) << p.error().message;
    if (p->end()) break;
    total += p->data.size();
  }
  EXPECT_EQ(total, big->size - 1000);
}

TEST(HttpClients, InvalidUrlsFailBeforeSending) {
  auto c = HttpClient::create({});
  ASSERT_TRUE(c);
  // In turn: nothing at all, no scheme or host, a scheme other than HTTP, a missing host, and a
  // scheme that has no host.
  for (const char* url : {"", "/relative", "ftp://x.example/", "https://", "mailto:a@b"}) {
    auto r = c.value()->open(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::kInvalidUrl) << url;
  }
}

// The demo site's trust file goes away with the site: the user reads a sentence, not a path.
TEST(HttpClients, AMissingTrustFileFailsWithTheUsersSentence) {
  HttpClientConfig config;
  config.ca_file = "/nonexistent/qel-dev-ca.pem";
  auto c = HttpClient::create(config);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "网络初始化失败");
}

TEST(HttpClients, SiteClientsAreBuiltOnceAndShared) {
  std::shared_ptr<HttpClient> a, b;
  // Two threads ask at the same time, so building the client must be guarded: both have to get the
  // same object, which the pointer comparison checks.
  std::thread t1([&] { a = api_http_client().value(); });
  std::thread t2([&] { b = api_http_client().value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->config().total_timeout, 20s);
  EXPECT_EQ(a->config().redirects.mode, RedirectRule::Mode::kNever);
  auto speed = speed_http_client().value();
  EXPECT_EQ(speed->config().total_timeout, 30s);
  EXPECT_EQ(speed->config().redirects.mode, RedirectRule::Mode::kLimit);
  EXPECT_EQ(speed->config().redirects.limit, 10);
  auto shared = shared_http_client();
  ASSERT_TRUE(shared);
  // Compares pointers: a second call must return the same client, not an equal one.
  EXPECT_EQ(shared.value(), shared_http_client().value());
  EXPECT_EQ(shared.value()->config().redirects.mode, RedirectRule::Mode::kNever);
}

TEST(TrustedRedirectPolicy, DecidesEachHop) {
  const std::string site = std::string("https://") + build::kSiteHost;
  std::vector<std::string> chain;
  // An empty chain has no starting host to hold the redirect to, so it is followed.
  EXPECT_EQ(trusted_redirect_policy(chain, "https://anywhere.example/"), RedirectAction::kFollow);
  chain = {site + "/a"};
  EXPECT_EQ(trusted_redirect_policy(chain, site + "/b"), RedirectAction::kFollow);
  EXPECT_EQ(trusted_redirect_policy(chain, "https://cdn.example/b"), RedirectAction::kStop);
  // The same host over plain http is refused too: a chain that starts on the site must keep https.
  EXPECT_EQ(trusted_redirect_policy(chain, "http://" + std::string(build::kSiteHost) + "/b"), RedirectAction::kStop);
  chain = {"https://cdn.example/a"};
  EXPECT_EQ(trusted_redirect_policy(chain, "https://other.example/b"), RedirectAction::kFollow);
  // The chain lists the addresses already requested, the first included. Nine entries mean eight
  // redirects done, so the ninth is still followed; ten entries mean nine done, and the tenth
  // stops.
  chain.assign(9, site + "/a");
  EXPECT_EQ(trusted_redirect_policy(chain, site + "/b"), RedirectAction::kFollow);
  chain.assign(10, site + "/a");
  EXPECT_EQ(trusted_redirect_policy(chain, site + "/b"), RedirectAction::kStop);
  // The limit holds for chains that start elsewhere as well, though they may go to any host.
  chain.assign(10, "https://cdn.example/a");
  EXPECT_EQ(trusted_redirect_policy(chain, "https://cdn.example/b"), RedirectAction::kStop);
}

}  // namespace
}  // namespace qel
