// Blocking socket helpers for the short handshakes of the P2P service (relay
// login, app connect) and for the app client, which works on plain blocking
// sockets with a reader thread.
#pragma once

#include "p2psvc/wire_frame.h"

#include <cstdint>
#include <string>

namespace p2psvc {

/// Owns a descriptor and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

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
