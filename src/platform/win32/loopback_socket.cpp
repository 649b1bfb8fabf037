#include "platform/loopback_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

namespace qel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the whole process and left running.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::error_code last_error() { return {::WSAGetLastError(), std::system_category()}; }

SOCKET sock(const FileHandle& f) { return static_cast<SOCKET>(f.fd()); }

FileHandle new_socket(std::error_code& ec) {
  if (!winsock_ready()) {
    ec = {WSANOTINITIALISED, std::system_category()};
    return {};
  }
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = last_error();
    return {};
  }
  return FileHandle::socket(static_cast<NativeHandle>(s));
}

void set_nonblocking(const FileHandle& f) {
  u_long on = 1;
  ::ioctlsocket(sock(f), FIONBIO, &on);
}

long remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<long>(left);
}

// select() on one socket; -1 waits without end.
int wait_one(const FileHandle& f, bool for_write, long ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(f), &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, ms < 0 ? nullptr : &tv);
}

}  // namespace

FileHandle listen_loopback(int backlog, std::uint16_t& port, std::error_code& ec) {
  ec.clear();
  FileHandle s = new_socket(ec);
  if (ec) return {};
  // Nobody else may bind the same port while we hold it.
  BOOL exclusive = TRUE;
  ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock(s), backlog) != 0 ||
      ::getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec = last_error();
    return {};
  }
  port = ntohs(addr.sin_port);
  return s;
}

// Windows cannot select() on a pipe: the stop "pipe" is a connected pair of loopback sockets.
void make_stop_pipe(FileHandle& read_end, FileHandle& write_end, std::error_code& ec) {
  ec.clear();
  std::uint16_t port = 0;
  FileHandle listener = listen_loopback(1, port, ec);
  if (ec) return;
  FileHandle writer = new_socket(ec);
  if (ec) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock(writer), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ec = last_error();
    return;
  }
  // The accepted end must be the connection we just made: compare the peer with our own name.
  sockaddr_in mine{}, peer{};
  int mine_len = sizeof mine, peer_len = sizeof peer;
  ::getsockname(sock(writer), reinterpret_cast<sockaddr*>(&mine), &mine_len);
  SOCKET r = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (r == INVALID_SOCKET) {
    ec = last_error();
    return;
  }
  FileHandle reader = FileHandle::socket(static_cast<NativeHandle>(r));
  if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) {
    ec = {WSAECONNREFUSED, std::system_category()};
    return;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(r), HANDLE_FLAG_INHERIT, 0);
  set_nonblocking(reader);
  read_end = std::move(reader);
  write_end = std::move(writer);
}

ConnectionWait wait_for_connection(const FileHandle& listener, const FileHandle& stop_read_end,
                                   std::chrono::milliseconds timeout) {
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(sock(stop_read_end), &readable);
  FD_SET(sock(listener), &readable);
  FD_SET(sock(listener), &failed);
  const long ms = static_cast<long>(timeout.count());
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = ::select(0, &readable, nullptr, &failed, &tv);
  if (n == SOCKET_ERROR) return ConnectionWait::kFailed;
  // A byte written or the write end closed both stop.
  if (FD_ISSET(sock(stop_read_end), &readable)) return ConnectionWait::kStopped;
  if (FD_ISSET(sock(listener), &failed)) return ConnectionWait::kFailed;
  if (FD_ISSET(sock(listener), &readable)) return ConnectionWait::kConnection;
  return ConnectionWait::kTimedOut;
}

FileHandle accept_connection(const FileHandle& listener, bool& loopback_peer, std::error_code& ec) {
  ec.clear();
  sockaddr_storage peer{};
  int len = sizeof peer;
  SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) {
    ec = last_error();
    return {};
  }
  FileHandle conn = FileHandle::socket(static_cast<NativeHandle>(s));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  set_nonblocking(conn);
  loopback_peer = false;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    loopback_peer = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    loopback_peer = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return conn;
}

RequestEnd read_request_head(const FileHandle& conn, std::string& out, std::size_t cap,
                             std::chrono::milliseconds deadline) {
  out.clear();
  const auto until = Clock::now() + deadline;
  char buf[1024];
  while (out.size() < cap) {
    const int n = wait_one(conn, false, remaining_ms(until));
    if (n == SOCKET_ERROR) return RequestEnd::kError;
    if (n == 0) return RequestEnd::kDeadline;
    const int got = ::recv(sock(conn), buf, static_cast<int>(std::min(sizeof buf, cap - out.size())), 0);
    if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (got == SOCKET_ERROR) return RequestEnd::kError;
    if (got == 0) return RequestEnd::kPeerClosed;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.find("\r\n\r\n") != std::string::npos) return RequestEnd::kHeadComplete;
  }
  return RequestEnd::kBufferFull;
}

bool write_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline) {
  const bool limited = deadline.count() > 0;
  const auto until = Clock::now() + deadline;
  while (!bytes.empty()) {
    const int n = wait_one(conn, true, limited ? remaining_ms(until) : -1);
    if (n <= 0) return false;
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int put = ::send(sock(conn), bytes.data(), chunk, 0);
    if (put == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (put == SOCKET_ERROR) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace qel::platform
