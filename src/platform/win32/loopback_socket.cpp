#include "platform/loopback_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32/win32_util.hpp"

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

FileHandle listen_loopback(int backlog, std::error_code& ec) {
  ec.clear();
  FileHandle s = new_socket(ec);
  if (ec) return {};
  // Nobody else may bind the same port while we hold it.
  BOOL exclusive = TRUE;
  ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock(s), backlog) != 0) {
    ec = last_error();
    return {};
  }
  return s;
}

std::uint16_t local_port(const FileHandle& listener, std::error_code& ec) {
  ec.clear();
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sock(listener), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec = last_error();
    return 0;
  }
  if (addr.sin_family != AF_INET) {
    ec = std::make_error_code(std::errc::address_family_not_supported);
    return 0;
  }
  return ntohs(addr.sin_port);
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

bool wait_readable(std::span<const FileHandle* const> handles, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready) {
  // Every handle here is a socket (the stop "pipe" included), so select() serves them all.
  if (handles.size() > FD_SETSIZE) return false;
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  for (const FileHandle* h : handles) {
    if (!h || !h->valid()) return false;
    FD_SET(sock(*h), &readable);
    FD_SET(sock(*h), &failed);
  }
  const long ms = static_cast<long>(std::max<std::int64_t>(0, timeout.count()));
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::select(0, &readable, nullptr, &failed, &tv) == SOCKET_ERROR) return false;
  ready.assign(handles.size(), false);
  for (std::size_t i = 0; i < handles.size(); ++i)
    ready[i] = FD_ISSET(sock(*handles[i]), &readable) || FD_ISSET(sock(*handles[i]), &failed);
  return true;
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

namespace {

// The process owning the TCP table's row for the connection from `peer` to `self`: 0 when the
// row names none, nothing when there is no such row or no table.
std::optional<DWORD> connection_owner(const sockaddr_in& peer, const sockaddr_in& self) {
  ULONG size = 0;
  std::vector<unsigned char> table;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    table.resize(size);
    rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = rows->table[i];
    if (r.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
        r.dwRemoteAddr == self.sin_addr.s_addr && static_cast<u_short>(r.dwRemotePort) == self.sin_port)
      return r.dwOwningPid;
  }
  return std::nullopt;
}

// Windows names a connection's owner at once. Wine makes sockets in its server and learns the
// owning process only when that process first uses its socket (until then the row names
// process 0, or is not listed yet): a peer that has connected but not yet sent is looked up
// again for this long.
constexpr auto kOwnerLookupWindow = std::chrono::milliseconds(500);

}  // namespace

bool loopback_peer_is_current_user(const FileHandle& conn) {
  sockaddr_in peer{}, self{};
  int peer_len = sizeof peer, self_len = sizeof self;
  if (::getpeername(sock(conn), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(sock(conn), reinterpret_cast<sockaddr*>(&self), &self_len) != 0 || peer.sin_family != AF_INET)
    return false;
  // The peer's row is the one whose local end is our remote end, and the other way round.
  const auto give_up = Clock::now() + kOwnerLookupWindow;
  for (;;) {
    const std::optional<DWORD> owner = connection_owner(peer, self);
    if (owner && *owner != 0) return win32::process_runs_as_current_user(*owner);
    if (Clock::now() >= give_up) return false;
    ::Sleep(5);
  }
}

RequestEnd read_arrived(const FileHandle& conn, std::string& out, std::size_t cap) {
  char buf[1024];
  while (out.size() < cap) {
    const int got = ::recv(sock(conn), buf, static_cast<int>(std::min(sizeof buf, cap - out.size())), 0);
    if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return RequestEnd::kPending;
    if (got == SOCKET_ERROR) return RequestEnd::kError;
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

bool deliver_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  if (!write_within(conn, bytes, deadline)) return false;
  for (;;) {
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(sock(conn), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 || error != 0)
      return false;
    // The connection's own figures say how much the peer has not acknowledged yet.
    DWORD version = 0, returned = 0;
    TCP_INFO_v0 info{};
    if (::WSAIoctl(sock(conn), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                   nullptr) != 0) {
      // A system without the query (older builds, Wine): the write went through unreset, which
      // is all that can be known there.
      const int why = ::WSAGetLastError();
      return why == WSAEOPNOTSUPP || why == WSAEINVAL;
    }
    if (info.State == TCPSTATE_CLOSED) return false;
    if (info.BytesInFlight == 0) return true;
    if (Clock::now() >= until) return false;
    // Acknowledgements raise no event of their own: look again shortly.
    ::Sleep(2);
  }
}

}  // namespace qel::platform
