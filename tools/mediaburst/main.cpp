// mediaburst: a door station's media sender and counter for load runs of the
// call media relay. Sends bounded bursts of RTP-shaped UDP datagrams with
// sendmmsg, paced to a packet rate, from local ports to the gateway's session
// ports, then optionally counts what arrives on one local port until it has
// been quiet for a while. Runs inside the community namespace of the sandbox
// next to a script that did the SIP part of the call.
//
//   mediaburst --src IP --dst IP [--rate PPS] [--gap MS]
//              [--send SPORT:DPORT:COUNT:SIZE:PT]... [--listen PORT --quiet MS --limit MS]
//
// --rate and --gap apply to the bursts named after them (rate 0: as fast as
// the socket takes them; gap: the pause before the burst).
//
// Prints "sent SPORT COUNT SECONDS FAILED" per burst, "ready" once the listen
// socket is bound and the bursts are done, and "received PORT N SECONDS" (first
// to last datagram) at the end.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tool_net.h"

namespace {

using tool::address;
using Clock = std::chrono::steady_clock;

struct Burst {
    int sport = 0;
    int dport = 0;
    long count = 0;
    int size = 0;
    int pt = 0;
    long rate = 0;
    int gap_ms = 1000;
};

int bound_socket(const std::string &ip, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    const int big = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // As root the forced sizes pass rmem_max/wmem_max; otherwise the plain ones apply.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    const sockaddr_in a = address(ip, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "bind %s:%d: %s\n", ip.c_str(), port, std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

// Sends one burst, paced so that packet i leaves no earlier than i / rate
// seconds after the start. Returns the datagrams the kernel refused.
long send_burst(int fd, const sockaddr_in &to, const Burst &b, long rate, double &seconds)
{
    constexpr int kBatch = 32;
    std::vector<std::vector<unsigned char>> pkts(kBatch, std::vector<unsigned char>(b.size, 0xFF));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    long failed = 0;
    const auto t0 = Clock::now();
    for (long sent = 0; sent < b.count;) {
        const int n = static_cast<int>(std::min<long>(kBatch, b.count - sent));
        for (int i = 0; i < n; ++i) {
            auto &p = pkts[i];
            const long seq = sent + i;
            p[0] = 0x80;
            p[1] = static_cast<unsigned char>(b.pt & 0x7F);
            p[2] = static_cast<unsigned char>((seq >> 8) & 0xFF);
            p[3] = static_cast<unsigned char>(seq & 0xFF);
            std::fill(p.begin() + 4, p.begin() + std::min(12, b.size), 0);
            if (b.size > 13 && b.pt != 0) {
                p[12] = 0x7C; // FU-A indicator and header, so long video packets are split like real ones
                p[13] = 0x05;
            }
            iov[i] = {p.data(), p.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int done = 0;
        for (int tries = 0; done < n && tries < 1000; ++tries) {
            const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
            if (r > 0) {
                done += r;
            } else if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
                break;
            }
        }
        failed += n - done;
        sent += n;
        if (rate > 0) {
            std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(sent * 1'000'000'000LL / rate));
        }
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return failed;
}

// Counts datagrams on fd until none came for quiet_ms or limit_ms passed.
void count_incoming(int fd, int port, int quiet_ms, int limit_ms)
{
    long n = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    std::vector<std::vector<char>> bufs(64, std::vector<char>(2048));
    for (int i = 0; i < 64; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (Clock::now() < deadline) {
        // Before the first datagram wait the whole limit; after it, only the quiet time.
        if (!tool::wait_readable(fd, n == 0 ? limit_ms : quiet_ms)) {
            break;
        }
        const int r = ::recvmmsg(fd, msgs.data(), 64, MSG_DONTWAIT, nullptr);
        if (r > 0) {
            const auto now = Clock::now();
            if (n == 0) {
                first = now;
            }
            last = now;
            n += r;
        }
    }
    std::printf("received %d %ld %.6f\n", port, n, std::chrono::duration<double>(last - first).count());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: mediaburst --src IP --dst IP [--rate PPS] [--gap MS]\n"
                 "       [--send SPORT:DPORT:COUNT:SIZE:PT]... [--listen PORT --quiet MS --limit MS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string src;
    std::string dst;
    long rate = 0;
    int gap_ms = 1000;
    int listen_port = 0;
    int quiet_ms = 3000;
    int limit_ms = 60000;
    std::vector<Burst> bursts;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--src") {
            src = v;
        } else if (a == "--dst") {
            dst = v;
        } else if (a == "--rate") {
            rate = std::atol(v);
        } else if (a == "--gap") {
            gap_ms = std::atoi(v);
        } else if (a == "--listen") {
            listen_port = std::atoi(v);
        } else if (a == "--quiet") {
            quiet_ms = std::atoi(v);
        } else if (a == "--limit") {
            limit_ms = std::atoi(v);
        } else if (a == "--send") {
            Burst b;
            if (std::sscanf(v, "%d:%d:%ld:%d:%d", &b.sport, &b.dport, &b.count, &b.size, &b.pt) != 5 ||
                b.size < 12 || b.size > 65000 || b.count < 0) {
                return usage();
            }
            b.rate = rate;
            b.gap_ms = gap_ms;
            bursts.push_back(b);
        } else {
            return usage();
        }
    }
    if (src.empty() || dst.empty() || argc % 2 != 1) {
        return usage();
    }
    std::map<int, tool::Fd> sockets;
    auto socket_for = [&](int port) {
        auto it = sockets.find(port);
        if (it == sockets.end()) {
            it = sockets.try_emplace(port, bound_socket(src, port)).first;
        }
        return it->second.fd();
    };
    if (listen_port != 0) {
        socket_for(listen_port);
    }
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const Burst &b = bursts[i];
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(b.gap_ms));
        }
        double seconds = 0;
        const long failed = send_burst(socket_for(b.sport), address(dst, b.dport), b, b.rate, seconds);
        std::printf("sent %d %ld %.6f %ld\n", b.sport, b.count, seconds, failed);
        std::fflush(stdout);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (listen_port != 0) {
        count_incoming(socket_for(listen_port), listen_port, quiet_ms, limit_ms);
    }
    return 0;
}
