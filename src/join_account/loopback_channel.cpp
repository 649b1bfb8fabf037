#include "join_account/loopback_channel.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_helpers.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/random.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait for a connection, so that a moved clock is noticed soon.
constexpr std::chrono::milliseconds kWaitSlice{200};

bool names_origin(std::string_view text) { return ascii_lower_case(text).find("\r\norigin:") != std::string::npos; }

}  // namespace

void LoopbackStopSender::fire() { fd_.reset(); }

Result<LoopbackStop> make_loopback_stop() {
  LoopbackStop stop;
  platform::FileHandle read_end, write_end;
  std::error_code ec;
  platform::make_stop_pipe(read_end, write_end, ec);
  if (ec) return fail("无法建立本机授权通道");
  stop.sender = LoopbackStopSender(std::move(write_end));
  stop.receiver.read_end = std::move(read_end);
  return stop;
}

LoopbackListenSteps system_loopback_listen_steps() {
  return {[](int backlog, std::error_code& ec) { return platform::listen_loopback(backlog, ec); },
          [](const platform::FileHandle& listener, std::error_code& ec) { return platform::local_port(listener, ec); }};
}

Result<LoopbackListener> open_loopback_listener(const LoopbackListenSteps& steps) {
  LoopbackListener l;
  std::error_code ec;
  l.socket = steps.listen(128, ec);
  if (ec) return fail("无法建立本机授权通道");
  l.port = steps.port(l.socket, ec);
  if (ec) return fail("无法读取本机授权通道");
  return l;
}

Result<std::string> loopback_channel_path() {
  std::uint8_t raw[32];
  if (!platform::system_random(raw, sizeof raw)) return fail("无法创建安全标识");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string loopback_endpoint(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
}

std::string loopback_request_prefix(std::string_view path) { return "GET /" + std::string(path) + " HTTP/1."; }

namespace {

enum class Verdict { kGoOn, kServed, kEnd };

// Checks one request that has ended and answers it: the answer, and whether the channel goes on.
Verdict answer_request(const platform::FileHandle& conn, platform::RequestEnd end, const std::string& request,
                       const std::string& expected_prefix, const std::string& endpoint,
                       const BeamMpAuthorization& captured, const LoopbackChecks& checks) {
  const std::string text = lossy_utf8(request);
  if (end == platform::RequestEnd::kPending || end == platform::RequestEnd::kError ||
      text.compare(0, expected_prefix.size(), expected_prefix) != 0 || names_origin(text)) {
    (void)platform::write_within(conn, kLoopbackForbidden, std::chrono::milliseconds(0));
    return Verdict::kGoOn;
  }

  if (!checks.account_unchanged || !checks.account_unchanged()) return Verdict::kEnd;
  auto scope = checks.current_scope ? checks.current_scope() : Result<std::string>(Error{""});
  if (!scope || scope.value() != captured.scope) return Verdict::kEnd;

  if (!checks.join_ready || !checks.join_ready(endpoint)) {
    (void)platform::write_within(conn, kLoopbackUnavailable, std::chrono::milliseconds(0));
    return Verdict::kGoOn;
  }

  auto current = checks.current_authorization ? checks.current_authorization() : std::nullopt;
  if (!current || current->scope != captured.scope || !ascii_iequals(current->username, captured.username))
    return Verdict::kEnd;

  // The key is letters, digits, "_" and "-" only: nothing to escape.
  const std::string body = "{\"pk\":\"" + current->key + "\"}";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // Only an answer the peer took counts: one written into a connection its peer had already
  // given up does not use up a hand-over.
  return platform::deliver_within(conn, head + body, kLoopbackIoDeadline) ? Verdict::kServed : Verdict::kGoOn;
}

// Asks who owns each new connection's peer on a thread of its own, one connection after the
// other in the order they came: a slow answer never holds up a connection already known to
// be ours.
class OwnerChecks {
 public:
  using Check = std::function<bool(const platform::FileHandle&)>;
  struct Verdict {
    std::uint64_t id;
    bool ours;
  };

  explicit OwnerChecks(Check check) : check_(std::move(check)), thread_([this] { run(); }) {}
  ~OwnerChecks() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  OwnerChecks(const OwnerChecks&) = delete;
  OwnerChecks& operator=(const OwnerChecks&) = delete;

  // The connection stays open at least until its verdict is in.
  void ask(std::uint64_t id, std::shared_ptr<const platform::FileHandle> conn) {
    {
      std::lock_guard lock(mutex_);
      questions_.push_back({id, std::move(conn)});
    }
    wake_.notify_one();
  }
  // The verdicts that came in since the last call.
  std::vector<Verdict> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(verdicts_, {});
  }

 private:
  struct Question {
    std::uint64_t id;
    std::shared_ptr<const platform::FileHandle> conn;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
      if (stopping_) return;
      Question q = std::move(questions_.front());
      questions_.pop_front();
      lock.unlock();
      const bool ours = check_(*q.conn);
      q.conn.reset();
      lock.lock();
      verdicts_.push_back({q.id, ours});
    }
  }

  Check check_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Question> questions_;
  std::vector<Verdict> verdicts_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is in place
};

// How often the channel looks for verdicts while some are outstanding.
constexpr std::chrono::milliseconds kVerdictSlice{2};

