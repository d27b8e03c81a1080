// The context of one accepted TCP connection on the event loop, and the few
// steps every accept handler shares: accept, make non-blocking, allocate the
// context, wrap the socket in a buffered event. Runs on the loop thread only.
//
// Every listener of the loop accepts through here, so the guards against a LAN
// host that opens connections without end live here too: a listener that runs
// out of descriptors pauses for a moment instead of firing again at once, each
// listening port serves a bounded number of connections (a full port ends its
// longest idle connection to take a new one), and a connection on which
// nothing has moved for longer than any real peer waits is ended. Connections
// are ended through their owner's error callback, as if the peer had closed
// them.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event.h> // classic interface: bufferevent_new, event_set

#include <cstdint>

struct ev_conn_t;

using ev_conn_data_cb = void (*)(bufferevent *, ev_conn_t *);
using ev_conn_event_cb = void (*)(bufferevent *, short, ev_conn_t *);

/// One accepted connection: created zeroed at accept, handed to the buffered
/// event's callbacks, released by the owner's error callback (ev_conn_release).
struct ev_conn_t {
    int fd;    ///< the accepted socket
    int index; ///< session or port index the connection serves
    bufferevent *bev;
    // Bookkeeping of the accept path; owners leave these alone.
    int listen_fd;          ///< the listener that accepted it (per-port count)
    int64_t last_active_ms; ///< monotonic time of the last read or drained write
    ev_conn_event_cb on_error;
    ev_conn_t *prev;
    ev_conn_t *next;
};

/// The guards of the accept path.
struct EvConnLimits {
    int per_port = 32;           ///< live connections one listening port serves
    int idle_seconds = 120;      ///< a connection with no traffic for this long is ended
    int sweep_ms = 5000;         ///< how often idle connections are looked for
    int accept_pause_ms = 1000;  ///< pause of a listener that ran out of descriptors
};

/// Replaces the limits (start-up and tests; loop thread only).
void ev_conn_set_limits(const EvConnLimits &limits);

/// The loop's base, on which paused listeners are resumed and idle connections
/// are swept. Set when the loop's base is created (lan_event_base_new).
void ev_conn_use_base(event_base *base);

/// Live connections accepted on listen_fd.
int ev_conn_count(int listen_fd);

/// Accepts one connection on listen_fd, non-blocking and close-on-exec, and
/// allocates its zeroed context. peer_ip (16 bytes) receives the peer's dotted
/// address. Prints "accept failed" / "malloc failed"; returns null when there
/// is no usable connection: nothing pending, the listener out of descriptors
/// (the listener's event then pauses), or the port serving its limit with no
/// connection it could end to make room (the new one is closed at once).
ev_conn_t *ev_conn_accept(int listen_fd, char *peer_ip);

/// Frees the connection's buffered event, closes its socket and frees the
/// context. The owner's error callback calls it; nothing else frees a context.
void ev_conn_release(ev_conn_t *conn);

namespace ev_conn_detail {
/// Marks the connection as active now (monotonic clock).
void touch(ev_conn_t *conn);
/// Enters a buffered connection into the idle sweep.
void watch_idle(ev_conn_t *conn, ev_conn_event_cb on_error);

template <ev_conn_data_cb F> void data_trampoline(bufferevent *bev, void *arg)
{
    auto *conn = static_cast<ev_conn_t *>(arg);
    touch(conn);
    F(bev, conn);
}
template <ev_conn_event_cb F> void event_trampoline(bufferevent *bev, short what, void *arg)
{
    F(bev, what, static_cast<ev_conn_t *>(arg));
}
} // namespace ev_conn_detail

/// Wraps the connection's socket in a buffered event whose handlers receive
/// the context typed, stores it in conn->bev and enables reading.
template <ev_conn_data_cb OnRead, ev_conn_data_cb OnWrite, ev_conn_event_cb OnError>
bufferevent *ev_conn_buffer(ev_conn_t *conn)
{
    conn->bev = bufferevent_new(conn->fd, ev_conn_detail::data_trampoline<OnRead>,
                                ev_conn_detail::data_trampoline<OnWrite>,
                                ev_conn_detail::event_trampoline<OnError>, conn);
    if (conn->bev != nullptr) {
        bufferevent_enable(conn->bev, EV_READ);
        ev_conn_detail::watch_idle(conn, OnError);
    }
    return conn->bev;
}
