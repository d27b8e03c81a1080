// A libevent base run by one thread of its own, with a way for other threads
// to hand it work. The gateway side of the P2P service runs all its sockets on
// one of these; the relay server and tests reuse it.
#pragma once

#include <event2/event.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace p2psvc {

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    /// Starts the loop thread. Returns false when the base or thread cannot be made.
    bool start();
    /// Stops the loop thread and waits for it; pending posted work is dropped.
    void stop();

    event_base *base() const { return base_; }
    bool in_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    /// Runs fn on the loop thread, after the current callback when called from it.
    void post(std::function<void()> fn);

private:
    static void on_wake(evutil_socket_t, short, void *arg);

    event_base *base_ = nullptr;
    event *wake_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;
};

/// Turns on libevent's locking once per process; every base that more than
/// one thread touches needs it.
void enable_event_threads();

} // namespace p2psvc
