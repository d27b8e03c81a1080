// The context of one accepted TCP connection on the event loop, and the few
// steps every accept handler shares: accept, make non-blocking, allocate the
// context, wrap the socket in a buffered event. Runs on the loop thread only.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event.h> // classic interface: bufferevent_new, event_set

/// One accepted connection: created zeroed at accept, handed to the buffered
/// event's callbacks, released by the owner's error callback (ev_conn_release).
struct ev_conn_t {
    int fd;    ///< the accepted socket
    int index; ///< session or port index the connection serves
    bufferevent *bev;
};

/// Accepts one connection on listen_fd, makes it non-blocking and allocates its
/// zeroed context. peer_ip (16 bytes) receives the peer's dotted address.
/// Prints "accept failed" / "failed to set client socket non-blocking" /
/// "malloc failed"; returns null when there is no usable connection.
ev_conn_t *ev_conn_accept(int listen_fd, char *peer_ip);

/// Frees the connection's buffered event, closes its socket and frees the
/// context. The owner's error callback calls it; nothing else frees a context.
void ev_conn_release(ev_conn_t *conn);

using ev_conn_data_cb = void (*)(bufferevent *, ev_conn_t *);
using ev_conn_event_cb = void (*)(bufferevent *, short, ev_conn_t *);

namespace ev_conn_detail {
template <ev_conn_data_cb F> void data_trampoline(bufferevent *bev, void *arg)
{
    F(bev, static_cast<ev_conn_t *>(arg));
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
    if (conn->bev != nullptr)
        bufferevent_enable(conn->bev, EV_READ);
    return conn->bev;
}
