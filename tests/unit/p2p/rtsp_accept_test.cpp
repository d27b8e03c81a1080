// Accepted connections on the RTSP ports: which route a connection takes, and
// the A/V route end to end on a real loop.
#include <arpa/inet.h>
#include <event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/ev_conn.h"
#include "p2p/lan_sockets.h"
#include "p2p/loop_handlers.h"
#include "p2p/rtsp_accept.h"
#include "p2p/rtsp_session.h"

TEST(RtspAccept, RouteByPortIndexAndPeer)
{
    struct Case {
        int port_index;
        const char *peer;
        RtspAcceptRoute route;
        int index;
    };
    const Case cases[] = {
        {0, "10.10.0.5", RtspAcceptRoute::RtspControl, 0},
        {7, "192.168.1.30", RtspAcceptRoute::RtspControl, 7},
        // Management servers may reach any request port; they always get index 0.
        {3, "192.168.253.7", RtspAcceptRoute::CmsCommand, 0},
        {7, "192.168.253.200", RtspAcceptRoute::CmsCommand, 0},
        {4, "192.168.25.3", RtspAcceptRoute::RtspControl, 4},
        // A/V stream ports: 54816 + n serves session n, whoever connects.
        {8, "10.10.0.5", RtspAcceptRoute::AvStream, 0},
        {9, "192.168.253.7", RtspAcceptRoute::AvStream, 1},
        {15, "127.0.0.1", RtspAcceptRoute::AvStream, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.port_index) + " " + c.peer);
        RtspAcceptTarget t = rtsp_accept_route(c.port_index, c.peer);
        EXPECT_EQ(t.route, c.route);
        EXPECT_EQ(t.index, c.index);
    }
}

TEST(RtspAccept, AvConnectionIsStoredForItsSession)
{
    event_base *base = event_init();
    ev_conn_use_base(base); // the accepted connection's idle sweep runs here
    int listen_fd = -1;
    // Any free port: the handler only cares about the index it is given.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    close(probe);
    ASSERT_EQ(bind_tcp_socket(&listen_fd, ntohs(a.sin_port)), 0);

    event accept_ev;
    event_set(&accept_ev, listen_fd, EV_READ | EV_PERSIST, on_rtsp_accept, reinterpret_cast<void *>(9));
    event_add(&accept_ev, nullptr);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    tutk_rtsp_ch_data[1].av_fd = 0;
    testing::internal::CaptureStdout();
    event_base_loop(base, EVLOOP_ONCE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SID[1] Rtsp AV Accepted connection from 127.0.0.1\n");
    EXPECT_GT(tutk_rtsp_ch_data[1].av_fd, 0);

    // The peer going away ends in the owner's error callback, which releases
    // the context and closes the accepted socket.
    int accepted = tutk_rtsp_ch_data[1].av_fd;
    close(client);
    event_base_loop(base, EVLOOP_ONCE);
    EXPECT_EQ(fcntl(accepted, F_GETFD), -1);

    event_del(&accept_ev);
    close(listen_fd);
    ev_conn_use_base(nullptr);
    event_base_free(base);
}
