#include "platform/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::system_category()}; }

int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FileHandle listen_loopback(int backlog, std::uint16_t& port, std::error_code& ec) {
  ec.clear();
  FileHandle sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    ec = last_error();
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.fd(), backlog) != 0 ||
      ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec = last_error();
    return {};
  }
  port = ntohs(addr.sin_port);
  return sock;
}

void make_stop_pipe(FileHandle& read_end, FileHandle& write_end, std::error_code& ec) {
  ec.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ec = last_error();
    return;
  }
  read_end = FileHandle(fds[0]);
  write_end = FileHandle(fds[1]);
}

ConnectionWait wait_for_connection(const FileHandle& listener, const FileHandle& stop_read_end,
                                   std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{stop_read_end.fd(), POLLIN, 0}, {listener.fd(), POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ConnectionWait::kFailed;
  // A byte written or the write end closed (POLLHUP) both stop.
  if (fds[0].revents) return ConnectionWait::kStopped;
  if (fds[1].revents & (POLLERR | POLLNVAL)) return ConnectionWait::kFailed;
  if (fds[1].revents & POLLIN) return ConnectionWait::kConnection;
  return ConnectionWait::kTimedOut;
}

FileHandle accept_connection(const FileHandle& listener, bool& loopback_peer, std::error_code& ec) {
  ec.clear();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_error();
    return {};
  }
  loopback_peer = false;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    loopback_peer = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    loopback_peer = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return FileHandle(fd);
}

RequestEnd read_request_head(const FileHandle& conn, std::string& out, std::size_t cap,
                             std::chrono::milliseconds deadline) {
  out.clear();
  const auto until = Clock::now() + deadline;
  char buf[1024];
  while (out.size() < cap) {
    pollfd p{conn.fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, remaining_ms(until));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return RequestEnd::kError;
    if (n == 0) return RequestEnd::kDeadline;
    const ssize_t got = ::recv(conn.fd(), buf, std::min(sizeof buf, cap - out.size()), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return RequestEnd::kError;
    if (got == 0) return RequestEnd::kPeerClosed;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() >= 4 && out.find("\r\n\r\n") != std::string::npos) return RequestEnd::kHeadComplete;
  }
  return RequestEnd::kBufferFull;
}

bool write_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline) {
  const bool limited = deadline.count() > 0;
  const auto until = Clock::now() + deadline;
  while (!bytes.empty()) {
    pollfd p{conn.fd(), POLLOUT, 0};
    const int n = ::poll(&p, 1, limited ? remaining_ms(until) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t put = ::send(conn.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (put < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace qel::platform
