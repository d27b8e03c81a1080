// Blocking frame I/O for the short exchanges of the P2P service (the
// gateway's relay login, an app's connect and hand-shake) and for the app
// client, which works on plain blocking sockets with a reader thread.
// Connections are made with core's connect_tcp.
#pragma once

#include "core/tcp_client.h"
#include "core/unique_fd.h"
#include "p2psvc/wire_frame.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace p2psvc {

using ::UniqueFd; // core's descriptor owner, also by its p2psvc name

/// Sends small writes at once: frames are written as soon as they are whole.
void set_nodelay(int fd);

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

enum class Readiness {
    Ready,
    Timeout,
    Error,
};

/// Waits until fd has something to read or the deadline passes; interruptions are retried.
Readiness wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

/// Reads one whole frame within timeout_ms (negative: wait for ever).
ReadStatus read_frame(int fd, Frame &out, int timeout_ms);

} // namespace p2psvc
