// Blocking socket helpers for the short handshakes of the P2P service (relay
// login, app connect) and for the app client, which works on plain blocking
// sockets with a reader thread.
#pragma once

#include "core/unique_fd.h"
#include "p2psvc/wire_frame.h"

#include <cstdint>
#include <string>

namespace p2psvc {

using ::UniqueFd;

/// Connects a TCP socket to host:port (IPv4 name or address) within
/// timeout_ms. Returns the connected blocking socket, or an invalid one.
UniqueFd connect_tcp(const std::string &host, std::uint16_t port, int timeout_ms);

/// Writes all bytes, retrying on interruption. False on error.
bool send_all(int fd, const void *data, std::size_t len);

struct Frame {
    FrameHeader header;
    std::string payload;
};

enum class ReadStatus {
    Ok,
    Timeout,
    Closed,
    BadFrame,
};

/// Reads one whole frame within timeout_ms (negative: wait for ever).
ReadStatus read_frame(int fd, Frame &out, int timeout_ms);

/// Dotted address and port of a socket's peer.
void peer_address(int fd, std::string &ip, std::uint16_t &port);

} // namespace p2psvc
