#include "join_account/loopback_channel.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/file_helpers.hpp"
#include "downloads/support.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/random.hpp"
#include "core/ascii.hpp"

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait for a connection, so that a moved clock is noticed soon.
constexpr std::chrono::milliseconds kWaitSlice{200};

bool names_origin(std::string_view text) {
  return ascii_lower_case(text).find("\r\norigin:") != std::string::npos;
}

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

Result<LoopbackListener> open_loopback_listener() {
  LoopbackListener l;
  std::error_code ec;
  l.socket = platform::listen_loopback(128, l.port, ec);
  if (ec) return fail("无法建立本机授权通道");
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
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // Only an answer the peer took counts: one written into a connection its peer had already
  // given up does not use up a hand-over.
  return platform::deliver_within(conn, head + body, kLoopbackIoDeadline) ? Verdict::kServed : Verdict::kGoOn;
}

// A connection whose request is still arriving.
struct PendingConnection {
  platform::FileHandle conn;
  std::string request;
  Clock::time_point until;
};

}  // namespace

void loopback_authorization_channel(LoopbackListener listener, std::string expected_prefix, std::string endpoint,
                                    BeamMpAuthorization captured, LoopbackStopReceiver stop, LoopbackChecks checks) {
  auto now = [&] { return checks.now ? checks.now() : Clock::now(); };
  auto peer_is_current_user = [&](const platform::FileHandle& conn) {
    return checks.peer_is_current_user ? checks.peer_is_current_user(conn)
                                       : platform::loopback_peer_is_current_user(conn);
  };
  const auto life_ends = now() + kLoopbackLife;
  int served = 0;
  std::vector<PendingConnection> pending;
  std::vector<const platform::FileHandle*> handles;
  std::vector<bool> ready;
  // Every way out drops the listener (the port closes), the stop receiver, the connections
  // still waiting and the captured values with this frame. Nothing here is logged.
  while (true) {
    if (now() >= life_ends) return;
    // The stop signal, the pending connections, then the listener while there is room.
    handles.assign({&stop.read_end});
    for (const auto& p : pending) handles.push_back(&p.conn);
    const bool accepting = pending.size() < kLoopbackPendingConnections;
    if (accepting) handles.push_back(&listener.socket);
    auto wait = kWaitSlice;
    const auto real_now = Clock::now();
    for (const auto& p : pending)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(p.until - real_now) +
                                std::chrono::milliseconds(1));
    if (!platform::wait_readable(handles, std::max(wait, std::chrono::milliseconds(0)), ready)) return;
    if (ready[0]) return;

    // Requests that ended (or ran out of time), one at a time, in the order they came.
    for (std::size_t i = 0; i < pending.size();) {
      PendingConnection& p = pending[i];
      auto end = ready[i + 1] ? platform::read_arrived(p.conn, p.request, kLoopbackRequestBytes)
                              : platform::RequestEnd::kPending;
      if (end == platform::RequestEnd::kPending && Clock::now() < p.until) {
        ++i;
        continue;
      }
      const Verdict verdict =
          answer_request(p.conn, end, p.request, expected_prefix, endpoint, captured, checks);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      if (verdict == Verdict::kEnd) return;
      if (verdict == Verdict::kServed && ++served >= kLoopbackMaxKeyAnswers) return;
    }

    if (!accepting || !ready.back()) continue;
    bool loopback_peer = false;
    std::error_code ec;
    platform::FileHandle conn = platform::accept_connection(listener.socket, loopback_peer, ec);
    if (ec) {
      if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK || ec.value() == ECONNABORTED || ec.value() == EINTR)
        continue;
      return;
    }
    if (!loopback_peer) continue;
    // The key is for the game of this user only; another user's process is refused at once.
    if (!peer_is_current_user(conn)) {
      (void)platform::write_within(conn, kLoopbackForbidden, std::chrono::milliseconds(0));
      continue;
    }
    pending.push_back({std::move(conn), std::string(), Clock::now() + kLoopbackRequestDeadline});
  }
}

}  // namespace qel
