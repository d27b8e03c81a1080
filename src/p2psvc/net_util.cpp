// Blocking socket helpers; see net_util.h.
#include "p2psvc/net_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace p2psvc {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly len bytes before the deadline (none: wait for ever).
ReadStatus read_exact(int fd, char *buf, std::size_t len, bool has_deadline, Clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < len) {
        pollfd p{fd, POLLIN, 0};
        const int wait = has_deadline ? remaining_ms(deadline) : -1;
        const int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            return ReadStatus::Timeout;
        }
        if (r < 0) {
            return ReadStatus::Closed;
        }
        const ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return ReadStatus::Closed;
        }
        got += static_cast<std::size_t>(n);
    }
    return ReadStatus::Ok;
}

} // namespace

UniqueFd connect_tcp(const std::string &host, std::uint16_t port, int timeout_ms)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return UniqueFd();
    }
    sockaddr_in addr = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    freeaddrinfo(res);
    addr.sin_port = htons(port);

    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return fd;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        if (errno != EINPROGRESS) {
            return UniqueFd();
        }
        pollfd p{fd.get(), POLLOUT, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return UniqueFd();
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
            return UniqueFd();
        }
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const void *data, std::size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

ReadStatus read_frame(int fd, Frame &out, int timeout_ms)
{
    const bool has_deadline = timeout_ms >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);
    std::uint8_t raw[kFrameHeaderSize];
    ReadStatus st = read_exact(fd, reinterpret_cast<char *>(raw), sizeof raw, has_deadline, deadline);
    if (st != ReadStatus::Ok) {
        return st;
    }
    if (check_header(raw, out.header) != HeaderCheck::Ok) {
        return ReadStatus::BadFrame;
    }
    out.payload.resize(out.header.length);
    st = read_exact(fd, out.payload.data(), out.payload.size(), has_deadline, deadline);
    // Once the header is in, the rest of a frame is late but not a time-out of
    // the caller's wait: a peer that stops mid-frame is treated as gone.
    return st == ReadStatus::Timeout ? ReadStatus::Closed : st;
}

void peer_address(int fd, std::string &ip, std::uint16_t &port)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(addr.sin_port);
    }
}

} // namespace p2psvc
