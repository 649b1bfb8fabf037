#pragma once
// A small TCP server on the loopback interface: listen, wait for a connection or a stop
// signal, accept, read a request head with a deadline, write with a deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.hpp"

namespace qel::platform {

// Listens on 127.0.0.1 with a port the system picks.
FileHandle listen_loopback(int backlog, std::uint16_t& port, std::error_code& ec);

// A pipe whose write end, written to or closed, stops a wait below.
void make_stop_pipe(FileHandle& read_end, FileHandle& write_end, std::error_code& ec);

enum class ConnectionWait { kConnection, kStopped, kTimedOut, kFailed };
ConnectionWait wait_for_connection(const FileHandle& listener, const FileHandle& stop_read_end,
                                   std::chrono::milliseconds timeout);

// Accepts one waiting connection; `loopback_peer` tells whether the peer is 127.x.x.x or ::1.
FileHandle accept_connection(const FileHandle& listener, bool& loopback_peer, std::error_code& ec);

enum class RequestEnd { kHeadComplete, kPeerClosed, kBufferFull, kError, kDeadline };
// Reads into `out` (at most `cap` bytes) until CR LF CR LF has arrived, the peer closes its
// side, the buffer is full, a read fails or the deadline passes.
RequestEnd read_request_head(const FileHandle& conn, std::string& out, std::size_t cap,
                             std::chrono::milliseconds deadline);

// Writes every byte; false on an error or when the deadline (zero: none) passes.
bool write_within(const FileHandle& conn, std::string_view bytes, std::chrono::milliseconds deadline);

}  // namespace qel::platform