// A connection held by the channel: its owner being asked or known to be ours, its request
// arriving or ended.
struct PendingConnection {
  std::uint64_t id;
  std::shared_ptr<platform::FileHandle> conn;
  std::string request;
  Clock::time_point until;
  bool ours = false;
  std::optional<platform::RequestEnd> end;  // kPending here: the deadline passed
};

}  // namespace

void loopback_authorization_channel(LoopbackListener listener, std::string expected_prefix, std::string endpoint,
                                    BeamMpAuthorization captured, LoopbackStopReceiver stop, LoopbackChecks checks) {
  auto now = [&] { return checks.now ? checks.now() : Clock::now(); };
  const auto life_ends = now() + kLoopbackLife;
  int served = 0;
  std::uint64_t next_id = 0;
  std::vector<PendingConnection> pending;
  std::vector<const platform::FileHandle*> handles;
  std::vector<std::size_t> reading;  // the entries of `pending` behind handles[1..]
  std::vector<bool> ready;
  // Every way out drops the listener (the port closes), the stop receiver, the connections
  // still waiting, the owner checks and the captured values with this frame. Nothing here is
  // logged.
  OwnerChecks owners(checks.peer_is_current_user ? checks.peer_is_current_user
                                                 : OwnerChecks::Check(platform::loopback_peer_is_current_user));
  auto refuse = [&](std::size_t i) {
    (void)platform::write_within(*pending[i].conn, kLoopbackForbidden, std::chrono::milliseconds(0));
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (true) {
    if (now() >= life_ends) return;
    // The stop signal, the connections whose request is still arriving, then the listener
    // while there is room.
    handles.assign({&stop.read_end});
    reading.clear();
    bool asking = false;
    auto wait = kWaitSlice;
    const auto real_now = Clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      asking = asking || !pending[i].ours;
      if (pending[i].end) continue;
      handles.push_back(pending[i].conn.get());
      reading.push_back(i);
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(pending[i].until - real_now) +
                                std::chrono::milliseconds(1));
    }
    if (asking) wait = std::min(wait, kVerdictSlice);
    const bool accepting = pending.size() < kLoopbackPendingConnections;
    if (accepting) handles.push_back(&listener.socket);
    if (!platform::wait_readable(handles, std::max(wait, std::chrono::milliseconds(0)), ready)) return;
    if (ready[0]) return;

    // Requests that ended or ran out of time.
    const auto read_now = Clock::now();
    for (std::size_t k = 0; k < reading.size(); ++k) {
      PendingConnection& p = pending[reading[k]];
      auto end = ready[k + 1] ? platform::read_arrived(*p.conn, p.request, kLoopbackRequestBytes)
                              : platform::RequestEnd::kPending;
      if (end != platform::RequestEnd::kPending || read_now >= p.until) p.end = end;
    }

    // Whose connections they are: another user's is refused at once; of our own, no more than
    // the cap wait, and the one waiting longest without a byte gives way.
    for (const OwnerChecks::Verdict& v : owners.take()) {
      auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingConnection& p) { return p.id == v.id; });
      if (it == pending.end()) continue;
      if (!v.ours) {
        refuse(static_cast<std::size_t>(it - pending.begin()));
        continue;
      }
      it->ours = true;
      const auto held = static_cast<std::size_t>(
          std::count_if(pending.begin(), pending.end(), [](const PendingConnection& p) { return p.ours && !p.end; }));
      if (held <= kLoopbackConnectionsPerUser) continue;
      auto silent = std::find_if(pending.begin(), pending.end(),
                                 [](const PendingConnection& p) { return p.ours && !p.end && p.request.empty(); });
      if (silent == pending.end())
        silent =
            std::find_if(pending.begin(), pending.end(), [](const PendingConnection& p) { return p.ours && !p.end; });
      refuse(static_cast<std::size_t>(silent - pending.begin()));
    }

    // Our own connections whose request has ended, in the order they came.
    for (std::size_t i = 0; i < pending.size();) {
      if (!pending[i].ours || !pending[i].end) {
        ++i;
        continue;
      }
      const Verdict verdict = answer_request(*pending[i].conn, *pending[i].end, pending[i].request, expected_prefix,
                                             endpoint, captured, checks);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      if (verdict == Verdict::kEnd) return;
      if (verdict == Verdict::kServed && ++served >= kLoopbackMaxKeyAnswers) return;
    }

    // Take every waiting connection there is room for; their owners are asked meanwhile.
    if (!accepting || !ready.back()) continue;
    const platform::FileHandle* const listener_only[] = {&listener.socket};
    do {
      bool loopback_peer = false;
      std::error_code ec;
      platform::FileHandle conn = platform::accept_connection(listener.socket, loopback_peer, ec);
      if (ec) {
        if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK || ec.value() == ECONNABORTED || ec.value() == EINTR)
          break;
        return;
      }
      if (!loopback_peer) continue;
      auto shared = std::make_shared<platform::FileHandle>(std::move(conn));
      owners.ask(next_id, shared);
      pending.push_back({next_id++, std::move(shared), std::string(), Clock::now() + kLoopbackRequestDeadline});
    } while (pending.size() < kLoopbackPendingConnections &&
             platform::wait_readable(listener_only, std::chrono::milliseconds(0), ready) && ready[0]);
  }
}

}  // namespace qel
