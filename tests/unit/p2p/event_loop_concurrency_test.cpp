// Other threads reach the loop's events while it dispatches: the push code
// arms a timer, the session watchdog deletes a connection's read event. The
// loop's base must make both safe (checked under ThreadSanitizer in CI).
#include <atomic>
#include <chrono>
#include <event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "p2p/ev_conn.h"
#include "p2p/event_loop.h"

namespace {

std::atomic<int> timer_fired{0};
std::atomic<int> reads{0};

void on_timer(int, short, void *)
{
    timer_fired.fetch_add(1);
}

void on_read(int fd, short, void *)
{
    char buf[64];
    if (read(fd, buf, sizeof buf) > 0)
        reads.fetch_add(1);
}

} // namespace

TEST(EventLoopConcurrency, TimerArmedAndReadEventDeletedFromAnotherThread)
{
    event_base *base = lan_event_base_new();
    ASSERT_NE(base, nullptr);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    event read_ev;
    event_set(&read_ev, pair[0], EV_READ | EV_PERSIST, on_read, nullptr);
    event_add(&read_ev, nullptr);
    event timer;
    event_set(&timer, -1, 0, on_timer, &timer);
    // Keeps the loop dispatching while the read event comes and goes.
    event keep;
    event_set(
        &keep, -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
    timeval long_tv{3600, 0};
    event_add(&keep, &long_tv);

    std::thread loop([base] { event_base_dispatch(base); });

    for (int i = 0; i < 200; ++i) {
        timeval tv{0, 1000};
        event_add(&timer, &tv);
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        event_del(&read_ev); // waits for a running on_read to finish
        event_add(&read_ev, nullptr);
    }
    // A timer armed from here wakes the dispatching thread.
    timer_fired = 0;
    timeval tv{0, 1000};
    event_add(&timer, &tv);
    for (int i = 0; i < 5000 && timer_fired.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(timer_fired.load(), 0);

    event_del(&read_ev);
    event_del(&timer);
    event_del(&keep);
    event_base_loopbreak(base);
    loop.join();
    // The connection sweep must not keep a timer on a freed base for the
    // next test of this program.
    ev_conn_use_base(nullptr);
    event_base_free(base);
    close(pair[0]);
    close(pair[1]);
}
