#pragma once
// The loopback authorization channel: the only way the saved BeamMP key leaves the native
// side during a join. A minimal HTTP/1.1 responder on 127.0.0.1 that lives for one join,
// hands the current key to the exact request line "GET /<64 hex> HTTP/1." at most three
// times, and writes no log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "join_account/account_record.hpp"
#include "platform/file_handle.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kLoopbackForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kLoopbackUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::size_t kLoopbackRequestBytes = 4096;
inline constexpr int kLoopbackMaxKeyAnswers = 3;
inline constexpr std::chrono::seconds kLoopbackLife{600};
inline constexpr std::chrono::seconds kLoopbackIoDeadline{2};
// A connection must have sent its request by then, well before the in-game helper gives up
// (1.5 s); connections wait side by side, so a silent one holds up nobody else.
inline constexpr std::chrono::milliseconds kLoopbackRequestDeadline{500};
// Connections held at once, their owners still being asked or known to be ours; more wait in
// the listen backlog. Under Winsock's 64 sockets per wait, with the listener and the stop signal.
inline constexpr std::size_t kLoopbackPendingConnections = 48;
// Connections of one user held at once. Another user's connections are not held at all; past
// this many of our own, the one that has waited longest without a byte gives way to the newest.
inline constexpr std::size_t kLoopbackConnectionsPerUser = 16;

// The one-shot stop signal. The join keeps the sender; firing it or dropping it ends the
// channel the next time the channel waits for a connection.
class LoopbackStopSender {
 public:
  LoopbackStopSender() = default;
  explicit LoopbackStopSender(platform::FileHandle write_end) : fd_(std::move(write_end)) {}
  void fire();  // same as dropping it
 private:
  platform::FileHandle fd_;
};
struct LoopbackStopReceiver {
  platform::FileHandle read_end;
};
struct LoopbackStop {
  LoopbackStopSender sender;
  LoopbackStopReceiver receiver;
};
Result<LoopbackStop> make_loopback_stop();

struct LoopbackListener {
  platform::FileHandle socket;
  std::uint16_t port = 0;
};
// The two steps of opening the listener, the system's by default (tests fail either one).
struct LoopbackListenSteps {
  std::function<platform::FileHandle(int backlog, std::error_code&)> listen;
  std::function<std::uint16_t(const platform::FileHandle&, std::error_code&)> port;
};
LoopbackListenSteps system_loopback_listen_steps();
// A TCP listener on 127.0.0.1 with a port the system picks, backlog 128. A listener that
// cannot be opened and one whose port cannot be read fail with sentences of their own.
Result<LoopbackListener> open_loopback_listener(const LoopbackListenSteps& steps = system_loopback_listen_steps());
// 64 lower-case hex digits from 32 bytes of the system's random generator.
Result<std::string> loopback_channel_path();
std::string loopback_endpoint(std::uint16_t port, std::string_view path);  // http://127.0.0.1:P/<path>
std::string loopback_request_prefix(std::string_view path);                // "GET /<path> HTTP/1."

// What the channel asks before each hand-over. All but `now` are called with no lock held.
struct LoopbackChecks {
  // The captured site account is still the current one.
  std::function<Status()> account_unchanged;
  // The scope of the current record location.
  std::function<Result<std::string>()> current_scope;
  // Under the join state lock: the join is active for this channel's endpoint, the rotated
  // key has been collected, and no warning is left. False answers 503.
  std::function<bool(std::string_view endpoint)> join_ready;
  std::function<std::optional<BeamMpAuthorization>()> current_authorization;
  // The clock of the 600 s life (tests move it on).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether the peer runs as this process's user; null: the system's answer. Asked on a thread
  // of the channel's own, never in the way of answering. Another user's connection is refused
  // like a wrong path, without spending an answer.
  std::function<bool(const platform::FileHandle& conn)> peer_is_current_user;
};

// Serves until stopped, 600 s have passed, the third key answer reached its peer, the accept
// call failed, or a connection fails the account, scope or login checks. Blocks its thread.
void loopback_authorization_channel(LoopbackListener listener, std::string expected_prefix, std::string endpoint,
                                    BeamMpAuthorization captured, LoopbackStopReceiver stop, LoopbackChecks checks);

}  // namespace qel
