#pragma once
// A small TCP server on the loopback interface: listen, wait for connections, data or a stop
// signal, accept, tell who owns the peer's socket, read what has arrived, write, and make sure
// an answer reached the peer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_handle.hpp"

namespace qel::platform {

// Listens on 127.0.0.1 with a port the system picks; accepting never blocks.
FileHandle listen_loopback(int backlog, std::error_code& ec);
// The port a listening socket was given, read from its local address.
std::uint16_t local_port(const FileHandle& listener, std::error_code& ec);
// Both, for callers to whom either failure is the same.
inline FileHandle listen_loopback(int backlog, std::uint16_t& port, std::error_code& ec) {
  FileHandle listener = listen_loopback(backlog, ec);
  if (ec) return {};
  port = local_port(listener, ec);
  if (ec) return {};
  return listener;
}

// A pipe whose write end, written to or closed, makes its read end readable for good.
void make_stop_pipe(FileHandle& read_end, FileHandle& write_end, std::error_code& ec);

// Waits until one of `handles` can be read without blocking (a listener: a connection waits; a
// connection: bytes, its end or an error; a stop pipe: a byte or its closed write end), or the
// timeout passes. `ready` gets one flag per handle. False when the wait itself failed or a
// handle is no longer valid.
bool wait_readable(std::span<const FileHandle* const> handles, std::chrono::milliseconds timeout,
                   std::vector<bool>& ready);

// Accepts one waiting connection; `loopback_peer` tells whether the peer is 127.x.x.x or ::1.
// EAGAIN when the connection went away before it was taken.
FileHandle accept_connection(const FileHandle& listener, bool& loopback_peer, std::error_code& ec);

// Whether the peer of an accepted loopback connection runs as the same user as this process.
// Linux: the owner of the peer's socket, asked of the kernel for that one socket by its two
// ends (socket diagnostics); Windows: the process that owns the peer's row of the TCP table
// (GetExtendedTcpTable) and that process's user. False when no open socket of the same user can
// be found (a peer that already closed its socket included). May take a while (Windows waits
// for a row to name its process): callers ask it away from the connections they serve.
bool loopback_peer_is_current_user(const FileHandle& conn);

enum class RequestEnd { kHeadComplete, kPeerClosed, kBufferFull, kError, kPending };
// Appends what has arrived on the connection to `out` (at most `cap` bytes in all) without
// waiting. Ends at CR LF CR LF in what was received, the peer's close, a full buffer or a read
// error; kPending when more may come.
RequestEnd read_arrived(const FileHandle& conn, std::string& out, std::size_t cap);

// Writes every byte; false on an error or when the deadline (zero: none) passes.
bool write_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline);

// Writes every byte and waits until the peer's side has taken all of them (acknowledged, the
// connection not reset), within the deadline for both. False when the bytes went into a
// connection the peer had already given up, or the deadline passed.
bool deliver_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline);

}  // namespace qel::platform
