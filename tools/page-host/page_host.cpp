/*
 * Serves pages and a command API over HTTP on one loopback port. The server accepts sockets and
 * gives each to a connection object, which reads one request, decides from its head whether to
 * admit it, then answers and closes, or stays open as an event stream. Commands go to the
 * dispatcher and their outcomes are posted back to the socket's executor; events go through a hub
 * that numbers them and pushes them to the open streams. Connection state has no lock and belongs
 * to the I/O thread, while the hub's stream set and counter are guarded by a mutex.
 */
#include "page_host.hpp"

#include <cctype>
#include <deque>
#include <map>

#include "context/page_api.hpp"
#include "context/page_protocol.hpp"
#include "core/ascii.hpp"

namespace qel::pagehost {
namespace {

// Also the capacity of the read buffer: a head that does not end within it makes the read fail,
// and the connection closes without a reply.
constexpr std::size_t kMaxHead = 32 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// A request must arrive whole within this time; a silent connection is closed.
constexpr std::chrono::seconds kRequestTimeout{10};
// No descriptor free for a new connection: wait this long before accepting again.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Invalid UTF-8 is replaced instead of throwing, so a bad string in a payload cannot raise an
// exception inside an I/O handler.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A status without a case is sent with the phrase for 500, so a new status needs its own line
// here.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    default: return "Internal Server Error";
  }
}

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Look names up in lower case, as they are stored. A missing header and an empty one both come
  // back as an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Expects the head up to and including its blank line, as the reader passes it; the first line end
// is therefore always found. For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the
// method "GET" and the target "/a". Returns false on a malformed line, possibly with the request
// half filled.
bool parse_head(const std::string& head, Request& req) {
  size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return false;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string_view h = std::string_view(head).substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    // A header the host decides by must come once: given twice, which one counts is anyone's
    // guess (a second token or origin would otherwise replace the first).
    const std::string name = ascii_lower_case(trim_ascii_space(h.substr(0, colon)));
    const bool decides = name == "x-qel-token" || name == "host" || name == "origin" || name == "content-length";
    if (decides && req.headers.count(name)) return false;
    // Headers that decide nothing may repeat; the last value wins.
    req.headers[name] = trim_ascii_space(h.substr(colon + 1));
  }
  return true;
}

}  // namespace

// Puts the script tag as early as the page allows, so that it runs before the page's own scripts.
// The place is right after the opening head tag, else after the opening html tag, else after the
// doctype, else at the very start. Tags are searched in a lower-case copy; lowering ASCII letters
// keeps the length, so an offset found there is valid in the original.
std::string inject_page_api(std::string html) {
  const std::string tag = "<script src=\"" + std::string(kPageApiPath) + "\"></script>";
  const std::string low = ascii_lower_case(html);
  size_t at = std::string::npos;
  for (const char* open : {"<head", "<html"}) {
    size_t p = low.find(open);
    // "<header" is not "<head".
    while (p != std::string::npos && std::isalpha(static_cast<unsigned char>(low[p + std::string_view(open).size()])))
      p = low.find(open, p + 1);
    if (p != std::string::npos) {
      size_t close = low.find('>', p);
      if (close != std::string::npos) {
        at = close + 1;
        break;
      }
    }
  }
  if (at == std::string::npos) {
    size_t doctype = low.find("<!doctype");
    // Staying behind the doctype matters: markup in front of it would put the browser in quirks
    // mode. If the doctype has no closing bracket, npos + 1 wraps to 0 and the tag goes to the
    // start.
    at = doctype == std::string::npos ? 0 : low.find('>', doctype) + 1;
  }
  html.insert(at, tag);
  return html;
}

