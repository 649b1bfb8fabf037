#include "platform/loopback_socket.hpp"
#include "platform/os_error.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace qel::platform {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FileHandle listen_loopback(int backlog, std::uint16_t& port, std::error_code& ec) {
  ec.clear();
  FileHandle sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    ec = last_os_error();
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.fd(), backlog) != 0 ||
      ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec = last_os_error();
    return {};
  }
  port = ntohs(addr.sin_port);
  return sock;
}

void make_stop_pipe(FileHandle& read_end, FileHandle& write_end, std::error_code& ec) {
  ec.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ec = last_os_error();
    return;
  }
  read_end = FileHandle(fds[0]);
  write_end = FileHandle(fds[1]);
}

bool wait_readable(std::span<const FileHandle* const> handles, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready) {
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (const FileHandle* h : handles) {
    if (!h || !h->valid()) return false;
    fds.push_back({h->fd(), POLLIN, 0});
  }
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  ready.assign(fds.size(), false);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents & POLLNVAL) return false;
    // The end of a pipe or a connection (POLLHUP) and a pending error are news too.
    ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return true;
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
    ec = last_os_error();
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

namespace {

// Addresses as the kernel's TCP tables print them: each 32-bit word of the address as it lies
// in memory, as upper-case hex, then ":" and the port in hex.
std::string table_word(const void* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", w);
  return buf;
}

std::string table_port(std::uint16_t network_order) {
  char buf[6];
  std::snprintf(buf, sizeof buf, ":%04X", ntohs(network_order));
  return buf;
}

// The address in the forms of /proc/net/tcp (IPv4 only) and /proc/net/tcp6 (an IPv4 address
// mapped into IPv6, or an IPv6 address).
struct TableAddress {
  std::string v4, v6;
};

std::optional<TableAddress> table_address(const sockaddr_storage& a) {
  TableAddress out;
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    const std::string word = table_word(&in->sin_addr), port = table_port(in->sin_port);
    const std::uint32_t mapped = htonl(0xFFFF);
    out.v4 = word + port;
    out.v6 = "0000000000000000" + table_word(&mapped) + word + port;
    return out;
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    for (int i = 0; i < 4; ++i) out.v6 += table_word(in6->sin6_addr.s6_addr + 4 * i);
    out.v6 += table_port(in6->sin6_port);
    return out;
  }
  return std::nullopt;
}

// The owner of the open socket whose local end is `local` and remote end `remote` in one of
// the kernel's TCP tables; nothing when there is none. A closed socket waiting out its time
// (inode 0) has no owner any more.
std::optional<unsigned long> socket_owner(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (loc == local && rem == remote) {
      if (inode == 0) return std::nullopt;
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

bool loopback_peer_is_current_user(const FileHandle& conn) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
    return false;
  const auto peer_text = table_address(peer), self_text = table_address(self);
  if (!peer_text || !self_text) return false;
  // The peer's socket is the one whose local end is our remote end, and the other way round.
  std::optional<unsigned long> owner;
  if (peer.ss_family == AF_INET) owner = socket_owner("/proc/net/tcp", peer_text->v4, self_text->v4);
  if (!owner) owner = socket_owner("/proc/net/tcp6", peer_text->v6, self_text->v6);
  return owner && *owner == static_cast<unsigned long>(::geteuid());
}

RequestEnd read_arrived(const FileHandle& conn, std::string& out, std::size_t cap) {
  char buf[1024];
  while (out.size() < cap) {
    const ssize_t got = ::recv(conn.fd(), buf, std::min(sizeof buf, cap - out.size()), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RequestEnd::kPending;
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

bool deliver_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  if (!write_within(conn, bytes, deadline)) return false;
  for (;;) {
    // A reset (the peer had closed its socket, or closed it with our bytes unread) shows as a
    // pending error and a closed connection; the send queue is emptied then too.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(conn.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) return false;
    int unacknowledged = 0;
    if (::ioctl(conn.fd(), SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (Clock::now() >= until) return false;
    // Acknowledgements raise no event of their own: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qel::platform
