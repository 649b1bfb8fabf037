/*
 * Serves TCP connections on the loopback interface: it listens, waits, accepts, reads a request
 * head and writes an answer, and can ask the kernel which user owns the other end. Accepted
 * sockets are non-blocking, so waiting is done in poll and reads return what has arrived. A stop
 * pipe can be waited on beside the sockets, so that another thread can end the wait.
 */
#include "platform/loopback_socket.hpp"
#include "platform/os_error.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace qel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Never returns a negative number, which poll would take as waiting without limit.
int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FileHandle listen_loopback(int backlog, std::error_code& ec) {
  ec.clear();
  // Non-blocking, so an accept does not hang when a connection reported by poll has gone in the
  // meantime.
  FileHandle sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    ec = last_os_error();
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; local_port reads it back after the bind.
  addr.sin_port = 0;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.fd(), backlog) != 0) {
    ec = last_os_error();
    return {};
  }
  return sock;
}

std::uint16_t local_port(const FileHandle& listener, std::error_code& ec) {
  ec.clear();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec = last_os_error();
    return 0;
  }
  if (addr.sin_family != AF_INET) {
    ec = std::make_error_code(std::errc::address_family_not_supported);
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Writing to write_end, or closing its last descriptor, makes read_end ready in wait_readable. On
// failure both handles keep their former values.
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

// ready[i] belongs to handles[i]. True with no entry set means the time ran out; false means a bad
// handle or a failed poll, and then ready must not be used.
bool wait_readable(std::span<const FileHandle* const> handles, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready) {
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (const FileHandle* h : handles) {
    // poll silently skips negative descriptors, so an invalid handle would otherwise just never
    // become ready.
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
    // On Linux the accepted socket does not inherit the listener's non-blocking flag, so it is
    // asked for here.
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

// Fills one end of a socket-diagnostics query with an address and port as the system gave them.
bool diag_end(const sockaddr_storage& a, __be16& port, __be32* address, std::uint8_t& family) {
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    // Ports and addresses stay in network byte order, which is what the diagnostics request
    // expects.
    port = in->sin_port;
    std::memcpy(address, &in->sin_addr, sizeof in->sin_addr);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    port = in6->sin6_port;
    std::memcpy(address, &in6->sin6_addr, sizeof in6->sin6_addr);
  } else {
    return false;
  }
  family = static_cast<std::uint8_t>(a.ss_family);
  return true;
}

// The owner of the open TCP socket whose local end is `local` and remote end `remote`, asked
// of the kernel for that one socket (an exact lookup, however many sockets there are); nothing
// when there is none. A socket its process has already closed (inode 0) has no owner any more.
std::optional<uid_t> socket_owner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  std::uint8_t remote_family = 0;
  // The request holds a single family for both ends, so a mixed pair cannot be asked about.
  if (!diag_end(local, ask.req.id.idiag_sport, ask.req.id.idiag_src, ask.req.sdiag_family) ||
      !diag_end(remote, ask.req.id.idiag_dport, ask.req.id.idiag_dst, remote_family) ||
      remote_family != ask.req.sdiag_family)
    return std::nullopt;
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // Sets the bits of all states, so none is filtered out.
  ask.req.idiag_states = ~0u;
  // Without a cookie the kernel matches by addresses and ports alone.
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  FileHandle diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  sockaddr_nl kernel{};
  // The port id stays 0, which addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(diag.fd(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof ask)) return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  do {
    n = ::recv(diag.fd(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // An error (ENOENT: no such socket) or the end of the answer.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    // The payload is read only once the message is known to be long enough to hold it.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (msg->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace

// Any failure along the way gives false, also when the peer has already closed its socket. The
// comparison uses this process's effective user.
bool loopback_peer_is_current_user(const FileHandle& conn) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
    return false;
  // The peer's socket is the one whose local end is our remote end, and the other way round.
  const std::optional<uid_t> owner = socket_owner(peer, self);
  return owner && *owner == ::geteuid();
}

// Appends to out whatever is there, without waiting. After kPending, call again with the same out
// once the socket is readable, since a request may arrive in pieces. With a cap of 1500, the first
// read takes up to 1024 bytes and, if it was full, the next at most 476.
RequestEnd read_arrived(const FileHandle& conn, std::string& out, std::size_t cap) {
  char buf[1024];
  while (out.size() < cap) {
    const ssize_t got = ::recv(conn.fd(), buf, std::min(sizeof buf, cap - out.size()), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RequestEnd::kPending;
    if (got < 0) return RequestEnd::kError;
    if (got == 0) return RequestEnd::kPeerClosed;
    out.append(buf, static_cast<std::size_t>(got));
    // Searches all of out, because the blank line may be split between two reads. Being tested
    // before the cap, a head that ends exactly at the cap is still complete. Bytes after the head
    // may already be in out.
    if (out.size() >= 4 && out.find("\r\n\r\n") != std::string::npos) return RequestEnd::kHeadComplete;
  }
  return RequestEnd::kBufferFull;
}

// A deadline of zero or less means no limit. True means the kernel has taken all the bytes, not
// that the peer has them; on false, part may already have been sent.
bool write_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline) {
  const bool limited = deadline.count() > 0;
  const auto until = Clock::now() + deadline;
  while (!bytes.empty()) {
    pollfd p{conn.fd(), POLLOUT, 0};
    // The time left is worked out anew each round, so the deadline covers the whole write and not
    // each piece.
    const int n = ::poll(&p, 1, limited ? remaining_ms(until) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // With MSG_NOSIGNAL, a closed peer gives an error here instead of a SIGPIPE that could end the
    // process.
    const ssize_t put = ::send(conn.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (put < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Goes further than write_within: true means the peer's TCP has acknowledged every byte, though
// its program may not have read them yet.
bool deliver_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline) {
  // Taken before the write, so that time spent writing counts against the wait for
  // acknowledgements.
  const auto until = Clock::now() + deadline;
  if (!write_within(conn, bytes, deadline)) return false;
  for (;;) {
    // A reset (the peer had closed its socket, or closed it with our bytes unread) shows as a
    // pending error and a closed connection; the send queue is emptied then too.
    int error = 0;
    socklen_t len = sizeof error;
    // Both connection checks must come before the queue check, or the queue emptied by a reset
    // would pass for delivery.
    if (::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(conn.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) return false;
    // Counts bytes not yet sent as well as those sent but unacknowledged.
    int unacknowledged = 0;
    if (::ioctl(conn.fd(), SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (Clock::now() >= until) return false;
    // Acknowledgements raise no event of their own: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qel::platform