// Handles a single request on a single socket. Each pending read, write or command holds a shared
// pointer to the connection, and so does the hub while it streams; when the last one goes, the
// object is destroyed. It must therefore be created through a shared pointer, and started only
// after construction.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<EventHub> hub,
             const HostConfig& config)
      : socket_(std::move(socket)),
        dispatcher_(std::move(dispatcher)),
        hub_(std::move(hub)),
        config_(config),
        head_buf_(kMaxHead),
        deadline_(socket_.get_executor()) {}

  void start() {
    deadline_.expires_after(kRequestTimeout);
    // Weak, so that the timer does not keep a finished connection alive until it expires.
    // Cancelling the timer runs the handler with an error, which it ignores.
    std::weak_ptr<Connection> weak = shared_from_this();
    deadline_.async_wait([weak](std::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close();
    });
    read_head();
  }

  // Queues one server-sent event block (called on the I/O thread).
  void push(std::string block) {
    out_.push_back(std::move(block));
    // The front block is the one being written. A size of 1 means nothing was in flight, so a
    // write must be started; otherwise the running write picks this block up when it completes.
    // Two overlapping writes would mix their bytes on the socket.
    if (out_.size() == 1) write_next();
  }

 private:
  void read_head() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, head_buf_, "\r\n\r\n", [self](std::error_code ec, std::size_t n) {
      if (ec) return self->close();
      // The read may run past the blank line, so the buffer can already hold the start of the
      // body. n counts the bytes up to and including the blank line; what follows becomes the
      // first part of the body.
      std::string data(asio::buffers_begin(self->head_buf_.data()), asio::buffers_end(self->head_buf_.data()));
      self->head_buf_.consume(self->head_buf_.size());
      if (!parse_head(data.substr(0, n), self->req_))
        return self->reply(400, "text/plain; charset=utf-8", "bad request");
      std::string rest = data.substr(n);
      const std::string length = self->req_.header("content-length");
      size_t want = 0;
      if (!length.empty()) {
        // Digits only, and at most twelve of them, so the conversion below can neither throw nor
        // overflow.
        if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 12)
          return self->reply(400, "text/plain; charset=utf-8", "bad request");
        want = std::stoull(length);
      }
      // Who may call is decided by the head alone: nothing of a stranger's body is read.
      if (!self->admitted()) return self->reply(403, "text/plain; charset=utf-8", "forbidden");
      if (want > kMaxBody) return self->reply(413, "text/plain; charset=utf-8", "too large");
      self->req_.body = rest.substr(0, want);
      self->read_body(want);
    });
  }

  // Reads only what is still missing: with 100 bytes announced and 30 received along with the
  // head, it waits for 70 more. A request without a body is handled at once.
  void read_body(size_t want) {
    if (req_.body.size() >= want) return handle();
    auto self = shared_from_this();
    size_t have = req_.body.size();
    req_.body.resize(want);
    asio::async_read(socket_, asio::buffer(&req_.body[have], want - have), [self](std::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->handle();
    });
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(config_.port); }

  // The target without query or fragment: "/events?a=1" gives "/events".
  std::string path() const { return req_.target.substr(0, req_.target.find_first_of("?#")); }

  // Our own host name for everything; the token and our own origin for the API endpoints.
  bool admitted() const {
    // Only our own address: a page on another name that resolves to 127.0.0.1 gets nothing.
    if (req_.header("host") != "127.0.0.1:" + std::to_string(config_.port)) return false;
    const std::string p = path();
    if (p != "/invoke" && p != "/events") return true;
    if (!same_secret(req_.header("x-qel-token"), config_.token)) return false;
    // A missing origin is accepted, since browsers leave it out of some same-origin requests and
    // other clients do not send one; the token has been checked by then.
    const std::string from = req_.header("origin");
    return from.empty() || from == origin();
  }

  void handle() {
    // The deadline covers only the arrival of the request. A command may run longer than that, and
    // a stream stays open with no limit.
    deadline_.cancel();
    const std::string path = this->path();
    if (path == "/invoke" || path == "/events") {
      if (path == "/invoke") {
        if (req_.method != "POST") return reply(405, "text/plain; charset=utf-8", "method not allowed");
        return invoke();
      }
      if (req_.method != "GET") return reply(405, "text/plain; charset=utf-8", "method not allowed");
      return open_stream();
    }
    if (req_.method != "GET") return reply(405, "text/plain; charset=utf-8", "method not allowed");
    if (path == kPageApiPath) {
      return reply(200, "text/javascript; charset=utf-8", context::page_api_script(context::PageTransport::PageHost));
    }
    context::PageAnswer a = context::answer_page_request(req_.target);
    std::vector<std::pair<std::string, std::string>> extra;
    for (auto& [k, v] : a.headers)
      if (k != "Content-Type") extra.emplace_back(k, v);
    if (a.status == 200 && a.mime.rfind("text/html", 0) == 0) a.body = inject_page_api(std::move(a.body));
    reply(a.status, a.mime, std::move(a.body), std::move(extra));
  }

  // Starts a command and returns; the reply is sent when the resolver is called. A body that
  // cannot be read as a call gets a 400 with the error as JSON.
  void invoke() {
    auto call = context::read_page_call(req_.body);
    req_.body.clear();
    if (!call) return reply(400, "application/json", context::page_reply_json(call.take_error()));
    Invocation inv;
    inv.command = std::move(call->command);
    inv.args = std::move(call->args);
    inv.raw_payload = call->raw_payload;
    inv.window = "main";
    auto self = shared_from_this();
    auto executor = socket_.get_executor();
    inv.resolver = Resolver([self, executor](Result<nlohmann::json> outcome) {
      auto settled = std::make_shared<Result<nlohmann::json>>(std::move(outcome));
      // The resolver may be called on another thread, so the outcome is posted to the socket's
      // executor before connection state is touched. The event number is read there too, so the
      // answer carries the count at the time it is queued.
      asio::post(executor, [self, settled] {
        self->reply(200, "application/json", context::page_reply_json(*settled, self->hub_->numbered()));
      });
    });
    dispatcher_->invoke(std::move(inv));
  }

  void open_stream() {
    streaming_ = true;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: ready\n\n";
    // Joining the hub and queueing the head happen in one handler on the I/O thread, where events
    // are pushed as well, so no event can get ahead of the head. The number returned is that of
    // the last event before joining: if it is 7, the first event on this stream is 8 or later.
    const std::uint64_t before = hub_->add(shared_from_this());
    push(std::move(head) + "data: " + dump({{"seq", before}}) + "\n\n");
    // The client never sends anything more; a finished read means it went away.
    auto self = shared_from_this();
    auto sink = std::make_shared<std::array<char, 256>>();
    socket_.async_read_some(asio::buffer(*sink), [self, sink](std::error_code, std::size_t) { self->close(); });
  }

  void reply(int status, const std::string& mime, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + mime + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    // Set before the push, so the flag is in place when the write completes and the connection
    // closes once the queue is empty.
    close_after_write_ = true;
    push(std::move(out));
  }

  void write_next() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_.front()), [self](std::error_code ec, std::size_t) {
      if (ec) return self->close();
      // Removed only now, because the write reads from this string until it completes. Blocks
      // added meanwhile go to the back of the deque and do not move it.
      self->out_.pop_front();
      if (!self->out_.empty()) return self->write_next();
      if (self->close_after_write_ && !self->streaming_) self->close();
    });
  }

  // Can be reached several times, for instance by the deadline and then by the read it aborts; the
  // flag makes later calls do nothing. Leaving the hub takes its mutex, so this must not be called
  // with that mutex held.
  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    if (streaming_) hub_->remove(this);
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<EventHub> hub_;
  HostConfig config_;
  asio::streambuf head_buf_;
  asio::steady_timer deadline_;
  Request req_;
  std::deque<std::string> out_;
  bool streaming_ = false;
  bool close_after_write_ = false;
  bool closed_ = false;
};

