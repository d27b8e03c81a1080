// rawforward: the yardstick for the media relay's benchmark. A forwarder as
// plain as it gets: one receive per UDP datagram, one send per framed copy of
// it on a TCP connection, in the P2P service's frame format (an unreliable
// packet on channel 2), with the same receive buffer as the gateway's audio
// socket. Measured in the same run as the daemon so that the daemon's rate
// and CPU per packet can be given as a ratio to it. The sink counts what the
// forwarder sent.
//
//   rawforward forward --listen PORT --to IP:PORT [--quiet MS] [--limit MS]
//   rawforward sink --bind IP --port PORT [--quiet MS] [--limit MS]
//
// forward prints "ready" once bound and connected, then "forwarded N SECONDS
// CPU_SECONDS" (first to last datagram; CPU of the whole process); sink prints
// "listening" once it listens and "received N SECONDS" at the end. Both stop
// when no data came for the quiet time after the first, or at the limit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_net.h"

namespace {

using tool::address;
using tool::Fd;
using tool::wait_readable;
using Clock = std::chrono::steady_clock;

constexpr int kAudioRcvbuf = 1048576; // the gateway's audio sockets
constexpr std::uint8_t kUnreliable = 0x21;
constexpr std::uint8_t kAudioChannel = 2;
constexpr std::size_t kMaxPacket = 1388;

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int forward(int listen_port, const std::string &to, int quiet_ms, int limit_ms)
{
    const auto colon = to.rfind(':');
    if (colon == std::string::npos) {
        return 2;
    }
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    const int size = kAudioRcvbuf;
    if (::setsockopt(udp.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(udp.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const sockaddr_in local = address("0.0.0.0", listen_port);
    if (::bind(udp.fd(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in peer = address(to.substr(0, colon), std::atoi(to.c_str() + colon + 1));
    if (::connect(tcp.fd(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        std::perror("connect");
        return 1;
    }
    const int one = 1;
    ::setsockopt(tcp.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::printf("ready\n");
    std::fflush(stdout);

    std::array<std::uint8_t, kMaxPacket> pkt{};
    std::array<std::uint8_t, 4> hdr{kUnreliable, kAudioChannel, 0, 0};
    long n = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    double cpu0 = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < deadline && wait_readable(udp.fd(), n == 0 ? limit_ms : quiet_ms)) {
        const ssize_t len = ::recv(udp.fd(), pkt.data(), pkt.size(), 0);
        if (len <= 0) {
            continue;
        }
        if (n == 0) {
            first = Clock::now();
            cpu0 = cpu_seconds();
        }
        hdr[2] = static_cast<std::uint8_t>(len);
        hdr[3] = static_cast<std::uint8_t>(len >> 8);
        std::array<iovec, 2> iov{{{hdr.data(), hdr.size()}, {pkt.data(), static_cast<std::size_t>(len)}}};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = iov.size();
        if (::sendmsg(tcp.fd(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(hdr.size() + len)) {
            std::perror("send");
            return 1;
        }
        ++n;
        last = Clock::now();
    }
    std::printf("forwarded %ld %.6f %.6f\n", n, std::chrono::duration<double>(last - first).count(),
                n > 0 ? cpu_seconds() - cpu0 : 0.0);
    std::fflush(stdout);
    return 0;
}

int sink(const std::string &ip, int port, int quiet_ms, int limit_ms)
{
    Fd lsn(::socket(AF_INET, SOCK_STREAM, 0));
    const int one = 1;
    ::setsockopt(lsn.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = address(ip, port);
    if (::bind(lsn.fd(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(lsn.fd(), 1) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    if (!wait_readable(lsn.fd(), limit_ms)) {
        return 1;
    }
    Fd conn(::accept(lsn.fd(), nullptr, nullptr));
    std::array<std::uint8_t, 256 * 1024> buf{};
    std::size_t have = 0;
    long n = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < deadline && wait_readable(conn.fd(), n == 0 ? limit_ms : quiet_ms)) {
        const ssize_t r = ::recv(conn.fd(), buf.data() + have, buf.size() - have, 0);
        if (r <= 0) {
            break;
        }
        have += static_cast<std::size_t>(r);
        std::size_t at = 0;
        while (have - at >= 4) {
            const std::size_t size = 4 + (buf[at + 2] | (buf[at + 3] << 8));
            if (have - at < size) {
                break;
            }
            if (n++ == 0) {
                first = Clock::now();
            }
            at += size;
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        last = Clock::now();
    }
    std::printf("received %ld %.6f\n", n, std::chrono::duration<double>(last - first).count());
    std::fflush(stdout);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: rawforward forward --listen PORT --to IP:PORT [--quiet MS] [--limit MS]\n"
                         "       rawforward sink --bind IP --port PORT [--quiet MS] [--limit MS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc % 2 != 0) {
        return usage();
    }
    const std::string mode = argv[1];
    std::string to;
    std::string bind_ip = "0.0.0.0";
    int port = 0;
    int quiet_ms = 3000;
    int limit_ms = 60000;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--listen" || a == "--port") {
            port = std::atoi(v);
        } else if (a == "--to") {
            to = v;
        } else if (a == "--bind") {
            bind_ip = v;
        } else if (a == "--quiet") {
            quiet_ms = std::atoi(v);
        } else if (a == "--limit") {
            limit_ms = std::atoi(v);
        } else {
            return usage();
        }
    }
    if (port <= 0) {
        return usage();
    }
    if (mode == "forward" && !to.empty()) {
        return forward(port, to, quiet_ms, limit_ms);
    }
    if (mode == "sink") {
        return sink(bind_ip, port, quiet_ms, limit_ms);
    }
    return usage();
}
