// Blocking socket helpers; see net_util.h.
#include "p2psvc/net_util.h"

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace p2psvc {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, truncated and clamped at 0, so a deadline already passed
// makes poll return at once rather than getting a negative wait, which poll takes as "no limit".
// For example, 250.7 ms left gives 250.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly len bytes before the deadline (none: wait for ever).
ReadStatus read_exact(int fd, char *buf, std::size_t len, bool has_deadline, Clock::time_point deadline)
{
    // got counts the bytes gathered across partial receives; it only grows, so each recv asks only
    // for what is still missing.
    std::size_t got = 0;
    while (got < len) {
        pollfd p{fd, POLLIN, 0};
        // The wait is taken again each round, so retries after an interruption or a partial read
        // never stretch the total wait past the deadline; -1 makes poll wait without limit.
        const int wait = has_deadline ? remaining_ms(deadline) : -1;
        const int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            return ReadStatus::Timeout;
        }
        if (r < 0) {
            // Any poll failure other than an interruption is reported as a closed connection.
            return ReadStatus::Closed;
        }
        const ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A return of 0 is the peer's orderly shutdown; together with real errors it ends the read
        // as Closed.
        if (n <= 0) {
            return ReadStatus::Closed;
        }
        got += static_cast<std::size_t>(n);
    }
    return ReadStatus::Ok;
}

} // namespace

Readiness wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The remaining time is taken again after each EINTR, so interruptions do not extend the
        // wait.
        const int r = poll(&p, 1, remaining_ms(deadline));
        // A positive count also covers error or hang-up states, so Ready can mean that the next
        // read fails rather than that data is there.
        if (r > 0) {
            return Readiness::Ready;
        }
        if (r == 0) {
            return Readiness::Timeout;
        }
        if (errno != EINTR) {
            return Readiness::Error;
        }
    }
}

void set_nodelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool send_all(int fd, const void *data, std::size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send of 0 bytes counts as failure, so the loop cannot spin without progress.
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
    // One deadline serves header and payload, so with timeout_ms 500 and a header that arrives
    // after 300 ms, the payload gets the remaining 200 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);
    std::uint8_t raw[kFrameHeaderSize];
    ReadStatus st = read_exact(fd, reinterpret_cast<char *>(raw), sizeof raw, has_deadline, deadline);
    if (st != ReadStatus::Ok) {
        return st;
    }
    // check_header fills out.header, whose length then sizes the payload.
    if (check_header(raw, out.header) != HeaderCheck::Ok) {
        return ReadStatus::BadFrame;
    }
    // A length of 0 leaves an empty payload, and read_exact returns Ok without waiting.
    out.payload.resize(out.header.length);
    st = read_exact(fd, out.payload.data(), out.payload.size(), has_deadline, deadline);
    // Once the header is in, the rest of a frame is late but not a time-out of
    // the caller's wait: a peer that stops mid-frame is treated as gone.
    return st == ReadStatus::Timeout ? ReadStatus::Closed : st;
}

} // namespace p2psvc