// Returns false without using up a number when no stream is open. Otherwise the event is numbered
// and sent later on the I/O thread, so true means it was queued, not that a page received it.
bool EventHub::emit(std::string_view name, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (streams_.empty()) return false;
  }
  auto self = shared_from_this();
  asio::post(io_, [self, name = std::string(name), payload] {
    std::set<std::shared_ptr<Connection>> streams;
    std::uint64_t seq;
    {
      std::lock_guard lock(self->mutex_);
      seq = ++self->numbered_;
      // Copied so that the pushes run without the lock, and so that each connection stays alive
      // until its push is done.
      streams = self->streams_;
    }
    const std::string block = "data: " + dump(context::event_stream_message(name, payload, seq)) + "\n\n";
    for (const auto& c : streams) c->push(block);
  });
  return true;
}

// Adds the stream and reads the counter under one lock, so the number returned separates the
// events it missed from those it will get.
std::uint64_t EventHub::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex_);
  streams_.insert(c);
  return numbered_;
}

std::uint64_t EventHub::numbered() const {
  std::lock_guard lock(mutex_);
  return numbered_;
}

void EventHub::remove(const Connection* c) {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->get() == c) {
      streams_.erase(it);
      break;
    }
  }
}

// Binding and listening happen in the initializer list and throw if the address is taken. The port
// is read back from the socket because port 0 lets the system choose, and the host and origin
// checks need the real one. Both settings must be in place before accepting starts, since each
// connection copies them.
Server::Server(asio::io_context& io, const asio::ip::tcp::endpoint& at, std::shared_ptr<Dispatcher> dispatcher,
               std::shared_ptr<EventHub> hub, std::string token)
    : io_(io), acceptor_(io, at), backoff_(io), dispatcher_(std::move(dispatcher)), hub_(std::move(hub)) {
  config_.token = std::move(token);
  config_.port = acceptor_.local_endpoint().port();
  accept();
}

// Keeps one accept pending and renews it after each connection. The handlers hold a plain pointer
// to the server, so it must outlive the running of the I/O loop.
void Server::accept() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (!ec) {
      std::make_shared<Connection>(std::move(socket), dispatcher_, hub_, config_)->start();
      return accept();
    }
    // Out of descriptors (or another refusal): trying again at once would only spin.
    backoff_.expires_after(kAcceptBackoff);
    backoff_.async_wait([this](std::error_code) {
      if (acceptor_.is_open()) accept();
    });
  });
}

}  // namespace qel::pagehost
