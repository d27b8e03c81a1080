// Event thread with a posted-work queue; see event_loop.h.
#include "p2psvc/event_loop.h"

#include <event2/thread.h>

#include <csignal>
#include <pthread.h>

namespace p2psvc {

void enable_event_threads()
{
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

EventLoop::EventLoop()
{
    enable_event_threads();
    base_ = event_base_new();
    if (base_ != nullptr) {
        wake_ = event_new(base_, -1, 0, &EventLoop::on_wake, this);
    }
}

EventLoop::~EventLoop()
{
    stop();
    if (base_ != nullptr) {
        // A buffered connection freed while a deferred callback of it was
        // still queued is released only when that callback runs; the base
        // would drop it unrun and the connection would never be freed.
        for (int round = 0; round < 3; ++round) {
            event_base_loop(base_, EVLOOP_NONBLOCK);
        }
    }
    if (wake_ != nullptr) {
        event_free(wake_);
    }
    if (base_ != nullptr) {
        event_base_free(base_);
    }
}

bool EventLoop::start()
{
    if (base_ == nullptr || wake_ == nullptr || thread_.joinable()) {
        return false;
    }
    thread_ = std::thread([this] {
        // Sockets are written on this thread; a peer that has gone must give
        // an error here, never a SIGPIPE that would end the whole process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
    });
    return true;
}

void EventLoop::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    event_base_loopbreak(base_);
    thread_.join();
    std::lock_guard lock(mutex_);
    queue_.clear();
}

void EventLoop::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    event_active(wake_, EV_TIMEOUT, 0);
}

void EventLoop::on_wake(evutil_socket_t, short, void *arg)
{
    auto *self = static_cast<EventLoop *>(arg);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(self->mutex_);
        work.swap(self->queue_);
    }
    for (auto &fn : work) {
        fn();
    }
}

} // namespace p2psvc
