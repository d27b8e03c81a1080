// TCP client helpers. Called from the command threads, the RTSP and IoT senders
// and the push workers; they keep no state, the caller owns every socket it gets.
#include "core/tcp_client.h"
#include "core/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds of the steady clock, used only for the timing prints in reads; its epoch is
// arbitrary, so the value is not wall time, and reads prints just its low 32 bits.
uint64_t now_us()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// Milliseconds left until deadline, never negative.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounds down, so a deadline less than 1 ms away gives 0, which poll takes as "check once and
    // return".
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable (or writable). Returns poll's result: 1 ready, 0 time-out, -1 error.
int wait_fd(int fd, short events, int timeout_ms)
{
    // A timeout of 0 polls once; ms_left never passes a negative value, so no wait here is
    // unbounded.
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeout_ms);
}

bool set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags read at the line above are written back as
    // they were.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// A dotted address is taken as it is, without the resolver; a name resolves to the first IPv4
// answer of getaddrinfo.
bool resolve_ipv4(const char *host, in_addr *out)
{
    if (inet_pton(AF_INET, host, out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

void print_read_error(int err)
{
    if (err == EAGAIN)
        printf("error code:EAGAIN\n");
    else if (err == EINTR)
        printf("error code:EINTR\n");
    else
        printf("error code:other[%d]\n", err);
}

} // namespace

// The socket is created non-blocking so that connect returns EINPROGRESS and the wait can be
// bounded by poll with timeout_ms; once connected, it is switched back to blocking for the caller.
UniqueFd connect_tcp(const char *host, std::uint16_t port, int timeout_ms, TcpConnectFailure *failure)
{
    TcpConnectFailure scratch;
    TcpConnectFailure &why = failure != nullptr ? *failure : scratch;
    // why is the caller's struct or a local one, so every path can assign it; resetting it first
    // leaves step None on success.
    why = {};
    UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        why = {TcpConnectFailure::Socket, errno};
        return UniqueFd();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host == nullptr || !resolve_ipv4(host, &addr.sin_addr)) {
        why = {TcpConnectFailure::Resolve, 0};
        return UniqueFd();
    }
    // A non-blocking connect can also finish at once (result 0), which skips the wait entirely.
    if (connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            int ready = wait_fd(sock.get(), POLLOUT, timeout_ms);
            if (ready == 0) {
                // poll returning 0 means timeout_ms ran out with no answer; this is reported as
                // ETIMEDOUT.
                err = ETIMEDOUT;
            } else if (ready < 0) {
                err = errno;
            } else {
                // Writable also means "failed": a refused connection is reported here
                // rather than at the caller's first read or write.
                socklen_t len = sizeof(err);
                // SO_ERROR holds 0 when the connection is up, else the connect error such as
                // ECONNREFUSED, which the check below then reports.
                if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        // Also catches immediate failures, meaning any errno other than EINPROGRESS.
        if (err != 0) {
            why = {TcpConnectFailure::Connect, err};
            return UniqueFd();
        }
    }
    // The result is not checked; if this fails, the socket stays non-blocking.
    set_blocking(sock.get(), true);
    return sock;
}

int ConnectTcpServer(const char *host, int port, int *out_sock)
{
    if (host == nullptr || out_sock == nullptr)
        return -1;
    TcpConnectFailure why;
    UniqueFd sock = connect_tcp(host, static_cast<std::uint16_t>(port), 2000, &why);
    switch (why.step) {
    case TcpConnectFailure::None:
        break;
    case TcpConnectFailure::Socket:
        fprintf(stderr, "Error: failed to create socket (%d)\n", why.error);
        return -1;
    case TcpConnectFailure::Resolve:
        fprintf(stderr, "Cound not resolve the destination %s\n", host);
        return -1;
    case TcpConnectFailure::Connect:
        printf("Error: failed to connect server (%d, %s)\n", why.error, strerror(why.error));
        return -1;
    }
    // With l_onoff 1 and l_linger 30, close waits up to 30 s for unsent data to be delivered.
    linger lg{1, 30};
    setsockopt(sock.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    *out_sock = sock.release();
    return 0;
}

int SimpleConnectTcpServer(const char *ip, int port, int *out_sock)
{
    if (out_sock == nullptr)
        return -1;
    *out_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*out_sock < 0) {
        fprintf(stderr, "Error: failed to SimpleConnectTcpServer create socket (%d)\n", errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only dotted addresses: these peers come from the configuration, never by name.
    if (ip == nullptr || inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        printf("SimpleConnectTcpServer connect(%s:%d) fail!\n", ip != nullptr ? ip : "", port);
        return -1;
    }
    // Every attempt reuses the same socket. The 500 ms pause also follows the last failure, so a
    // total failure takes at least 1.5 s plus the time of the three connects.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (connect(*out_sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        printf("SimpleConnectTcpServer connect(%s:%d) fail!\n", ip, port);
    }
    return -1;
}

// send is tried first so that MSG_NOSIGNAL applies. When send reports ENOTSOCK (a pipe or file),
// the rest of the call uses write. retries counts transient errors over the whole call, not in a
// row: the fourth one gives -1.
int writes(int fd, const void *data, int len)
{
    if (len <= 0)
        return len;
    const auto *p = static_cast<const char *>(data);
    int left = len;
    int retries = 0;
    bool is_socket = true;
    while (left > 0) {
        // Cleared so that a zero-byte result is judged by this call's errno; 0 bytes with errno 0
        // ends at the EAGAIN/EINTR check with -1.
        errno = 0;
        // MSG_NOSIGNAL: a peer that closed must give an error, not end the daemon by SIGPIPE.
        ssize_t n = is_socket ? send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL) : -1;
        if (is_socket && n < 0 && errno == ENOTSOCK)
            is_socket = false;
        if (!is_socket) {
            errno = 0;
            n = write(fd, p, static_cast<size_t>(left));
        }
        if (n > 0) {
            p += n;
            left -= static_cast<int>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EINTR)
            return -1;
        printf("write Error : %d (%d, %d)\n", errno, fd, len);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (++retries >= 4)
            return -1;
    }
    return len;
}

// With size 0 the loop never runs: buf[0] becomes '\0' and 0 is returned without waiting. A read
// error or a time-out returns what has arrived so far; only a failing poll gives -1.
int readn(int fd, char *buf, int size)
{
    if (size < 0 || buf == nullptr)
        return 0;
    int total = 0;
    int reads_ok = 0;
    int zero_reads = 0;
    // One deadline per time-out: a wait that is interrupted goes on with what is left of it.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(800);
    while (total < size) {
        // An EAGAIN/EINTR from poll retries with what is left of the same deadline.
        int ready = wait_fd(fd, POLLIN, ms_left(deadline));
        if (ready < 0) {
            int err = errno;
            print_read_error(err);
            if (err == EAGAIN || err == EINTR)
                continue;
            return -1;
        }
        if (ready == 0) {
            printf("select timeout\n");
            printf("*********\n");
            break;
        }
        ssize_t n = read(fd, buf + total, static_cast<size_t>(size - total));
        if (n < 0) {
            print_read_error(errno);
            break;
        }
        // At end of stream poll reports readable at once, so with no data yet the second zero read
        // ends the loop.
        if (n == 0) {
            if (total > 0) {
                printf("readcnt != 0\n");
                break;
            }
            printf("============[%d]\n", ++zero_reads);
            if (zero_reads >= 2)
                break;
            continue;
        }
        zero_reads = 0;
        ++reads_ok;
        printf("==== [%d] ====\n", static_cast<int>(n));
        total += static_cast<int>(n);
        // After the first data, each further read gets a fresh 200 ms.
        deadline = Clock::now() + std::chrono::milliseconds(200);
    }
    printf("<<<<<[%d]>>>>>>\n", reads_ok);
    // total can equal size, which is why buf needs size + 1 bytes.
    buf[total] = '\0';
    return total;
}

int reads(int sock, char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return 0;
    const uint64_t start = now_us();
    printf("%u us\n", static_cast<unsigned>(start));
    const Clock::time_point first_deadline = Clock::now() + std::chrono::milliseconds(1500);

    int ready;
    do {
        // Only EINTR retries, each time with what remains of the 1.5 s.
        ready = wait_fd(sock, POLLIN, ms_left(first_deadline));
    } while (ready < 0 && errno == EINTR);
    // A time-out or another poll error both give an empty string and 0, not -1.
    if (ready <= 0) {
        buf[0] = '\0';
        return 0;
    }

    // One byte is kept for the terminator. With size 1 the capacity is 0: after data arrives,
    // nothing is read and 0 comes back.
    const int capacity = size - 1;
    int total = 0;
    while (total < capacity) {
        ready = wait_fd(sock, POLLIN, 200);
        if (ready == 0)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        ssize_t n =
            ready < 0 ? -1 : recv(sock, buf + total, static_cast<size_t>(capacity - total), MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        // The peer closed: everything it sent has arrived.
        if (n == 0)
            break;
        int err = errno;
        printf("socket err : %d\n", err);
        if (err == EAGAIN || err == EINTR)
            continue;
        printf("%u us, %u us\n", static_cast<unsigned>(start), static_cast<unsigned>(now_us()));
        return -1;
    }
    buf[total] = '\0';
    return total;
}
