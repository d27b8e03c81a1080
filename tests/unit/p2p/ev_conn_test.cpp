// The accept path every LAN listener shares: a bounded number of connections
// per port, idle connections ended through their owner, and a listener that
// runs out of descriptors pausing instead of spinning the loop thread.
#include "p2p/ev_conn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "core/unique_fd.h"
#include "p2p/event_loop.h"
#include "p2p/lan_sockets.h"

namespace {

int released = 0;
int last_accepted = -1;

void on_read(bufferevent *bev, ev_conn_t *)
{
    char buf[256];
    while (bufferevent_read(bev, buf, sizeof buf) > 0) {
    }
}
void on_write(bufferevent *, ev_conn_t *) {}
void on_error(bufferevent *, short, ev_conn_t *conn)
{
    ++released;
    ev_conn_release(conn);
}

void on_accept(int fd, short, void *)
{
    char peer_ip[INET_ADDRSTRLEN];
    ev_conn_t *conn = ev_conn_accept(fd, peer_ip);
    if (conn != nullptr)
        last_accepted = conn->fd;
    if (conn != nullptr && ev_conn_buffer<on_read, on_write, on_error>(conn) == nullptr)
        ev_conn_release(conn);
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A loop with one LAN listener on a free loopback port, as the event loop sets
// them up.
class EvConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = lan_event_base_new();
        ASSERT_NE(base_, nullptr);
        UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr *>(&addr_), sizeof addr_), 0);
        socklen_t len = sizeof addr_;
        getsockname(probe.get(), reinterpret_cast<sockaddr *>(&addr_), &len);
        probe.reset();
        ASSERT_EQ(bind_tcp_socket(&listen_fd_, ntohs(addr_.sin_port)), 0);
        event_set(&accept_ev_, listen_fd_, EV_READ | EV_PERSIST, on_accept, nullptr);
        event_add(&accept_ev_, nullptr);
        released = 0;
    }

    void TearDown() override
    {
        clients_.clear();
        run_for(50); // let the owners release what the peers closed
        ev_conn_set_limits(EvConnLimits{});
        event_del(&accept_ev_);
        close(listen_fd_);
        ev_conn_use_base(nullptr);
        event_base_free(base_);
    }

    // Connects one client; false when the kernel refused.
    bool connect_one()
    {
        UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(c.get(), reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 0)
            return false;
        clients_.push_back(std::move(c));
        return true;
    }

    void run_for(int ms)
    {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        event_base_loopexit(base_, &tv);
        event_base_dispatch(base_);
    }

    // True when the peer of client i has closed the connection.
    bool closed_by_gateway(std::size_t i)
    {
        char b;
        const ssize_t n = recv(clients_[i].get(), &b, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    event_base *base_ = nullptr;
    event accept_ev_{};
    int listen_fd_ = -1;
    sockaddr_in addr_{};
    std::vector<UniqueFd> clients_;
};

TEST_F(EvConnTest, AcceptedConnectionsAreCloseOnExec)
{
    ASSERT_TRUE(connect_one());
    run_for(100);
    ASSERT_EQ(ev_conn_count(listen_fd_), 1);
    EXPECT_TRUE(fcntl(listen_fd_, F_GETFD) & FD_CLOEXEC);
    ASSERT_GT(last_accepted, listen_fd_);
    EXPECT_TRUE(fcntl(last_accepted, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(last_accepted, F_GETFL) & O_NONBLOCK);
}

TEST_F(EvConnTest, PortServesABoundedNumberOfConnections)
{
    ev_conn_set_limits(EvConnLimits{.per_port = 4});
    // The loop runs between connections, so that the backlog never fills.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(connect_one());
        run_for(30);
    }
    // A full port makes room by ending its longest idle connection; the
    // first one keeps talking and stays.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(send(clients_[0].get(), "x", 1, MSG_NOSIGNAL), 1);
        run_for(30);
        ASSERT_TRUE(connect_one());
        run_for(30);
    }
    run_for(100);
    EXPECT_EQ(ev_conn_count(listen_fd_), 4);
    EXPECT_EQ(released, 6);
    EXPECT_FALSE(closed_by_gateway(0)) << "the connection that talked was ended";
    for (std::size_t i = 1; i < 7; ++i)
        EXPECT_TRUE(closed_by_gateway(i)) << i;
    for (std::size_t i = 7; i < clients_.size(); ++i)
        EXPECT_FALSE(closed_by_gateway(i)) << i;
}

TEST_F(EvConnTest, FullPortWithoutBufferedConnectionsRefusesNewOnes)
{
    ev_conn_set_limits(EvConnLimits{.per_port = 2});
    // Connections accepted but never buffered cannot be ended by an owner.
    std::vector<ev_conn_t *> raw;
    event_del(&accept_ev_);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connect_one());
        char ip[INET_ADDRSTRLEN];
        ev_conn_t *c = nullptr;
        for (int tries = 0; tries < 100 && c == nullptr; ++tries) {
            c = ev_conn_accept(listen_fd_, ip);
            if (c == nullptr && ev_conn_count(listen_fd_) >= 2)
                break;
            if (c == nullptr)
                usleep(10000);
        }
        if (c != nullptr)
            raw.push_back(c);
    }
    EXPECT_EQ(raw.size(), 2u);
    EXPECT_EQ(ev_conn_count(listen_fd_), 2);
    for (ev_conn_t *c : raw)
        ev_conn_release(c);
    EXPECT_EQ(ev_conn_count(listen_fd_), 0);
    event_add(&accept_ev_, nullptr);
}

TEST_F(EvConnTest, IdleConnectionsEndThroughTheirOwner)
{
    ev_conn_set_limits(EvConnLimits{.idle_seconds = 1, .sweep_ms = 200});
    ASSERT_TRUE(connect_one()); // stays silent
    ASSERT_TRUE(connect_one()); // keeps talking
    run_for(100);
    ASSERT_EQ(ev_conn_count(listen_fd_), 2);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(send(clients_[1].get(), "x", 1, MSG_NOSIGNAL), 1);
        run_for(250);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(ev_conn_count(listen_fd_), 1);
    EXPECT_TRUE(closed_by_gateway(0));
    EXPECT_FALSE(closed_by_gateway(1));
}

TEST_F(EvConnTest, OutOfDescriptorsPausesTheListenerInsteadOfSpinning)
{
    // Leave the process a handful of descriptors, fill them, and queue more
    // connections than can be accepted.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(connect_one());
    int highest = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 3);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!f.valid())
            break;
        filler.push_back(std::move(f));
    }

    const double cpu_before = process_cpu_seconds();
    run_for(1000);
    const double cpu = process_cpu_seconds() - cpu_before;
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &saved);

    // Spinning on the pending connections would use the whole second.
    EXPECT_LT(cpu, 0.25);
    // Once descriptors are free again, the waiting connections are served.
    run_for(1500);
    EXPECT_EQ(ev_conn_count(listen_fd_), 4);
}

} // namespace
