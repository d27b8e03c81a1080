// TCP client helpers against real loopback peers: refusing, silent, closing
// and bursty servers. Time bounds are generous; they only tell a time-out from
// an immediate return or a hang.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/tcp_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// A loopback listener; with a behaviour it accepts one connection in a thread and
// hands the accepted socket to it. Without one, the kernel completes the handshake
// and nobody ever answers.
class Peer {
public:
    explicit Peer(std::function<void(int)> behaviour = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        if (behaviour) {
            thread_ = std::thread([this, behaviour] {
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    behaviour(c);
                    close(c);
                }
            });
        }
    }
    ~Peer()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A port on which nothing listens.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int connect_to(int port)
{
    int fd = -1;
    EXPECT_EQ(ConnectTcpServer("127.0.0.1", port, &fd), 0);
    return fd;
}

} // namespace

TEST(TcpClient, ConnectFailuresLeaveNoSocketOpen)
{
    const int before = open_fd_count();
    int fd = 12345;
    EXPECT_EQ(ConnectTcpServer("no-such-host.invalid", 80, &fd), -1);
    EXPECT_EQ(ConnectTcpServer(nullptr, 80, &fd), -1);
    EXPECT_EQ(ConnectTcpServer("127.0.0.1", closed_port(), &fd), -1); // refused
    EXPECT_EQ(fd, 12345);
    EXPECT_EQ(open_fd_count(), before);
}

