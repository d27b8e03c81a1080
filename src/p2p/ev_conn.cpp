// Accepted-connection contexts of the event loop (see ev_conn.h).
#include "p2p/ev_conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// All of it is touched by the loop thread only.
EvConnLimits limits;
event_base *loop_base = nullptr;
event *sweep_ev = nullptr;
ev_conn_t *conns = nullptr;     // every live context, newest first
std::map<int, int> port_counts; // listening descriptor -> live connections
int64_t last_refusal_log_ms = -1'000'000;

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

timeval after_ms(int ms)
{
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

void link(ev_conn_t *conn)
{
    conn->next = conns;
    if (conns != nullptr)
        conns->prev = conn;
    conns = conn;
    ++port_counts[conn->listen_fd];
}

void unlink(ev_conn_t *conn)
{
    if (conn->prev != nullptr)
        conn->prev->next = conn->next;
    else if (conns == conn)
        conns = conn->next;
    else
        return; // never accepted here
    if (conn->next != nullptr)
        conn->next->prev = conn->prev;
    auto it = port_counts.find(conn->listen_fd);
    if (it != port_counts.end() && --it->second <= 0)
        port_counts.erase(it);
}

bool is_live(const ev_conn_t *conn)
{
    for (const ev_conn_t *c = conns; c != nullptr; c = c->next)
        if (c == conn)
            return true;
    return false;
}

// Out of descriptors: the listener's event would fire again at once for the
// connection still waiting in the backlog and keep the loop thread (which
// carries SIP and all media) busy. It sleeps for a moment instead.
void resume_listener(evutil_socket_t, short, void *arg)
{
    event_add(static_cast<event *>(arg), nullptr);
}

void pause_listener(int listen_fd)
{
    if (loop_base == nullptr)
        return;
    event *running = event_base_get_running_event(loop_base);
    if (running == nullptr || event_get_fd(running) != listen_fd)
        return;
    event_del(running);
    const timeval pause = after_ms(limits.accept_pause_ms);
    if (event_base_once(loop_base, -1, EV_TIMEOUT, resume_listener, running, &pause) < 0)
        event_add(running, nullptr); // better a busy listener than a dead one
}

// Ends every buffered connection on which nothing moved for idle_seconds:
// its owner sees the peer close it. Owners may release other connections
// from their error callback, so each candidate is checked before use.
void sweep_idle(evutil_socket_t, short, void *)
{
    const int64_t deadline = now_ms() - static_cast<int64_t>(limits.idle_seconds) * 1000;
    std::vector<ev_conn_t *> idle;
    bool watched = false;
    for (ev_conn_t *c = conns; c != nullptr; c = c->next) {
        if (c->on_error == nullptr || c->bev == nullptr)
            continue;
        watched = true;
        if (c->last_active_ms < deadline)
            idle.push_back(c);
    }
    for (ev_conn_t *c : idle) {
        if (!is_live(c))
            continue;
        printf("TCP connection idle for %d s, closed\n", limits.idle_seconds);
        c->last_active_ms = now_ms(); // an owner that keeps it gets a full period again
        c->on_error(c->bev, BEV_EVENT_EOF | BEV_EVENT_READING, c);
    }
    if (!watched && sweep_ev != nullptr)
        event_del(sweep_ev);
}

void log_port_full(const char *what)
{
    const int64_t now = now_ms();
    if (now - last_refusal_log_ms >= 1000) {
        last_refusal_log_ms = now;
        printf("TCP port full (%d connections), %s\n", limits.per_port, what);
    }
}

// A full port makes room by ending its connection that has been quiet the
// longest (through its owner, as if the peer had closed it): connections a
// host opens and leaves idle give way to a peer that talks. False when the
// port has no connection that can be ended that way.
bool evict_longest_idle(int listen_fd)
{
    ev_conn_t *oldest = nullptr;
    for (ev_conn_t *c = conns; c != nullptr; c = c->next)
        if (c->listen_fd == listen_fd && c->on_error != nullptr && c->bev != nullptr &&
            (oldest == nullptr || c->last_active_ms < oldest->last_active_ms))
            oldest = c;
    if (oldest == nullptr)
        return false;
    log_port_full("the longest idle connection closed");
    const int before = ev_conn_count(listen_fd);
    oldest->on_error(oldest->bev, BEV_EVENT_EOF | BEV_EVENT_READING, oldest);
    return ev_conn_count(listen_fd) < before;
}

void arm_sweep()
{
    if (loop_base == nullptr)
        return;
    if (sweep_ev == nullptr)
        sweep_ev = event_new(loop_base, -1, EV_PERSIST, sweep_idle, nullptr);
    if (sweep_ev == nullptr || event_pending(sweep_ev, EV_TIMEOUT, nullptr))
        return;
    const timeval period = after_ms(limits.sweep_ms);
    event_add(sweep_ev, &period);
}

} // namespace

void ev_conn_set_limits(const EvConnLimits &l)
{
    limits = l;
    if (sweep_ev != nullptr && event_pending(sweep_ev, EV_TIMEOUT, nullptr)) {
        event_del(sweep_ev);
        arm_sweep();
    }
}

void ev_conn_use_base(event_base *base)
{
    if (sweep_ev != nullptr) {
        event_free(sweep_ev);
        sweep_ev = nullptr;
    }
    loop_base = base;
}

int ev_conn_count(int listen_fd)
{
    auto it = port_counts.find(listen_fd);
    return it == port_counts.end() ? 0 : it->second;
}

ev_conn_t *ev_conn_accept(int listen_fd, char *peer_ip)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Close-on-exec: the daemon runs shell commands, and a child must not
    // keep the gateway's connections (or ports) open.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR)
            return nullptr; // someone else's, or gone already
        perror("accept failed\n");
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            pause_listener(listen_fd);
        return nullptr;
    }
    if (ev_conn_count(listen_fd) >= limits.per_port && !evict_longest_idle(listen_fd)) {
        // Nothing to make room with: taken off the backlog and closed at
        // once, so that the loop does not fire again for it.
        close(fd);
        log_port_full("connection refused");
        return nullptr;
    }

    // The context travels through libevent's C callbacks as a plain pointer
    // and is freed by whichever owner's error callback ends the connection.
    auto *conn = static_cast<ev_conn_t *>(std::calloc(1, sizeof(ev_conn_t)));
    if (conn == nullptr) {
        perror("malloc failed\n");
        close(fd);
        return nullptr;
    }
    conn->fd = fd;
    conn->listen_fd = listen_fd;
    conn->last_active_ms = now_ms();
    link(conn);
    inet_ntop(AF_INET, &peer.sin_addr, peer_ip, INET_ADDRSTRLEN);
    return conn;
}

void ev_conn_release(ev_conn_t *conn)
{
    if (conn == nullptr)
        return;
    unlink(conn);
    if (conn->bev != nullptr)
        bufferevent_free(conn->bev);
    if (conn->fd >= 0)
        close(conn->fd);
    std::free(conn);
}

namespace ev_conn_detail {

void touch(ev_conn_t *conn)
{
    conn->last_active_ms = now_ms();
}

void watch_idle(ev_conn_t *conn, ev_conn_event_cb on_error)
{
    conn->on_error = on_error;
    conn->last_active_ms = now_ms();
    arm_sweep();
}

} // namespace ev_conn_detail
