// The session watchdog ends a session whose app went silent while its camera
// still streams: rtsp_relay_logout clears the relay's record and closes the
// camera connection on the watchdog's thread while the loop may be in the
// camera's read handler with that record and that descriptor. Run in the
// ThreadSanitizer build, which reports an unguarded hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <event.h>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "p2p/event_loop.h"
#include "p2p/loop_handlers.h"
#include "p2p/rtsp_relay.h"
#include "p2p/rtsp_session.h"

TEST(RtspLogoutConcurrency, WatchdogEndsTheRelayWhileTheLoopReadsTheCamera)
{
    const int sid = 3;
    event_base *base = lan_event_base_new();
    ASSERT_NE(base, nullptr);
    rtsp_relay_init();
    // The loop's control port, reached here through a datagram pair.
    int ctrl[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ctrl), 0);
    event ctrl_ev;
    event_set(&ctrl_ev, ctrl[0], EV_READ | EV_PERSIST, rtspctrl_cb, nullptr);
    event_add(&ctrl_ev, nullptr);
    std::thread loop([base] { event_base_dispatch(base); });

    for (int round = 0; round < 20; ++round) {
        int cam[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cam), 0);
        fcntl(cam[1], F_SETFL, O_NONBLOCK);
        {
            std::lock_guard lock(rtsp_mutex[sid]);
            tutk_rtsp_ch_t &r = tutk_rtsp_ch_data[sid];
            r.cam_fd = cam[0];
            r.interleaved = 1;
            r.state = 4;
        }
        ASSERT_EQ(write(ctrl[1], "RTSPOPEN,3", 10), 10); // the loop starts reading the camera

        std::atomic<bool> stop{false};
        std::thread camera([&] {
            // "$" frames of a playing stream, as fast as the relay takes them.
            char frame[404] = {'$', 0, 1, static_cast<char>(144)};
            while (!stop)
                if (send(cam[1], frame, sizeof frame, MSG_NOSIGNAL) < 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round));
        rtsp_relay_logout(sid); // the watchdog's thread
        stop = true;
        camera.join();
        {
            std::lock_guard lock(rtsp_mutex[sid]);
            EXPECT_EQ(tutk_rtsp_ch_data[sid].cam_fd, 0);
            EXPECT_EQ(tutk_rtsp_ch_data[sid].state, 0);
        }
        close(cam[1]);
    }

    event_base_loopbreak(base);
    ASSERT_EQ(write(ctrl[1], "RTSPCLOSE,3", 11), 11); // wakes the loop to see the break
    loop.join();
    event_del(&ctrl_ev);
    close(ctrl[0]);
    close(ctrl[1]);
}