TEST(TcpClient, ConnectSucceedsByAddressAndByName)
{
    Peer peer([](int) {});
    int fd = -1;
    ASSERT_EQ(ConnectTcpServer("localhost", peer.port(), &fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // handed back blocking
    linger lg{};
    socklen_t len = sizeof(lg);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 30);
    close(fd);
}

// The step connect_tcp reports is what ConnectTcpServer words its message by;
// a connected socket must come back blocking and closed on exec.
TEST(TcpClient, ConnectTcpTellsTheFailedStep)
{
    struct Case {
        const char *host;
        TcpConnectFailure::Step step;
        int error;
    };
    Peer peer([](int) {});
    const int before = open_fd_count();
    for (const Case &c : {Case{"no-such-host.invalid", TcpConnectFailure::Resolve, 0},
                          Case{nullptr, TcpConnectFailure::Resolve, 0},
                          Case{"127.0.0.1", TcpConnectFailure::Connect, ECONNREFUSED}}) {
        TcpConnectFailure why;
        UniqueFd fd = connect_tcp(c.host, static_cast<std::uint16_t>(closed_port()), 2000, &why);
        EXPECT_FALSE(fd.valid()) << (c.host ? c.host : "(none)");
        EXPECT_EQ(why.step, c.step) << (c.host ? c.host : "(none)");
        EXPECT_EQ(why.error, c.error) << (c.host ? c.host : "(none)");
    }
    EXPECT_EQ(open_fd_count(), before);

    TcpConnectFailure why{TcpConnectFailure::Connect, 1};
    UniqueFd fd = connect_tcp("localhost", static_cast<std::uint16_t>(peer.port()), 2000, &why);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(why.step, TcpConnectFailure::None);
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(TcpClient, SimpleConnectRetriesThenLeavesTheSocketToTheCaller)
{
    int fd = -1;
    auto t0 = Clock::now();
    EXPECT_EQ(SimpleConnectTcpServer("127.0.0.1", closed_port(), &fd), -1);
    EXPECT_GE(seconds_since(t0), 1.2); // three attempts, 500 ms apart
    ASSERT_GE(fd, 0);
    close(fd);

    EXPECT_EQ(SimpleConnectTcpServer("localhost", 80, &fd), -1); // names are not resolved
    close(fd);

    Peer peer([](int) {});
    ASSERT_EQ(SimpleConnectTcpServer("127.0.0.1", peer.port(), &fd), 0);
    close(fd);
}

TEST(TcpClient, SilentPeerTimesOutBothReaders)
{
    Peer peer; // accepted by the kernel, never answered
    int fd = connect_to(peer.port());
    char buf[101];

    auto t0 = Clock::now();
    EXPECT_EQ(readn(fd, buf, 100), 0);
    double t = seconds_since(t0);
    EXPECT_GE(t, 0.7);
    EXPECT_LT(t, 5.0);
    EXPECT_STREQ(buf, "");

    t0 = Clock::now();
    EXPECT_EQ(reads(fd, buf, 100), 0);
    t = seconds_since(t0);
    EXPECT_GE(t, 1.4);
    EXPECT_LT(t, 6.0);
    EXPECT_STREQ(buf, "");
    close(fd);
}

TEST(TcpClient, PeerThatSendsTenBytesAndCloses)
{
    auto sender = [](int c) { send(c, "0123456789", 10, 0); };
    {
        Peer peer(sender);
        int fd = connect_to(peer.port());
        char buf[101];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(readn(fd, buf, 100), 10);
        EXPECT_STREQ(buf, "0123456789");
        close(fd);
    }
    {
        Peer peer(sender);
        int fd = connect_to(peer.port());
        char buf[100];
        memset(buf, 'x', sizeof(buf));
        auto t0 = Clock::now();
        EXPECT_EQ(reads(fd, buf, 100), 10);
        EXPECT_LT(seconds_since(t0), 1.4); // at the close, not at the time-out
        EXPECT_STREQ(buf, "0123456789");
        close(fd);
    }
    {
        // A peer that closes without a word: nothing came.
        Peer peer([](int) {});
        int fd = connect_to(peer.port());
        char buf[100];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(reads(fd, buf, 100), 0);
        EXPECT_STREQ(buf, "");
        close(fd);
    }
}

TEST(TcpClient, PeerThatSendsAndStaysSilent)
{
    auto sender = [](int c) {
        send(c, "0123456789", 10, 0);
        std::this_thread::sleep_for(3s);
    };
    Peer peer(sender);
    int fd = connect_to(peer.port());
    char buf[100];
    auto t0 = Clock::now();
    EXPECT_EQ(reads(fd, buf, 100), 10);
    EXPECT_LT(seconds_since(t0), 1.4); // 200 ms after the data, well before the peer leaves
    EXPECT_STREQ(buf, "0123456789");
    close(fd);
}

TEST(TcpClient, ReadersGatherBurstsAndNeverPassTheBuffer)
{
    auto bursts = [](int c) {
        send(c, "abcde", 5, 0);
        std::this_thread::sleep_for(100ms);
        send(c, "fghijklmnopqrst", 15, 0);
        std::this_thread::sleep_for(1s);
    };
    {
        Peer peer(bursts);
        int fd = connect_to(peer.port());
        char buf[64];
        EXPECT_EQ(readn(fd, buf, 63), 20);
        EXPECT_STREQ(buf, "abcdefghijklmnopqrst");
        close(fd);
    }
    {
        Peer peer(bursts);
        int fd = connect_to(peer.port());
        std::vector<char> buf(9 + 1, '#'); // size 8 plus terminator, one guard byte
        EXPECT_EQ(readn(fd, buf.data(), 8), 8);
        EXPECT_EQ(std::string(buf.data()), "abcdefgh");
        EXPECT_EQ(buf[9], '#');
        close(fd);
    }
    {
        Peer peer(bursts);
        int fd = connect_to(peer.port());
        std::vector<char> buf(8 + 1, '#');
        EXPECT_EQ(reads(fd, buf.data(), 8), 7);
        EXPECT_EQ(std::string(buf.data()), "abcdefg");
        EXPECT_EQ(buf[8], '#');
        close(fd);
    }
}

TEST(TcpClient, WritesDeliversAllOrFailsWithoutSignal)
{
    std::string received;
    {
        Peer peer([&received](int c) {
            char b[4096];
            ssize_t n;
            while ((n = recv(c, b, sizeof(b), 0)) > 0)
                received.append(b, static_cast<size_t>(n));
        });
        int fd = connect_to(peer.port());
        std::string big(300000, 'w');
        EXPECT_EQ(writes(fd, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
        EXPECT_EQ(writes(fd, "x", 0), 0);
        close(fd);
    }
    EXPECT_EQ(received.size(), 300000u);

    // A peer that has gone: an error, and the test process is still alive (no SIGPIPE).
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    EXPECT_EQ(writes(pair[0], "hello", 5), -1);
    close(pair[0]);

    // A non-blocking socket nobody reads: three transient errors are tolerated, the fourth fails.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    std::string flood(8 << 20, 'f');
    EXPECT_EQ(writes(pair[0], flood.data(), static_cast<int>(flood.size())), -1);
    close(pair[0]);
    close(pair[1]);

    // Not a socket: plain writes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(writes(p[1], "pipe", 4), 4);
    char b[5] = {};
    EXPECT_EQ(read(p[0], b, 4), 4);
    EXPECT_STREQ(b, "pipe");
    close(p[0]);
    close(p[1]);
}
