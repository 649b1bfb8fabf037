#pragma once
// A raw loopback TCP client for the channel tests, the way another local program would talk
// to the channel: connect, send, read until the server closes. Winsock on Windows.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::test {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked, refused() whether the
  // port refused it.
  explicit RawClient(std::uint16_t port) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
#ifdef _WIN32
      refused_ = ::WSAGetLastError() == WSAECONNREFUSED;
#else
      refused_ = errno == ECONNREFUSED;
#endif
      close();
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ != kNone; }
  bool refused() const { return refused_; }

  // The number of bytes sent, or -1.
  long send(std::string_view bytes) {
#ifdef _WIN32
    return ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    return static_cast<long>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
#endif
  }
  void shutdown_write() {
#ifdef _WIN32
    ::shutdown(fd_, SD_SEND);
#else
    ::shutdown(fd_, SHUT_WR);
#endif
  }
  // Everything until the other side closes (at most 20 s of silence).
  std::string read_to_end() {
#ifdef _WIN32
    DWORD ms = 20000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
    std::string out;
    char buf[8192];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ == kNone) return;
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
#endif
    fd_ = kNone;
  }

 private:
#ifdef _WIN32
  static constexpr SOCKET kNone = INVALID_SOCKET;
  SOCKET fd_ = kNone;
#else
  static constexpr int kNone = -1;
  int fd_ = kNone;
#endif
  bool refused_ = false;
};

}  // namespace qel::test
