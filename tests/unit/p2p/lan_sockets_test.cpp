// The loop's socket helpers: options the peers and the kernel rely on, clean
// failure when a port is taken, the broadcast senders per interface, and the
// datagram receive used by every UDP handler.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/lan_sockets.h"
#include "core/lan_info.h"

namespace {

// A failing getsockopt is reported as a test failure and the option then reads as 0.
int int_option(int fd, int level, int name)
{
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

// The port comes back in host order; a failed getsockname leaves it 0, since the address starts
// zeroed.
int bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

bool nonblocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The count includes the directory's own descriptor and the dot entries, so only the difference
// between two calls means anything.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// A port nobody holds right now: bind to 0, read it back, release it.
int free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int port = bound_port(fd);
    close(fd);
    return port;
}

} // namespace

TEST(LanSockets, UdpSocketsCarryTheirOptions)
{
    int port = free_port(SOCK_DGRAM);
    int fd = -1;
    ASSERT_EQ(bind_udp_socket(&fd, port), 0);
    EXPECT_EQ(bound_port(fd), port);
    EXPECT_TRUE(nonblocking(fd));
    // bind_udp_socket turns on broadcast and address reuse, while the video socket below is left
    // without broadcast.
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_BROADCAST), 0);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    close(fd);

    int vport = free_port(SOCK_DGRAM);
    int vfd = -1;
    ASSERT_EQ(bind_udp_vsocket(&vfd, vport), 0);
    EXPECT_TRUE(nonblocking(vfd));
    EXPECT_EQ(int_option(vfd, SOL_SOCKET, SO_BROADCAST), 0);
    // The kernel doubles the request and caps it at rmem_max.
    long rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    // With rmem_max at 212992, say, the socket must report at least 425984 unless twice
    // VIDEO_RCVBUF_BYTES is smaller; GE allows a larger grant.
    long expected = std::min<long>(2L * VIDEO_RCVBUF_BYTES, 2 * rmem_max);
    EXPECT_GE(int_option(vfd, SOL_SOCKET, SO_RCVBUF), expected);
    close(vfd);
}

TEST(LanSockets, TcpListenerIsNonBlockingAndReusable)
{
    int port = free_port(SOCK_STREAM);
    int fd = -1;
    ASSERT_EQ(bind_tcp_socket(&fd, port), 0);
    EXPECT_TRUE(nonblocking(fd));
    // A non-zero SO_ACCEPTCONN shows that bind_tcp_socket also put the socket into the listening
    // state.
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 0);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
    close(fd);
}

TEST(LanSockets, TakenPortFailsWithoutLeakingTheSocket)
{
    // A plain socket without reuse options holds each port.
    int tcp_holder = socket(AF_INET, SOCK_STREAM, 0);
    int udp_holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Address and port zero: the kernel picks a free port, which bound_port reads back below.
    ASSERT_EQ(bind(tcp_holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp_holder, 1), 0);
    ASSERT_EQ(bind(udp_holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    // Counted after the holders are open, so any socket a failing helper leaves open raises the
    // count.
    int before = open_fds();
    int fd = -7;
    EXPECT_EQ(bind_tcp_socket(&fd, bound_port(tcp_holder)), -1);
    EXPECT_EQ(bind_udp_socket(&fd, bound_port(udp_holder)), -1);
    EXPECT_EQ(bind_udp_vsocket(&fd, bound_port(udp_holder)), -1);
    // -7 is a marker: all three helpers must leave the out parameter untouched when they fail.
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(open_fds(), before);
    close(tcp_holder);
    close(udp_holder);
}

TEST(LanSockets, BroadcastSendersFollowTheInterfaces)
{
    struct Case {
        const char *eth0;
        const char *eth1;
        int result;
        bool second;
        bool eth1_missing_line;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 0, true, false},
        {"127.0.0.1", "0.0.0.0", 0, false, true},
        {"127.0.0.1", "", 0, false, true},
        {"0.0.0.0", "0.0.0.0", 0, false, true},        // any address is still a valid sender
        {"127.0.0.1", "192.0.2.77", -1, false, false}, // not an address of this host
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.eth0) + " / " + c.eth1);
        strcpy(mylan[0].Ip, c.eth0);
        strcpy(mylan[1].Ip, c.eth1);
        // Reset so that the checks below see only what this call opened.
        cmscmd_udp_broadcast_fd[0] = cmscmd_udp_broadcast_fd[1] = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(bind_broadcast_udp_socket(), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("eth1 no install!\n") != std::string::npos, c.eth1_missing_line);
        if (c.result == 0) {
            EXPECT_GE(cmscmd_udp_broadcast_fd[0], 0);
            EXPECT_NE(int_option(cmscmd_udp_broadcast_fd[0], SOL_SOCKET, SO_BROADCAST), 0);
        }
        EXPECT_EQ(cmscmd_udp_broadcast_fd[1] >= 0, c.second);
        // Every opened sender is closed and its slot set back to -1, so the next case and later
        // tests start from -1.
        for (int &fd : cmscmd_udp_broadcast_fd) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
}

// recv_lan_datagram returns the byte count and writes the sender's dotted address into src, which
// at 16 bytes fits the longest IPv4 text plus its terminator.
TEST(LanSockets, ReceiveReportsSenderAndEmptyDatagrams)
{
    int fd = -1;
    ASSERT_EQ(bind_udp_socket(&fd, free_port(SOCK_DGRAM)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(bound_port(fd)));
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    auto send = [&](const char *data, size_t n) {
        sendto(tx, data, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // The pause gives loopback time to queue the datagram, since the receive below does not
        // wait.
        usleep(20000);
    };

    char buf[16];
    char src[16] = {};
    send("hello", 5);
    EXPECT_EQ(recv_lan_datagram(fd, buf, sizeof buf, src), 5);
    EXPECT_STREQ(src, "127.0.0.1");

    // A zero-length datagram is read as 0 bytes, which the helper reports on stdout as Connection
    // Closed.
    send("", 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(recv_lan_datagram(fd, buf, sizeof buf, src), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connection Closed\n");

    // Nothing queued on a non-blocking socket is a receive error, not data.
    testing::internal::CaptureStderr();
    EXPECT_LT(recv_lan_datagram(fd, buf, sizeof buf, src), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("recvfrom()"), std::string::npos);
    close(tx);
    close(fd);
}
